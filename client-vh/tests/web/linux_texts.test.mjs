// What the user reads speaks of this Linux program: the page's texts in both languages, the page's
// markup and the program's own strings (log lines, statuses, the tray) name no Windows facility.
// What stays is named here: keys stored in config.ini, names on the wire, and one page key.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, dirname, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const ui = join(root, 'client-vh', 'ui');
const foreign = /windows|microsoft|usbip-win|usbip\.exe|vb-cable|vb-audio|voicemeeter|steelseries|graphics capture|«usar hdr»/i;

// Kept on purpose: the setting's stored key and its wire name, the vibration route's `via` and the
// vibration card's page key; and names of devices as the
// system reports them: the virtual pad takes the name the kernel gives a real Xbox 360 pad (games
// know it by it), and the streaming host recognises sound outputs a user installed by their names.
const kept = [
  'start_with_windows',
  'startWithWindows',
  '{"available":true,"via":"windows"}',
  '{"ok":true,"via":"windows"}',
  'tools.vib.waiting.windows',
  'Microsoft X-Box 360 pad',
  'VB-Audio',
  'vb-audio',
];

// The string literals of a C-like source (C++ or the page's scripts), comments left out.
function literals(text) {
  const out = [];
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === '/' && text[i + 1] === '/') { i = text.indexOf('\n', i); if (i < 0) break; continue; }
    if (c === '/' && text[i + 1] === '*') { i = text.indexOf('*/', i + 2); if (i < 0) break; i += 2; continue; }
    if (c === 'R' && text[i + 1] === '"') {  // a C++ raw string R"d( ... )d"
      const open = text.indexOf('(', i);
      const close = ')' + text.slice(i + 2, open) + '"';
      const end = text.indexOf(close, open);
      out.push(text.slice(open + 1, end));
      i = end + close.length;
      continue;
    }
    if (c === '"' || c === "'" || c === '`') {
      let j = i + 1;
      while (j < text.length && text[j] !== c && !(c !== '`' && text[j] === '\n')) j += text[j] === '\\' ? 2 : 1;
      out.push(text.slice(i + 1, j));
      i = j + 1;
      continue;
    }
    i += 1;
  }
  return out;
}

function sources(dir, into = []) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (['tests', 'testkit', 'fuzz', 'bench', 'tools', 'build', 'node_modules'].includes(name) || name.startsWith('build-') ||
        name.startsWith('.'))
      continue;
    if (statSync(path).isDirectory()) sources(path, into);
    else if (/\.(cpp|h|js)$/.test(name)) into.push(path);
  }
  return into;
}

// A C++ literal keeps its escapes: \" is read as the quote it stands for.
const offending = (text) => foreign.test(kept.reduce((t, k) => t.split(k).join(''), text.replaceAll('\\"', '"')));

test('the page texts in Spanish and English name no Windows facility', () => {
  const dir = join(ui, 'i18n');
  let seen = 0;
  for (const name of readdirSync(dir).filter((n) => n.endsWith('.json'))) {
    const fragment = JSON.parse(readFileSync(join(dir, name), 'utf8'));
    for (const language of ['es', 'en']) {
      assert.ok(fragment[language], `${name} has ${language}`);
      for (const [key, value] of Object.entries(fragment[language])) {
        seen += 1;
        assert.ok(!offending(value), `${name} ${language} ${key}: ${value}`);
      }
    }
  }
  assert.ok(seen > 0);
});

test('the page markup shows no Windows facility', () => {
  const markup = readFileSync(join(ui, 'page.html'), 'utf8');
  // Attribute values that are keys stay; text and the attributes a user reads are checked.
  const shown = markup.replace(/\sdata-[a-z0-9-]+="[^"]*"/g, '');
  const lines = shown.split('\n').filter((line) => offending(line));
  assert.deepEqual(lines, []);
});

test("the program's strings name no Windows facility, only stored keys and wire names", () => {
  const found = [];
  for (const file of sources(root)) {
    for (const literal of literals(readFileSync(file, 'utf8')))
      if (offending(literal)) found.push(`${relative(root, file)}: ${literal}`);
  }
  assert.deepEqual(found, []);
});

test('the literal reader finds strings and skips comments', () => {
  const cases = [
    ['a("x") // "Windows"', ['x']],
    ['/* "Windows" */ b("y\\"z")', ['y\\"z']],
    ['c(R"(Windows)")', ['Windows']],
    ["d('a', `b`)", ['a', 'b']],
    ['e("http://h") // f("g")', ['http://h']],
  ];
  for (const [text, want] of cases) assert.deepEqual(literals(text), want, text);
});
