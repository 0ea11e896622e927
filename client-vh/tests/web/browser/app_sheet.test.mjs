// The set-up sheet's application editor against the bench's real host controls: each refusal is
// said beside the field it is about, in both languages; a cover is taken by what the file holds,
// not by its name; and Done never refuses an application without saying why.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchChromium, until, screenBench } from './page_bench.mjs';
import { keepScreenshot } from './screen_checks.mjs';

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { if (browser) await browser.close(); });

const hostOn = { on: true, address: '127.0.0.20:7577', hostname: 'sobremesa', clients: 0, pairing: null, session: null, error: null, public: '' };
const fields = ['hx-app-title', 'hx-app-target', 'hx-app-args', 'hx-app-dir', 'hx-app-image'];

// Each field's message and mark, and the message under the editor.
function said(page) {
  return page.evaluate((ids) => {
    const out = { general: document.getElementById('hx-app-msg').textContent };
    for (const id of ids) {
      out[id] = document.getElementById(`${id}-err`).textContent;
      out[`${id}:marked`] = document.getElementById(id).getAttribute('aria-invalid') === 'true';
    }
    return out;
  }, fields);
}
// Only `field` speaks (with `text`) and only it is marked.
function onlyBeside(got, field, text) {
  const want = { general: '' };
  for (const id of fields) {
    want[id] = id === field ? text : '';
    want[`${id}:marked`] = id === field;
  }
  assert.deepEqual(got, want);
}

async function fill(page, values) {
  for (const id of fields) await page.fill(`#${id}`, values[id] || '');
}
// Adds what the editor holds and waits for the answer (a missing name is refused without asking).
async function add(page) {
  const asks = (await page.inputValue('#hx-app-title')).trim() !== '';
  const answered = asks ? page.waitForResponse((r) => r.url().includes('/__host/apps/save')) : null;
  await page.click('#hx-app-add');
  if (answered) await answered;
  await until(page, () => document.getElementById('hx-app-msg').textContent !== window.I18N.t('host.pair.msg.sending'));
}

test('each refusal is said beside its field, and a text file named cover.png is no cover', async (t) => {
  const { harness, page, send, errors } = await screenBench(browser, t);
  await harness.send(`host ${JSON.stringify({ clients: [], apps: [] })}`);
  await send('host', hostOn);
  const textCover = join(harness.root, 'cover.png');
  writeFileSync(textCover, 'only its name says png\n');
  const realCover = join(harness.root, 'portada.png');
  writeFileSync(realCover, Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13]), Buffer.from('IHDR'), Buffer.alloc(17)]));
  await page.keyboard.press('Control+3');
  await page.click('#hx-setup-row');

  const cases = [
    { values: { 'hx-app-target': '/bin/true' }, field: 'hx-app-title', es: 'Ponle un nombre.', en: 'Give it a name.' },
    { values: { 'hx-app-title': 'Juego', 'hx-app-target': '/no/such/game' }, field: 'hx-app-target', es: 'No hay nada en esa ruta.', en: 'There is nothing at that path.' },
    { values: { 'hx-app-title': 'Juego', 'hx-app-target': '/bin/true', 'hx-app-dir': '/no/such' }, field: 'hx-app-dir',
      es: 'La carpeta de trabajo no es una carpeta de este PC.', en: 'The working folder is not a folder on this PC.' },
    { values: { 'hx-app-title': 'Juego', 'hx-app-target': '/bin/true', 'hx-app-image': textCover }, field: 'hx-app-image',
      es: 'La portada tiene que ser un fichero de imagen PNG; este no lo es (o no se puede leer).',
      en: 'The cover must be a PNG image file; this one is not (or cannot be read).' },
  ];
  for (const c of cases) {
    await fill(page, c.values);
    await add(page);
    onlyBeside(await said(page), c.field, c.es);
    await page.evaluate(() => window.I18N.setLang('en'));
    onlyBeside(await said(page), c.field, c.en);
    await page.evaluate(() => window.I18N.setLang('es'));
  }
  await keepScreenshot(page, 'setup-field-error-es');
  // Typing in the refused field takes its mark away.
  await page.fill('#hx-app-image', realCover);
  onlyBeside(await said(page), null, '');
  // A real PNG is a cover.
  await add(page);
  const saved = await page.evaluate(() => document.qvTransport.call('hostApps').then((r) => r.apps.filter((a) => !a.desktop).map((a) => [a.title, a.image])));
  assert.deepEqual(saved, [['Juego', realCover]]);
  assert.deepEqual(errors, []);
});

test('Done never refuses an application without its reason: with no host to take it, it says so', async (t) => {
  const { page, send, errors } = await screenBench(browser, t);
  // The host's status shows it on, but no host controls are there to take the list (as while it
  // starts again after a change of its settings).
  await send('host', hostOn);
  await page.keyboard.press('Control+3');
  await page.click('#hx-setup-row');
  await fill(page, { 'hx-app-title': 'Juego', 'hx-app-target': '/bin/true' });
  await page.click('#hx-setup-done');
  await until(page, () => document.getElementById('hx-setup-msg').textContent.includes('host'));
  assert.equal(await page.textContent('#hx-setup-msg'),
    'La aplicación que escribiste no se ha guardado: El host de streaming no está en marcha (está apagado, o arrancando de nuevo tras un cambio): con él encendido, vuelve a intentarlo.');
  assert.equal(await page.isVisible('#hx-setup'), true);
  assert.deepEqual(errors, []);
});

test('Done saves the application before the name, whose change starts the host again', async (t) => {
  const { harness, page, send, errors } = await screenBench(browser, t);
  await harness.send(`host ${JSON.stringify({ clients: [], apps: [] })}`);
  await send('host', hostOn);
  await page.keyboard.press('Control+3');
  await page.click('#hx-setup-row');
  const order = [];
  page.on('request', (r) => {
    const path = new URL(r.url()).pathname;
    if (path === '/__host/apps/save') order.push('app');
    else if (path.startsWith('/config') && new URL(r.url()).search.includes('host_name')) order.push('name');
  });
  await page.fill('#hx-name', 'Salón');
  await fill(page, { 'hx-app-title': 'Juego', 'hx-app-target': '/bin/true' });
  await page.click('#hx-setup-done');
  await until(page, () => document.getElementById('hx-setup').hidden);
  assert.deepEqual(order, ['app', 'name']);
  assert.match(harness.config(), /^host_name=Salón$/m);
  assert.deepEqual(errors, []);
});
