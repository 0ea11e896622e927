// What a new user meets on the page, in both languages, against the bench: where to point a client
// (the Streaming screen, and home while none is paired), a setting that waits for the stream's end,
// a switch that cannot work here reading as off, home saying no phone is named yet, Updates without
// an update service, the live panel's average and last second, the set-up sheet that keeps what was
// typed, forgetting a client that asks first, the gamepad selector that is a menu only with a choice,
// and no text under 11 px at the window's smallest size.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchChromium, until, eventually, screenBench } from './page_bench.mjs';
import { keepScreenshot } from './screen_checks.mjs';

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { if (browser) await browser.close(); });

const now = () => Math.floor(Date.now() / 1000);
const hostOn = (extra = {}) => ({
  on: true, address: '127.0.0.20:7577', hostname: 'sobremesa', clients: 0, pairing: null, session: null, error: null,
  public: '', addresses: ['127.0.0.20:7577', '127.0.0.7:7577'], ...extra,
});
const streaming = (extra = {}) => ({
  client: 'Salón', phase: 'streaming', width: 1920, height: 1080, fps: 60, codec: 'H.264', bitrate_kbps: 20000,
  control: true, since: now() - 30, host_audio: 'muted', audio_channels: 2, first_frame_ms: 90, display_note: null,
  stats: { frames: 1800, bytes: 30e6, idr: 1, repeats: 0, rfi: 0, audio_frames: 100, audio_silence: 0, behind: 0, at_ms: 30000 }, ...extra,
});
async function setLang(page, code) { await page.evaluate((c) => window.I18N.setLang(c), code); }
const shown = (page, sel) => page.locator(sel).isVisible();
const textOf = (page, sel) => page.locator(sel).first().textContent();

test('where to point a client: the Streaming screen always, home while no client is paired', async (t) => {
  const { harness, page, send, errors } = await screenBench(browser, t);
  await harness.send(`host ${JSON.stringify({ clients: [], apps: [] })}`);
  await send('host', hostOn());
  // Home, before any client: the client's step and every address with its port.
  assert.equal(await shown(page, '#home-point'), true);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#home-point-addr .hx-addr')].map((e) => e.textContent)),
    ['127.0.0.20:7577', '127.0.0.7:7577']);
  assert.match(await textOf(page, '#home-point'), /elige «Añadir PC manualmente» y escribe la dirección con el puerto/);
  await keepScreenshot(page, 'home-point-es');
  await setLang(page, 'en');
  assert.match(await textOf(page, '#home-point'), /choose “Add PC manually” and type the address with its port/);
  await keepScreenshot(page, 'home-point-en');
  // The Streaming screen says the same beside the PC's name.
  await page.keyboard.press('Control+3');
  assert.equal(await shown(page, '#host-point'), true);
  assert.match(await textOf(page, '#host-point'), /^Add this PC in the clientIn the GameStream client, choose “Add PC manually” .*127\.0\.0\.20:7577.*127\.0\.0\.7:7577$/);
  await keepScreenshot(page, 'host-point-en');
  await setLang(page, 'es');
  assert.match(await textOf(page, '#host-point'), /^Añade este PC en el cliente/);
  await keepScreenshot(page, 'host-point-es');
  // Paired: home no longer asks, the Streaming screen still says where.
  await send('host', hostOn({ clients: 1 }));
  assert.equal(await shown(page, '#host-point'), true);
  await page.keyboard.press('Control+1');
  assert.equal(await shown(page, '#home-point'), false);
  // Switched off, neither shows an address.
  await send('host', { on: false, address: '', hostname: '', clients: 0, pairing: null, session: null, error: null, public: '' });
  assert.equal(await shown(page, '#home-point-addr .hx-addr'), false);
  assert.equal(await shown(page, '#home-point-off'), true);
  assert.deepEqual(errors, []);
});

