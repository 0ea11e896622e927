// The real program, as a user starts it (a throwaway data folder, every outside endpoint on
// loopback), read in one language at a time: the technical report, the updater's failure and a
// refused rename of the PC speak the page's language throughout, and the system's reasons in it,
// never the system's or a library's English on the Spanish page nor Spanish on the English one.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, symlinkSync, unlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { tokenLeft, rememberWindowToken, asWindowPage, freePort, answering, launchChromium, until } from './page_bench.mjs';

const program = process.env.LARKSPOOL_BIN;
let root, base, larkspool, browser;

before(async () => {
  assert.ok(program, 'LARKSPOOL_BIN names the program');
  root = mkdtempSync(join(tmpdir(), 'larkspool-language-'));
  mkdirSync(join(root, 'Larkspool'), { recursive: true });
  mkdirSync(join(root, 'config'), { recursive: true });
  writeFileSync(join(root, 'Larkspool', 'config.ini'), 'host_enabled=0\nserver=127.0.0.1:1\nservers=127.0.0.1:1\n');
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  larkspool = spawn(program, ['--tray'], {
    env: {
      PATH: '/usr/bin:/bin', HOME: root, LOCALAPPDATA: root, XDG_CONFIG_HOME: join(root, 'config'),
      LARKSPOOL_UI_PORT: String(port), LARKSPOOL_USBIP_PORT: String(await freePort()), LARKSPOOL_RENDEZVOUS: '127.0.0.1:1',
      LARKSPOOL_PUBLIC_IP_URLS: '', LARKSPOOL_PAD_BUS: 'emulated', LARKSPOOL_DISPLAYS: 'emulated', DISPLAY: ':95',
      // Not an https:// address: every check fails, with the HTTP library's own words for why.
      LARKSPOOL_UPDATE_URL: 'http://127.0.0.1:1',
    },
    stdio: 'ignore',
  });
  await answering(port);
  rememberWindowToken(base, await tokenLeft(root, port));
  browser = await launchChromium();
});

after(async () => {
  if (browser) await browser.close();
  if (larkspool && larkspool.exitCode === null) {
    const ended = new Promise((resolve) => larkspool.once('exit', resolve));
    larkspool.kill('SIGTERM');
    await ended;
  }
  if (root) rmSync(root, { recursive: true, force: true });
});

async function pageIn(lang) {
  const context = await browser.newContext();
  await asWindowPage(context);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${base}/`);
  await page.evaluate((l) => window.I18N.setLang(l), lang);
  return { context, page, errors };
}

// Words only the other language has, as the report, the updater and the settings store would let
// them slip through.
const spanishOnly = /\b(sistema|núcleo|sesión|salidas?|ninguno|ninguna|desconocido|conectada|principal|predeterminada|carpeta|registro|ajustes|aparatos|todavía|contadores|enlace|fichero|escribe|encima)\b|«|»/;
const englishSystem = /No such file|Permission denied|not supported|Could not|Protocol|Failed to|Connection refused|symbolic link/;

test('the technical report is written in the page\'s language, headings and the system\'s lines alike', async () => {
  const { context, page, errors } = await pageIn('en');
  await page.click('#rail [data-p="ajustes"]');
  await page.click('.screen[data-page="ajustes"] button[data-sheet="informe"]');
  await until(page, () => document.getElementById('sheetpre').textContent.startsWith('Larkspool '));
  const english = await page.textContent('#sheetpre');
  // Everything before the log's own lines, which stay in the log's language.
  const system = english.split('\n--- bridge ---\n')[0];
  for (const heading of ['--- system ---', '\noperating system: ', '\nkernel: ', '\ndesktop session: ', '\nX server: ',
    '\nX outputs:', '\nsound: ', '\nsound outputs:', '\ndata folder: ', '\nlog: ', '--- settings ---', '--- devices ---',
    '\nthe phone\'s: ', '\nthis PC\'s: ', '--- events ---']) {
    assert.ok(system.includes(heading), `${heading} in ${system}`);
  }
  // Here there is no X server and no sound service: said in English too.
  assert.ok(system.includes('\nX server: none (no X display, or it does not answer)\n'), system);
  assert.doesNotMatch(system, spanishOnly);
  assert.ok(english.includes('\n--- page counters ---\n'), english);
  // The page's language changed while the report is open: it is written again.
  await page.evaluate(() => window.I18N.setLang('es'));
  await until(page, () => document.getElementById('sheetpre').textContent.includes('\n--- sistema ---\n'));
  assert.ok((await page.textContent('#sheetpre')).includes('\nservidor X: ninguno (no hay pantalla X o no contesta)\n'));
  assert.deepEqual(errors, []);
  await context.close();
});

test('the updater\'s failure reads in Spanish on the Spanish page, with no word of the HTTP library\'s', async () => {
  const { context, page, errors } = await pageIn('es');
  await page.click('#rail [data-p="ajustes"]');
  await page.click('#upd-check');
  await until(page, () => document.getElementById('upd-when').textContent.startsWith('No se pudo llegar'));
  const said = await page.textContent('#upd-when');
  assert.equal(said, 'No se pudo llegar al servicio de actualizaciones: su dirección no es una dirección https:// válida');
  assert.doesNotMatch(said, englishSystem);
  await page.evaluate(() => window.I18N.setLang('en'));
  assert.equal(await page.textContent('#upd-when'),
    'The update service could not be reached: its address is not a valid https:// address');
  assert.deepEqual(errors, []);
  await context.close();
});

test('a refused rename of the PC says why in the page\'s language', async () => {
  // A settings file that is a link is never read through nor written over.
  const settings = join(root, 'Larkspool', 'config.ini');
  const real = join(root, 'elsewhere.ini');
  writeFileSync(real, 'host_enabled=0\n');
  unlinkSync(settings);
  symlinkSync(real, settings);
  const { context, page, errors } = await pageIn('en');
  await page.click('#rail [data-p="host"]');
  await page.click('#hx-setup-row');
  await page.fill('#hx-name', 'Salón');
  await page.click('#hx-name-go');
  await until(page, () => document.getElementById('hx-setup-msg').textContent !== '');
  const english = await page.textContent('#hx-setup-msg');
  assert.equal(english, `The name was not saved: ${settings} is not written over, as it cannot be read (it is a symbolic link, which is not followed)`);
  assert.doesNotMatch(english, spanishOnly);
  await page.evaluate(() => window.I18N.setLang('es'));
  const spanish = await page.textContent('#hx-setup-msg');
  assert.equal(spanish, `El nombre no se ha guardado: no se escribe encima de ${settings}, que no se puede leer (es un enlace simbólico, y no se sigue)`);
  assert.doesNotMatch(spanish, englishSystem);
  assert.deepEqual(errors, []);
  await context.close();
});
