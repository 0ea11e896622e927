// Smaller things a new user meets, against the bench: two paired installs of one client told apart
// by when each paired, the Server field's suggestions not left floating over the next screen, home
// saying the phone app is a program of its own, and switches this PC cannot honour reading off.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium, until, screenBench } from './page_bench.mjs';

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { if (browser) await browser.close(); });

const hostOn = { on: true, address: '127.0.0.20:7577', hostname: 'sobremesa', clients: 2, pairing: null, session: null, error: null, public: '' };

test('two paired installs of one client are told apart by when each paired', async (t) => {
  const { harness, page, send, errors } = await screenBench(browser, t);
  const march = Date.UTC(2026, 2, 3, 18, 5) / 1000;
  const may = Date.UTC(2026, 4, 21, 9, 40) / 1000;
  await harness.send(`host ${JSON.stringify({
    clients: [{ id: 'aaa', name: 'Salón', paired: march, seen: may }, { id: 'aaa#1F', name: 'Salón', paired: may, seen: may }],
    apps: [],
  })}`);
  await send('host', hostOn);
  await page.keyboard.press('Control+3');
  await until(page, () => document.querySelectorAll('.hx-client').length === 2);
  const facts = () => page.evaluate(() => [...document.querySelectorAll('.hx-client .hx-rs')].map((e) => e.textContent));
  const es = await facts();
  assert.equal(new Set(es).size, 2, es.join(' | '));
  for (const line of es) assert.match(line, /^emparejado el \d+ \S+ 2026, \d\d:\d\d/);
  await page.evaluate(() => window.I18N.setLang('en'));
  const en = await facts();
  for (const line of en) assert.match(line, /^paired \d+ \S+ 2026, \d\d:\d\d/);
  assert.deepEqual(errors, []);
});

test('leaving Settings takes the focus from the Server field, so its suggestions go with it', async (t) => {
  const { page, errors } = await screenBench(browser, t);
  await page.keyboard.press('Control+5');
  await page.focus('#cfg-server');
  await page.keyboard.type('127.0.0');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'cfg-server');
  // The page lets the field go itself, while its screen is still shown: an engine that keeps the
  // focus on a field hidden with its screen (WebKit) keeps its suggestion list open too.
  await page.evaluate(() => document.getElementById('cfg-server').addEventListener('blur', () => {
    window.__letGo = document.querySelector('.screen[data-page="ajustes"]').classList.contains('on');
  }));
  await page.keyboard.press('Control+1');
  await until(page, () => document.querySelector('.screen[data-page="inicio"]').classList.contains('on'));
  assert.equal(await page.evaluate(() => window.__letGo === true), true);
  assert.equal(await page.evaluate(() => document.activeElement === document.body || document.activeElement === null), true);
  assert.deepEqual(errors, []);
});

test('home says the phone app is a separate program, installed on the phone', async (t) => {
  const { page, errors } = await screenBench(browser, t);
  await until(page, () => !document.getElementById('home-phone').hidden);
  assert.match(await page.textContent('#home-phone-text'), /la app Larkspool del móvil \(un programa aparte, que se instala en el móvil; este no lo trae\)/);
  await page.evaluate(() => window.I18N.setLang('en'));
  assert.match(await page.textContent('#home-phone-text'), /the Larkspool app on the phone shows it \(that app is a separate program, installed on the phone; this one does not include it\)/);
  assert.deepEqual(errors, []);
});

test('a switch this PC cannot honour reads off and says why: no vhci-hcd, no notification service', async (t) => {
  const { page, send, errors } = await screenBench(browser, t);
  await page.keyboard.press('Control+5');
  const row = (key) => page.evaluate((k) => document.querySelector(`[data-cfg="${k}"]`).getAttribute('aria-checked'), key);
  await until(page, () => document.querySelector('[data-cfg="auto_attach"]').getAttribute('aria-checked') === 'true');
  assert.equal(await row('notifications'), 'true');
  // The program finds no vhci-hcd; the window finds no notification service on the session bus.
  await send('info', { addr: '', usbipPort: 0, padSetup: [{ kind: 'vhci', path: '', why: 'vhci-hcd' }] });
  await page.evaluate(() => window.qvNotices(false));
  assert.equal(await row('auto_attach'), 'false');
  assert.equal(await row('notifications'), 'false');
  assert.equal(await page.textContent('#cfg-noattach'),
    'Apagado en este PC: no se puede conectar nada hasta hacer la preparación de la pantalla de inicio (vhci-hcd, usbip).');
  assert.equal(await page.isVisible('#cfg-nonotify'), true);
  await page.evaluate(() => window.I18N.setLang('en'));
  assert.equal(await page.textContent('#cfg-nonotify'),
    'Off in this session: this desktop runs no notification service, so no notification could show.');
  // A click changes nothing it cannot honour; once the PC can, the stored choice is back.
  const saves = [];
  page.on('request', (r) => { if (r.url().includes('/config/set')) saves.push(r.url()); });
  await page.click('[data-cfg="auto_attach"]', { force: true });
  assert.equal(await row('auto_attach'), 'false');
  assert.deepEqual(saves, []);
  await send('info', { addr: '', usbipPort: 0, padSetup: [] });
  await page.evaluate(() => window.qvNotices(true));
  assert.equal(await row('auto_attach'), 'true');
  assert.equal(await row('notifications'), 'true');
  assert.equal(await page.isVisible('#cfg-noattach'), false);
  assert.deepEqual(errors, []);
});