test('a setting only a new start applies says so beside it while a stream runs; a switch that cannot work here reads off', async (t) => {
  const { harness, page, send, errors } = await screenBench(browser, t);
  await harness.send(`host ${JSON.stringify({ clients: [], apps: [] })}`);
  await harness.send(`answer limits ${JSON.stringify({ padUnwritable: '/dev/uinput' })}`);
  await page.keyboard.press('Control+3');
  await send('host', hostOn({ clients: 1, session: streaming(), later: ['host_enc_preset', 'host_audio_sink'] }));
  await page.click('.hx-sect[data-sect="codificador"] .hx-sh');
  const later = (key) => page.evaluate((k) => document.querySelector(`#hostx .hx-row[data-key="${k}"] .hx-later`).textContent, key);
  assert.equal(await later('host_enc_preset'), 'se aplica cuando termine la sesión');
  assert.equal(await later('host_audio_sink'), 'se aplica cuando termine la sesión');
  assert.equal(await later('host_input_mouse'), '');
  // The note sits inside its row, under the setting's name.
  const row = await page.locator('#hostx .hx-row[data-key="host_enc_preset"]').boundingBox();
  const note = await page.locator('#hostx .hx-row[data-key="host_enc_preset"] .hx-later').boundingBox();
  assert.ok(note.y > row.y && note.y + note.height <= row.y + row.height + 1, JSON.stringify([row, note]));
  // The gamepad switch cannot work here: it reads "No" with its reason, and a click saves nothing.
  await until(page, () => document.querySelector('#hostx .hx-row[data-key="host_input_gamepad"] .hx-why').textContent !== '');
  const pad = '#hostx .hx-row[data-key="host_input_gamepad"]';
  assert.equal(await page.evaluate((s) => document.querySelector(`${s} .hx-half.on`).dataset.v, pad), '0');
  const saves = [];
  page.on('request', (r) => { if (r.url().includes('key=host_input_gamepad')) saves.push(r.url()); });
  await page.click(`${pad} .hx-half[data-v="1"]`);
  await page.click(pad);
  assert.equal(await page.evaluate((s) => document.querySelector(`${s} .hx-half.on`).dataset.v, pad), '0');
  assert.deepEqual(saves, []);
  await keepScreenshot(page, 'host-later-es');
  await setLang(page, 'en');
  assert.equal(await later('host_enc_preset'), 'applies when the stream ends');
  assert.equal(await page.evaluate((s) => document.querySelector(`${s} .hx-half.on`).textContent, pad), 'No');
  await keepScreenshot(page, 'host-later-en');
  // The stream ended and the host started again with it: nothing waits.
  await send('host', hostOn({ clients: 1 }));
  assert.equal(await later('host_enc_preset'), '');
  // The live panel names its average and its last second.
  await send('host', hostOn({ clients: 1, session: streaming() }));
  await send('host', hostOn({ clients: 1, session: streaming({ stats: { frames: 1860, bytes: 32e6, idr: 1, repeats: 0, rfi: 0, audio_frames: 150, audio_silence: 0, behind: 0, at_ms: 31000 } }) }));
  assert.match(await textOf(page, '#host-live-in'), /of 20 Mb\/saverage since it began/);
  assert.match(await textOf(page, '.hx-chart-mbps'), /^\S.* Mb\/s in the last second$/);
  await setLang(page, 'es');
  assert.match(await textOf(page, '#host-live-in'), /de 20 Mb\/smedia desde que empezó/);
  assert.match(await textOf(page, '.hx-chart-mbps'), /^\S.* Mb\/s en el último segundo$/);
  await keepScreenshot(page, 'host-live-labels-es');
  assert.deepEqual(errors, []);
});

test('until a phone is named, home says so and how; Updates with no update service offers no check', async (t) => {
  const { harness, page, errors } = await screenBench(browser, t);
  // The bench's settings name no server: the built-in address.
  await until(page, () => !document.getElementById('home-phone').hidden);
  assert.match(await textOf(page, '#home-phone-text'), /dirección de fábrica 192\.168\.1\.50:7575.*Ajustes → Conexión → Servidor/);
  await keepScreenshot(page, 'home-phone-es');
  await setLang(page, 'en');
  assert.match(await textOf(page, '#home-phone-text'), /built-in address 192\.168\.1\.50:7575.*Settings → Connection → Server/);
  await page.click('#home-phone-go');
  await until(page, () => document.activeElement && document.activeElement.id === 'cfg-server');
  await page.fill('#cfg-server', '127.0.0.1:7575');
  await page.keyboard.press('Enter');
  await until(page, () => document.getElementById('home-phone').hidden);

  const base = { current: '1.0.1', ready: '', mandatory: false, checking: false, lastCheck: 0, error: '', session: false, dev: false };
  await harness.send(`answer update ${JSON.stringify({ ...base, noService: true })}`);
  await page.keyboard.press('Control+5');
  await until(page, () => document.getElementById('upd-state').textContent === 'No update service');
  assert.equal(await shown(page, '#upd-check'), false);
  assert.match(await textOf(page, '#upd-when'), /no update service yet, so it checks nothing/);
  await keepScreenshot(page, 'updates-none-en');
  await setLang(page, 'es');
  assert.equal(await textOf(page, '#upd-state'), 'No hay servicio de actualizaciones');
  await keepScreenshot(page, 'updates-none-es');
  // With a service, the check is there again.
  await harness.send(`answer update ${JSON.stringify({ ...base, error: 'sin red', lastCheck: now() - 60 })}`);
  await page.keyboard.press('Control+1');
  await page.keyboard.press('Control+5');
  await until(page, () => document.getElementById('upd-state').textContent === 'No se pudo comprobar');
  assert.equal(await shown(page, '#upd-check'), true);
  assert.deepEqual(errors, []);
});

