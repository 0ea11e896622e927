// The page generators as the build runs them: what they accept, and every kind of input they
// must refuse, each case in a scratch folder of its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const tools = join(dirname(fileURLToPath(import.meta.url)), '..');
const ui = join(tools, '..', 'client-vh', 'ui');

function run(tool, args) {
  const r = spawnSync(process.execPath, [join(tools, tool), ...args], { encoding: 'utf8' });
  return { status: r.status, stderr: r.stderr };
}

function scratch(files) {
  const dir = mkdtempSync(join(tmpdir(), 'gen-test-'));
  for (const [name, text] of Object.entries(files)) writeFileSync(join(dir, name), text);
  return dir;
}

const fragment = (prefixes, es, en) => JSON.stringify({ prefixes, es, en });

test('i18n-build joins fragments and refuses each broken table', () => {
  const cases = [
    { name: 'good', files: { 'a.json': fragment(['a.'], { 'a.x': 'equis' }, { 'a.x': 'ex' }) }, markup: '<b data-i18n="a.x"></b>', ok: true },
    { name: 'missing in English', files: { 'a.json': fragment(['a.'], { 'a.x': 'x', 'a.y': 'y' }, { 'a.x': 'x' }) }, err: /a\.y has es but no en/ },
    { name: 'missing in Spanish', files: { 'a.json': fragment(['a.'], { 'a.x': 'x' }, { 'a.x': 'x', 'a.z': 'z' }) }, err: /a\.z has en but no es/ },
    { name: 'outside the prefix', files: { 'a.json': fragment(['a.'], { 'b.x': 'x' }, { 'b.x': 'x' }) }, err: /b\.x is outside a\./ },
    { name: 'in two fragments', files: { 'a.json': fragment(['a.'], { 'a.x': 'x' }, { 'a.x': 'x' }), 'b.json': fragment(['a.'], { 'a.x': 'x' }, { 'a.x': 'x' }) }, err: /a\.x is in a\.json already/ },
    { name: 'used by the markup, absent', files: { 'a.json': fragment(['a.'], { 'a.x': 'x' }, { 'a.x': 'x' }) }, markup: '<i data-i18n-title="a.gone"></i>', err: /uses a\.gone/ },
    { name: 'placeholder key absent', files: { 'a.json': fragment(['a.'], { 'a.x': 'x' }, { 'a.x': 'x' }) }, markup: '<input data-i18n-ph="a.ph">', err: /uses a\.ph/ },
    { name: 'not JSON', files: { 'a.json': '{' }, err: /a\.json/ },
    { name: 'a key more than expected', files: { 'a.json': fragment(['a.'], { 'a.x': 'x', 'a.y': 'y' }, { 'a.x': 'x', 'a.y': 'y' }) }, expect: 'a.x\n', err: /not expected: a\.y/ },
    { name: 'a key less than expected', files: { 'a.json': fragment(['a.'], { 'a.x': 'x' }, { 'a.x': 'x' }) }, expect: 'a.x\na.w\n', err: /missing a\.w/ },
    { name: 'within the list, some still missing', files: { 'a.json': fragment(['a.'], { 'a.x': 'equis' }, { 'a.x': 'ex' }) }, within: 'a.x\na.w\n', ok: true },
    { name: 'outside the list', files: { 'a.json': fragment(['a.'], { 'a.x': 'x', 'a.y': 'y' }, { 'a.x': 'x', 'a.y': 'y' }) }, within: 'a.x\na.w\n', err: /not expected: a\.y/ },
  ];
  for (const c of cases) {
    const dir = scratch({ ...c.files, 'page.html': c.markup || '', 'keys.txt': c.expect || c.within || '' });
    try {
      const args = ['--out', join(dir, 'out.js'), '--markup', join(dir, 'page.html')];
      if (c.expect) args.push('--expect', join(dir, 'keys.txt'));
      if (c.within) args.push('--within', join(dir, 'keys.txt'));
      const r = run('i18n-build', [...args, ...Object.keys(c.files).map((f) => join(dir, f))]);
      if (c.ok) {
        assert.equal(r.status, 0, `${c.name}: ${r.stderr}`);
        const window = {};
        new Function('window', readFileSync(join(dir, 'out.js'), 'utf8'))(window);
        assert.deepEqual(window.__I18N_MESSAGES, { es: { 'a.x': 'equis' }, en: { 'a.x': 'ex' } });
      } else {
        assert.equal(r.status, 1, c.name);
        assert.match(r.stderr, c.err, c.name);
        assert.ok(!existsSync(join(dir, 'out.js')), `${c.name}: no table written`);
      }
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }
});

// A small page that packs cleanly; each case spoils one part of it.
const goodPage = {
  'page.html': '<html><head><!--FONTS-->\n<!--PAGE-STYLE--><meta content="__UITOKEN__"></head><body>' +
    '<p>127.0.0.1:__UIPORT__</p><!--GAMEPAD--><script src="/app.js"></script></body></html>',
  'page.css': 'body{margin:0}',
  'i18n.js': 'window.__I18N_MESSAGES = {"es":{},"en":{}};',
  'translator.js': '(function () { window.t = function (k) { return k; }; })();',
  'transport.js': "(function () { var base = 'http://127.0.0.1:__UIPORT__'; })();",
  'fonts.css': '@font-face{font-family:x}',
  'pad.svg': '<svg id="pad"></svg>',
  'bg.jpg': '\xff\xd8\xff\xd9',
  'one.js': 'var a = 1;',
  'two.js': 'var b = a + 1;',
};

function pack(files) {
  const dir = scratch(files);
  const out = join(dir, 'out');
  const r = run('pack-ui', ['--out', out, '--markup', join(dir, 'page.html'), '--style', join(dir, 'page.css'),
    '--i18n', join(dir, 'i18n.js'), '--translator', join(dir, 'translator.js'), '--transport', join(dir, 'transport.js'),
    '--fonts', join(dir, 'fonts.css'), '--drawing', join(dir, 'pad.svg'), '--picture', join(dir, 'bg.jpg'),
    join(dir, 'one.js'), join(dir, 'two.js')]);
  return { ...r, dir, out };
}

test('pack-ui packs a clean page and refuses every spoiled one', () => {
  const good = pack(goodPage);
  try {
    assert.equal(good.status, 0, good.stderr);
    const app = readFileSync(join(good.out, 'app.js'), 'utf8');
    assert.match(app, /^\(function \(\) \{\n'use strict';\n/);
    assert.ok(app.indexOf('var a = 1;') < app.indexOf('var b = a + 1;'));
    assert.match(readFileSync(join(good.out, 'markup.html'), 'utf8'), /<style>\nbody\{margin:0\}\n<\/style>/);
    assert.match(readFileSync(join(good.out, 'ui_digest.h'), 'utf8'), /LARKSPOOL_UI_DIGEST "[0-9a-f]{64}"/);
  } finally {
    rmSync(good.dir, { recursive: true, force: true });
  }
  const cases = [
    { name: '</script in a screen', change: { 'one.js': 'var s = "</script>";' }, err: /app\.js: holds "<\/script"/ },
    { name: '</SCRIPT in the drawing', change: { 'pad.svg': '<svg></SCRIPT></svg>' }, err: /gamepad\.svg: holds/ },
    { name: '</script in the fonts', change: { 'fonts.css': '/* </script */' }, err: /fonts\.css: holds/ },
    { name: 'port marker in the application', change: { 'two.js': "var p = '__UIPORT__';" }, err: /app\.js: __UIPORT__ 1 times, expected 0/ },
    { name: 'port marker twice in the transport', change: { 'transport.js': "var a = '__UIPORT__', b = '__UIPORT__';" }, err: /transport\.js: __UIPORT__ 2 times, expected 1/ },
    { name: 'no port in the transport', change: { 'transport.js': 'var a = 1;' }, err: /transport\.js: __UIPORT__ 0 times/ },
    { name: 'fonts marker in the style sheet fonts', change: { 'fonts.css': '<!--FONTS-->' }, err: /fonts\.css: <!--FONTS-->/ },
    { name: 'drawing marker in the translator', change: { 'translator.js': 'var m = "<!--GAMEPAD-->";' }, err: /translator\.js: <!--GAMEPAD-->/ },
    { name: 'version marker in the table', change: { 'i18n.js': 'window.__I18N_MESSAGES = {"es":{"v":"__VERSION__"},"en":{}};' }, err: /i18n\.js: __VERSION__/ },
    { name: 'markup without the fonts marker', change: { 'page.html': goodPage['page.html'].replace('<!--FONTS-->', '') }, err: /markup\.html: <!--FONTS--> 0 times/ },
    { name: 'markup with the drawing marker twice', change: { 'page.html': goodPage['page.html'].replace('<!--GAMEPAD-->', '<!--GAMEPAD--><!--GAMEPAD-->') }, err: /markup\.html: <!--GAMEPAD--> 2 times/ },
    { name: 'markup with a script of its own', change: { 'page.html': goodPage['page.html'].replace('<body>', '<body><script>1</script>') }, err: /markup\.html: a script element/ },
    { name: 'a screen that does not parse', change: { 'two.js': 'var = ;' }, err: /app\.js: node --check/ },
    { name: 'a transport that does not parse', change: { 'transport.js': "(function () { var base = 'http://127.0.0.1:__UIPORT__'; " }, err: /transport\.js: node --check/ },
  ];
  for (const c of cases) {
    const r = pack({ ...goodPage, ...c.change });
    try {
      assert.equal(r.status, 1, `${c.name}: ${r.stderr}`);
      assert.match(r.stderr, c.err, c.name);
      assert.ok(!existsSync(join(r.out, 'markup.html')), `${c.name}: nothing packed`);
    } finally {
      rmSync(r.dir, { recursive: true, force: true });
    }
  }
});

test('gen-gamepad-svg draws the shared geometry and refuses another schema', () => {
  const dir = scratch({});
  try {
    const good = run('gen-gamepad-svg', [join(ui, 'gamepad-geometry.json'), join(dir, 'pad.svg')]);
    assert.equal(good.status, 0, good.stderr);
    const svg = readFileSync(join(dir, 'pad.svg'), 'utf8');
    assert.match(svg, /^<svg id="pad" [^>]*viewBox="0 0 440 384"/);
    assert.doesNotMatch(svg, /<\/script/i);
    const geometry = JSON.parse(readFileSync(join(ui, 'gamepad-geometry.json'), 'utf8'));
    writeFileSync(join(dir, 'old.json'), JSON.stringify({ ...geometry, schema: 1 }));
    const old = run('gen-gamepad-svg', [join(dir, 'old.json'), join(dir, 'old.svg')]);
    assert.notEqual(old.status, 0);
    assert.match(old.stderr, /schema 1, expected 2/);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('the committed fonts sheet is what fetch-fonts makes of the installed font packages', () => {
  const dir = scratch({});
  try {
    const modules = join(tools, '..', 'client-vh', 'tests', 'web', 'browser', 'node_modules');
    const r = run('fetch-fonts', [modules, join(dir, 'fonts.css'), join(dir, 'notices')]);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(readFileSync(join(dir, 'fonts.css'), 'utf8'), readFileSync(join(ui, 'fonts.css'), 'utf8'));
    for (const notice of ['space-grotesk-OFL.txt', 'ibm-plex-mono-OFL.txt']) {
      const text = readFileSync(join(ui, 'fonts', notice), 'utf8');
      assert.match(text, /SIL Open Font License, Version 1\.1/);
      assert.equal(readFileSync(join(dir, 'notices', notice), 'utf8'), text);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
