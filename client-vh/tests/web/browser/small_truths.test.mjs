// Smaller things a new user meets, against the bench: two paired installs of one client told apart
// by when each paired, the Server field's suggestions not left floating over the next screen, home
// saying the phone app is a program of its own, switches this PC cannot honour reading off, and the
// display picker drawing the displays as they lie.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium, until, eventually, screenBench } from './page_bench.mjs';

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

test('the display picker draws the PC\'s displays where they lie, the one sent marked, and a click on one sends it', async (t) => {
  const { harness, page, errors } = await screenBench(browser, t);
  // As X places them: a primary, one to its right and lower, one below it; the virtual display off.
  const desk = [
    { device: 'HDMI-1', name: 'DELL U2719D', width: 2560, height: 1440, refresh: 60, primary: true, x: 0, y: 0 },
    { device: 'DP-2', name: 'LG 24MK600', width: 1920, height: 1080, refresh: 75, x: 2560, y: 360 },
    { device: 'eDP-1', name: 'eDP-1', width: 1280, height: 800, refresh: 60, x: 640, y: 1440 },
    { device: 'DUMMY1', name: 'pantalla virtual en DUMMY1', width: 0, height: 0, refresh: 0, active: false },
  ];
  await harness.send(`answer displays ${JSON.stringify(desk)}`);
  await harness.send(`host ${JSON.stringify({ clients: [], apps: [] })}`);
  await page.keyboard.press('Control+3');
  const row = '.hx-row[data-key="host_display"]';
  await until(page, (r) => document.querySelector(r) && document.querySelectorAll('#hostx .hx-row').length > 0, row);
  const drawn = () => page.evaluate(() => {
    const box = document.querySelector('#hx-dlg-layout .hx-desk');
    if (!box || document.getElementById('hx-dlg-layout').hidden) return null;
    const d = box.getBoundingClientRect();
    return {
      width: d.width, height: d.height,
      mons: [...box.querySelectorAll('.hx-mon')].map((m) => {
        const r = m.getBoundingClientRect();
        return { device: m.dataset.device, texts: [...m.children].map((c) => c.textContent), sent: m.getAttribute('aria-pressed') === 'true',
          left: r.left - d.left, top: r.top - d.top, width: r.width, height: r.height };
      }),
    };
  });
  const open = async () => {
    await page.click(row);
    await until(page, () => !document.getElementById('hx-dialog').hidden);
    return drawn();
  };

  let got = await open();
  assert.ok(got, 'the picker has its drawing');
  // The desktop is 4480×2240; each display at its place and size, on one scale, 2 px apart.
  const scale = got.width / 4480;
  assert.ok(Math.abs(got.height / 2240 - scale) < 0.01 * scale, JSON.stringify(got));
  assert.deepEqual(got.mons.map((m) => m.device), ['HDMI-1', 'DP-2', 'eDP-1']);
  for (const m of got.mons) {
    const d = desk.find((x) => x.device === m.device);
    const near = (a, b) => Math.abs(a - b) <= 1;
    assert.ok(near(m.left, d.x * scale + 2) && near(m.top, d.y * scale + 2), `${m.device} at ${m.left},${m.top}`);
    assert.ok(near(m.width, d.width * scale - 4) && near(m.height, d.height * scale - 4), `${m.device} ${m.width}×${m.height}`);
  }
  // Automatic: the primary is the one sent.
  assert.deepEqual(got.mons.map((m) => [m.texts, m.sent]), [
    [['DELL U2719D', '2560×1440 · principal'], true], [['LG 24MK600', '1920×1080'], false], [['eDP-1', '1280×800'], false],
  ]);

  // A click on the one to the right sends it: saved, the dialog closed, the drawing marks it next time.
  await page.click('#hx-dlg-layout .hx-mon[data-device="DP-2"]');
  assert.equal(await page.isVisible('#hx-dialog'), false);
  await until(page, (r) => document.querySelector(`${r} .hx-vt`).textContent.startsWith('LG 24MK600'), row);
  await eventually(() => /^host_display=DP-2$/m.test(harness.config()));
  await page.evaluate(() => window.I18N.setLang('en'));
  got = await open();
  assert.deepEqual(got.mons.map((m) => [m.texts, m.sent]), [
    [['DELL U2719D', '2560×1440 · primary'], false], [['LG 24MK600', '1920×1080'], true], [['eDP-1', '1280×800'], false],
  ]);
  assert.equal(await page.getAttribute('#hx-dlg-layout .hx-desk', 'aria-label'), 'How the PC’s displays are placed; click one to send it');
  await page.keyboard.press('Escape');

  // Another list has no drawing.
  await page.click('.hx-row[data-key="host_audio_device"]');
  await until(page, () => !document.getElementById('hx-dialog').hidden);
  assert.equal(await drawn(), null);
  assert.deepEqual(errors, []);
});