test('the set-up sheet keeps what was typed: Done and Enter save, a refusal is said with its reason, the editor takes arguments and a folder', async (t) => {
  const { harness, page, errors } = await screenBench(browser, t);
  await harness.send(`host ${JSON.stringify({ clients: [], apps: [] })}`);
  const root = harness.root;
  const broken = join(root, 'juego.sh');
  writeFileSync(broken, '#!/usr/bin/python9\nprint(1)\n');
  chmodSync(broken, 0o700);
  const open = join(root, 'abierto.sh');
  writeFileSync(open, '#!/bin/sh\n');
  chmodSync(open, 0o777);
  const apps = () => page.evaluate(() => document.qvTransport.call('hostApps').then((r) => r.apps.filter((a) => !a.desktop)
    .map((a) => [a.title, a.target, a.args, a.workingDir])));
  await page.keyboard.press('Control+3');
  await page.click('#hx-setup-row');
  // Typed, then Done: the name and the application are both saved, and the sheet closes.
  await page.fill('#hx-name', 'MyRig');
  await page.fill('#hx-app-title', 'Dormir');
  await page.fill('#hx-app-target', '/bin/sleep');
  await page.fill('#hx-app-args', '30');
  await page.fill('#hx-app-dir', '/tmp');
  await page.click('#hx-setup-done');
  await until(page, () => document.getElementById('hx-setup').hidden);
  assert.match(harness.config(), /^host_name=MyRig$/m);
  assert.deepEqual(await apps(), [['Dormir', '/bin/sleep', '30', '/tmp']]);
  // A script whose interpreter this PC lacks: Done says what was refused and why, and stays open.
  await page.click('#hx-setup-row');
  await page.fill('#hx-app-title', 'Roto');
  await page.fill('#hx-app-target', broken);
  await page.click('#hx-setup-done');
  await until(page, () => document.getElementById('hx-setup-msg').textContent.includes('python9'));
  assert.equal(await textOf(page, '#hx-setup-msg'),
    'La aplicación que escribiste no se ha guardado: Ese script pide en su primera línea (#!) un intérprete que no está en este PC: /usr/bin/python9.');
  assert.equal(await shown(page, '#hx-setup'), true);
  assert.equal(await page.inputValue('#hx-app-target'), broken);
  await keepScreenshot(page, 'setup-refused-es');
  // A program other accounts may change: refused with the reason, in English too; Enter saves.
  await page.fill('#hx-app-target', open);
  await page.focus('#hx-app-target');
  await page.keyboard.press('Enter');
  await until(page, () => document.getElementById('hx-app-target-err').textContent.startsWith('Otras cuentas'));
  await setLang(page, 'en');
  assert.match(await textOf(page, '#hx-app-target-err'), /^Other accounts of this PC can change that program, and it would run as you/);
  assert.match(await textOf(page, '#hx-setup-msg'), /^The application you typed was not saved: That script asks/);
  await keepScreenshot(page, 'setup-refused-en');
  await setLang(page, 'es');
  // Enter in the name field saves it.
  await page.fill('#hx-app-title', '');
  await page.fill('#hx-app-target', '');
  await page.fill('#hx-name', 'Salón grande');
  await page.focus('#hx-name');
  await page.keyboard.press('Enter');
  await eventually(() => /^host_name=Salón grande$/m.test(harness.config()));
  // A listed application opens in the editor; its arguments change, Enter saves it in place.
  await page.click('.hx-app .hx-edit');
  assert.deepEqual([await page.inputValue('#hx-app-title'), await page.inputValue('#hx-app-args'), await page.inputValue('#hx-app-dir')],
    ['Dormir', '30', '/tmp']);
  assert.equal(await textOf(page, '#hx-app-add'), 'Guardar cambios');
  await page.fill('#hx-app-args', '40');
  await page.focus('#hx-app-args');
  await page.keyboard.press('Enter');
  await until(page, () => document.getElementById('hx-app-add').textContent === 'Añadir');
  assert.deepEqual(await apps(), [['Dormir', '/bin/sleep', '40', '/tmp']]);
  await page.click('#hx-setup-done');
  await until(page, () => document.getElementById('hx-setup').hidden);
  assert.deepEqual(errors, []);
});

// The PC's name refused by the settings file (here a folder stands where config.ini goes, so it is
// never written over): the reason in the page's language, the program's Spanish words in Spanish.
test('a refused name is said with its reason in the page\'s language', async (t) => {
  const { harness, page } = await screenBench(browser, t);
  await harness.send(`host ${JSON.stringify({ clients: [], apps: [] })}`);
  const file = join(harness.root, 'Larkspool', 'config.ini');
  rmSync(file, { force: true });
  mkdirSync(join(file, 'inside'), { recursive: true });
  await setLang(page, 'en');
  await page.keyboard.press('Control+3');
  await page.click('#hx-setup-row');
  await page.fill('#hx-name', 'MyRig');
  await page.focus('#hx-name');
  await page.keyboard.press('Enter');
  await until(page, () => document.getElementById('hx-setup-msg').textContent !== '');
  assert.equal(await textOf(page, '#hx-setup-msg'),
    `The name was not saved: ${file} is not written over, as it cannot be read (it is a folder)`);
  // The system's reason in the page's language too, never its English inside a Spanish sentence.
  await setLang(page, 'es');
  assert.equal(await textOf(page, '#hx-setup-msg'),
    `El nombre no se ha guardado: no se escribe encima de ${file}, que no se puede leer (es una carpeta)`);
  rmSync(file, { recursive: true, force: true });
});

test('forgetting a paired client asks first and names it', async (t) => {
  const { harness, page, errors } = await screenBench(browser, t);
  await harness.send(`host ${JSON.stringify({ clients: [{ id: 'aaa', name: 'Pixel de Ana', trusted: false, seen: now() }], apps: [] })}`);
  const forgets = [];
  page.on('request', (r) => { if (r.url().includes('/__host/forget')) forgets.push(r.url()); });
  await page.keyboard.press('Control+3');
  await until(page, () => document.querySelectorAll('.hx-client').length === 1);
  await page.click('.hx-client .btn-danger');
  assert.equal(await textOf(page, '.hx-client .hx-confirm'), '¿Olvidar «Pixel de Ana»? Tendrá que emparejarse otra vez para ver este PC.');
  assert.deepEqual(forgets, []);
  await keepScreenshot(page, 'forget-ask-es');
  await page.click('.hx-client .hx-forget-no');
  assert.equal(await textOf(page, '.hx-client .hx-cname'), 'Pixel de Ana');
  await setLang(page, 'en');
  await page.click('.hx-client .btn-danger');
  assert.equal(await textOf(page, '.hx-client .hx-confirm'), 'Forget “Pixel de Ana”? It will have to pair again to stream this PC.');
  await keepScreenshot(page, 'forget-ask-en');
  await page.click('.hx-client .hx-forget-yes');
  await until(page, () => document.querySelectorAll('.hx-client .hx-cname').length === 0);
  assert.equal(forgets.length, 1);
  assert.equal(new URL(forgets[0]).searchParams.get('id'), 'aaa');
  assert.deepEqual(errors, []);
});

test('the gamepad selector is a menu only when there is a choice', async (t) => {
  const { page, send } = await screenBench(browser, t);
  const state = () => page.evaluate(() => {
    const sel = document.getElementById('devsel');
    return { caret: getComputedStyle(sel.querySelector('.caret')).display !== 'none', popup: sel.getAttribute('aria-haspopup'),
      menu: !document.getElementById('devmenu').hidden };
  });
  await page.click('#devsel');
  assert.deepEqual(await state(), { caret: false, popup: 'false', menu: false });
  const one = { vid: 1, pid: 2, name: 'Mando A', meta: 'A', current: true };
  const two = { vid: 3, pid: 4, name: 'Mando B', meta: 'B', current: false };
  await send('devices', [one]);
  await page.click('#devsel');
  assert.deepEqual(await state(), { caret: false, popup: 'false', menu: false });
  await send('devices', [one, two]);
  await page.click('#devsel');
  assert.deepEqual(await state(), { caret: true, popup: 'menu', menu: true });
  assert.equal(await page.getAttribute('#devsel', 'aria-expanded'), 'true');
});

// Every text a person sees, as drawn on the screen: none under 11 px. A page text is its size in the
// frame's pixels times the frame's scale; a drawing's text is its size in the drawing's units times
// the drawing's scale on the screen (its viewBox into its box, then the frame's).
function smallTexts(page, screen) {
  return page.evaluate((name) => {
    const frame = document.getElementById('frame');
    const scale = frame.getBoundingClientRect().width / frame.offsetWidth;
    const root = document.querySelector(`.screen[data-page="${name}"]`);
    const small = new Set();
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!el || !n.textContent.trim()) continue;
      if (!el.getClientRects().length || getComputedStyle(el).visibility === 'hidden') continue;
      const drawn = el instanceof SVGGraphicsElement ? el.getScreenCTM() : null;
      const px = parseFloat(getComputedStyle(el).fontSize) * (drawn ? Math.hypot(drawn.a, drawn.b) : scale);
      if (px < 10.99) small.add(`${el.id ? `#${el.id} ` : ''}${n.textContent.trim().slice(0, 30)} (${px.toFixed(1)} px)`);
    }
    return [...small];
  }, screen);
}

// Home as a new user first meets it on a PC without /dev/uinput: the pad set-up card and both notes
// (no phone named, where to point a client) stacked above the drawing, then a pairing attempt's PIN
// box as well. The drawing keeps its shape (never squeezed by the height the notes take) and can be
// scrolled to whole.
async function homeDrawingWhole(page) {
  return page.evaluate(() => {
    const pad = document.getElementById('pad');
    pad.scrollIntoView({ block: 'end' });
    const box = pad.getBoundingClientRect();
    const screen = document.querySelector('.screen[data-page="inicio"]').getBoundingClientRect();
    const [, , w, h] = pad.getAttribute('viewBox').split(/\s+/).map(Number);
    return { squeezed: box.height < 0.98 * box.width * h / w,
      outside: box.top < screen.top - 1 || box.bottom > screen.bottom + 1 || box.height === 0 };
  });
}

test('no text under 11 px at the window’s smallest size, in either language', async (t) => {
  const { harness, page, send } = await screenBench(browser, t);
  await harness.send(`host ${JSON.stringify({ clients: [{ id: 'aaa', name: 'Pixel de Ana', trusted: true, seen: now() }], apps: [] })}`);
  await send('info', { addr: '', usbipPort: 0, padSetup: [{ kind: 'uinput', path: '/dev/uinput', why: 'Permission denied' },
    { kind: 'vhci', path: '', why: 'vhci-hcd' }] });
  await send('host', hostOn({ clients: 0, session: streaming() }));
  await page.setViewportSize({ width: 940, height: 501 });
  const stacked = ['#pad-help', '#home-phone', '#home-point'];
  const checkHome = async (lang, label) => {
    await page.keyboard.press('Control+1');
    await until(page, () => document.querySelector('.screen[data-page="inicio"]').getClientRects().length > 0);
    for (const sel of stacked) assert.equal(await shown(page, sel), true, `${lang} ${label} ${sel}`);
    assert.deepEqual(await smallTexts(page, 'inicio'), [], `${lang} ${label}`);
    await page.evaluate(() => { document.querySelector('.screen[data-page="inicio"]').scrollTop = 0; });
    await keepScreenshot(page, `smallest-${label}-${lang}`);
    assert.deepEqual(await homeDrawingWhole(page), { squeezed: false, outside: false }, `${lang} ${label}`);
    await keepScreenshot(page, `smallest-${label}-drawing-${lang}`);
  };
  for (const lang of ['es', 'en']) {
    await setLang(page, lang);
    for (const [key, screen] of [['1', 'inicio'], ['2', 'diag'], ['3', 'host'], ['4', 'sonido'], ['5', 'ajustes']]) {
      await page.keyboard.press(`Control+${key}`);
      await until(page, (s) => document.querySelector(`.screen[data-page="${s}"]`).getClientRects().length > 0, screen);
      assert.deepEqual(await smallTexts(page, screen), [], `${lang} ${screen}`);
      if (screen === 'ajustes') await keepScreenshot(page, `smallest-${screen}-${lang}`);
    }
    await checkHome(lang, 'inicio');
  }
  // A client waiting for its PIN: Home shows the box above the rest, and brings it into view from
  // the drawing, where the last check left Home scrolled.
  await send('host', hostOn({ clients: 0, pairing: [{ id: 'c9', device: 'Salón', attempt: 41, from: '127.0.0.66', since: now() }] }));
  assert.equal(await page.evaluate(() => {
    const field = document.getElementById('home-pin').getBoundingClientRect();
    const screen = document.querySelector('.screen[data-page="inicio"]').getBoundingClientRect();
    return document.activeElement.id === 'home-pin' && field.top >= screen.top && field.bottom <= screen.bottom;
  }), true);
  stacked.unshift('#home-pin-box');
  for (const lang of ['es', 'en']) {
    await setLang(page, lang);
    await checkHome(lang, 'inicio-pin');
  }
});
