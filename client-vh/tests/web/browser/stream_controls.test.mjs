// The Streaming screen while a client streams, in Chromium against the bench: every control that
// would end the stream asks first and names the client, and the live rates come from the host's own
// times of reading its counters, however the reports arrive.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Harness, dataRoot, removeRoot, launchChromium, ipcScript, eventProbe, asWindowPage, deliver, until } from './page_bench.mjs';

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { if (browser) await browser.close(); });

// A page on a harness of its own whose settings have the host on, on the Streaming screen.
async function streamingScreen(t, { locale = 'en-US', clock = null, withHost = false } = {}) {
  const root = dataRoot();
  writeFileSync(join(root, 'Larkspool', 'config.ini'), 'host_enabled=1\n', { mode: 0o600 });
  const harness = await new Harness(root).start();
  // A running host the page's calls reach, with its application list.
  if (withHost) await harness.send(`host ${JSON.stringify({ clients: [{ id: 'aaa', name: 'Salón TV', trusted: true, seen: 1 }], apps: [] })}`);
  const context = await browser.newContext({ locale, viewport: { width: 1500, height: 800 } });
  await asWindowPage(context);
  await context.addInitScript(ipcScript);
  await context.addInitScript(eventProbe);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  if (clock) {
    await page.clock.install({ time: new Date(clock.getTime() - 60_000) });
    await page.clock.pauseAt(clock);
  }
  await page.goto(`${harness.base}/`);
  await until(page, () => window.__open);
  await page.click('#rail [data-p="host"]');
  t.after(async () => {
    await context.close();
    await harness.stop();
    removeRoot(root);
  });
  return { page, errors, harness, send: (name, value) => deliver(page, harness, name, value) };
}

const hostOn = (extra = {}) => ({
  on: true, address: '127.0.0.20:7577', hostname: 'sobremesa', clients: 1, pairing: null, session: null, error: null, ...extra,
});
const streaming = (stats = {}, extra = {}) => ({
  client: 'Salón TV', phase: 'streaming', width: 1920, height: 1080, fps: 60, codec: 'H.264', bitrate_kbps: 20000,
  control: true, since: 1780300000, host_audio: 'muted', audio_channels: 2, first_frame_ms: 90, display_note: null,
  stats: { frames: 600, bytes: 10e6, idr: 1, repeats: 0, rfi: 0, audio_frames: 100, audio_silence: 0, behind: 0, at_ms: 10000, ...stats },
  ...extra,
});

test('every control that would end the stream asks first, naming the client; nothing ends until the answer is yes', async (t) => {
  const { page, errors, send } = await streamingScreen(t);
  const ends = [];
  page.on('request', (r) => {
    const url = new URL(r.url());
    const key = url.searchParams.get('key');
    if (url.pathname === '/__host/cancel') ends.push(url.pathname);
    if (key === 'host_enabled') ends.push(`${url.pathname} ${key}=${url.searchParams.get('value')}`);
  });
  await send('host', hostOn({ session: streaming() }));
  const ask = page.locator('#hx-ask');
  const asked = () => page.evaluate(() => [document.getElementById('hx-ask-title').textContent,
    document.getElementById('hx-ask-no').textContent, document.getElementById('hx-ask-yes').textContent]);

  // End session: asked, kept, and the focus back where it was.
  const endButton = page.locator('#host-live-in .hx-live-btns .btn-danger');
  await endButton.click();
  assert.equal(await ask.isVisible(), true);
  assert.deepEqual(await asked(), ['End the stream to “Salón TV”?', 'Keep streaming', 'End session']);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'hx-ask-no');
  await page.click('#hx-ask-no');
  assert.equal(await ask.isVisible(), false);
  assert.equal(await endButton.evaluate((b) => b === document.activeElement), true);
  // The switch's "No", a click on its row and Enter on it: each asks, each is answered no.
  const power = '#host-power .hx-row[data-key="host_enabled"]';
  const offAsk = ['Switch the host off while it streams to “Salón TV”?', 'Keep it on', 'Switch off'];
  await page.click(`${power} .hx-half[data-v="0"]`);
  assert.deepEqual(await asked(), offAsk);
  await page.keyboard.press('Escape');
  assert.equal(await ask.isVisible(), false);
  await page.click(`${power} .hx-rl`);
  assert.deepEqual(await asked(), offAsk);
  // Said in the page's language when that changes meanwhile.
  await page.evaluate(() => window.I18N.setLang('es'));
  assert.deepEqual(await asked(), ['¿Apagar el host mientras transmite a «Salón TV»?', 'Dejarlo encendido', 'Apagar']);
  await page.click('#hx-ask', { position: { x: 5, y: 5 } });
  assert.equal(await ask.isVisible(), false);
  await page.focus(power);
  await page.keyboard.press('Enter');
  assert.equal(await ask.isVisible(), true);
  await page.click('#hx-ask-no');
  assert.equal(await page.evaluate((p) => document.querySelector(`${p} .hx-half.on`).dataset.v, power), '1');
  assert.deepEqual(ends, []);

  // Yes ends the session, and nothing else.
  await endButton.click();
  assert.deepEqual(await asked(), ['¿Terminar la transmisión a «Salón TV»?', 'Seguir transmitiendo', 'Terminar sesión']);
  const cancel = page.waitForRequest((r) => r.url().includes('/__host/cancel'));
  await page.click('#hx-ask-yes');
  await cancel;
  assert.deepEqual(ends, ['/__host/cancel']);

  // A stream that ends by itself takes its question with it: there is nothing left to end.
  await page.click(`${power} .hx-half[data-v="0"]`);
  assert.equal(await ask.isVisible(), true);
  await send('host', hostOn());
  assert.equal(await ask.isVisible(), false);
  assert.deepEqual(ends, ['/__host/cancel']);
  // With nobody streaming, switching off ends nothing and asks nothing.
  const off = page.waitForRequest((r) => r.url().includes('key=host_enabled'));
  await page.click(`${power} .hx-half[data-v="0"]`);
  await off;
  assert.equal(await ask.isVisible(), false);
  assert.deepEqual(ends, ['/__host/cancel', '/config/set host_enabled=0']);
  assert.deepEqual(errors, []);
});

test('the rates of the last second and the average follow the host\'s times of reading, however the reports arrive', async (t) => {
  const { page, errors, send } = await streamingScreen(t, { clock: new Date('2026-06-01T10:00:00Z') });
  const legend = () => page.evaluate(() => [...document.querySelectorAll('.hx-chart-legend span')].slice(1).map((e) => e.textContent));
  const average = () => page.evaluate(() => document.querySelectorAll('#host-live-in .hx-cell .hx-cv')[2].textContent);
  // Every point of the chart: never above what the counters allow (60 frames a second here).
  const chartFps = () => page.evaluate(() => {
    const points = document.querySelector('#host-live-in .hx-chart polyline.fps').getAttribute('points').trim();
    return points ? points.split(/\s+/).map((p) => Math.round((38 - Number(p.split(',')[1])) / 36 * 60 * 10) / 10) : [];
  });
  const second = 2.5e6;  // bytes a second: 20 Mb/s
  const at = (k, extra = {}) => streaming({ frames: 600 + 60 * k, bytes: 10e6 + second * k, at_ms: 10000 + 1000 * k, ...extra });
  await send('host', hostOn({ session: at(0) }));
  assert.deepEqual(await legend(), ['— fps in the last second', '— Mb/s in the last second']);
  assert.equal(await average(), '8 of 20 Mb/s');
  // The next report arrives 0.7 s after the first on the page's clock, 1 s after it on the host's.
  await page.clock.runFor(700);
  await send('host', hostOn({ session: at(1) }));
  assert.deepEqual(await legend(), ['60.0 fps in the last second', '20.0 Mb/s in the last second']);
  // Two reports at once, then one 2.5 s late.
  await send('host', hostOn({ session: at(2) }));
  await send('host', hostOn({ session: at(3) }));
  assert.deepEqual(await legend(), ['60.0 fps in the last second', '20.0 Mb/s in the last second']);
  await page.clock.runFor(2500);
  await send('host', hostOn({ session: at(4) }));
  assert.deepEqual(await legend(), ['60.0 fps in the last second', '20.0 Mb/s in the last second']);
  assert.deepEqual(await chartFps(), [60, 60, 60, 60]);
  // The average is over the host's 14 s of stream: 20 MB in 14 s.
  assert.equal(await average(), '11 of 20 Mb/s');
  // A report the page already has changes nothing; a stream that began again starts over.
  await send('host', hostOn({ session: at(4) }));
  assert.deepEqual(await chartFps(), [60, 60, 60, 60]);
  await send('host', hostOn({ session: streaming({ frames: 30, bytes: second / 2, at_ms: 500 }) }));
  assert.deepEqual(await legend(), ['— fps in the last second', '— Mb/s in the last second']);
  await send('host', hostOn({ session: streaming({ frames: 90, bytes: second * 1.5, at_ms: 1500 }) }));
  assert.deepEqual(await legend(), ['60.0 fps in the last second', '20.0 Mb/s in the last second']);
  assert.deepEqual(await chartFps(), [60]);
  assert.deepEqual(errors, []);
});

test('an application that ended its session is said with its exit status and last lines; arguments leaving a quote open are refused', async (t) => {
  const { page, errors, send } = await streamingScreen(t, { withHost: true });
  const ended = () => page.evaluate(() => {
    const c = document.querySelector('#host-live-in .hx-app-ended');
    return c ? [...c.children].map((e) => e.textContent) : null;
  });
  await send('host', hostOn({ session: streaming() }));
  assert.equal(await ended(), null);
  const appEnd = { title: 'Mi «juego»', exit_status: 3, at: 1780300100, lines: ['no encuentro los datos', 'falta: partida.sav'] };
  await send('host', hostOn({ app_end: appEnd }));
  assert.deepEqual(await ended(), ['Last application', '“Mi «juego»” ended with exit status 3', 'The last it wrote:',
    'no encuentro los datos\nfalta: partida.sav']);
  await page.evaluate(() => window.I18N.setLang('es'));
  assert.deepEqual(await ended(), ['Última aplicación', '«Mi «juego»» terminó con el código de salida 3', 'Lo último que escribió:',
    'no encuentro los datos\nfalta: partida.sav']);
  // One that wrote nothing, and one whose status could not be had.
  await send('host', hostOn({ app_end: { ...appEnd, exit_status: 0, lines: undefined } }));
  assert.deepEqual(await ended(), ['Última aplicación', '«Mi «juego»» terminó con el código de salida 0', 'No escribió nada.']);
  await send('host', hostOn({ app_end: { ...appEnd, exit_status: 4294967295, lines: undefined } }));
  assert.deepEqual(await ended(), ['Última aplicación', '«Mi «juego»» terminó', 'No escribió nada.']);
  // The next session takes its place.
  await send('host', hostOn({ session: streaming() }));
  assert.equal(await ended(), null);

  // The set-up sheet refuses arguments that leave a quote open, saying why, and keeps what was typed.
  await page.evaluate(() => window.I18N.setLang('en'));
  await page.click('#hx-setup-row');
  await page.fill('#hx-app-title', 'Emulador');
  await page.fill('#hx-app-target', '/bin/sh');
  await page.fill('#hx-app-args', "--rom 'Mi juego.sfc");
  const saved = page.waitForResponse((r) => r.url().includes('/__host/apps/save'));
  await page.click('#hx-app-add');
  assert.equal((await (await saved).json()).error, 'host.apps.error.openQuote');
  await until(page, () => document.getElementById('hx-app-msg').textContent !== '' &&
    !document.getElementById('hx-app-msg').textContent.includes('…'));
  assert.equal(await page.textContent('#hx-app-msg'),
    'The arguments leave a quote open: close it, or put a backslash (\\) before it so that it counts as it is.');
  assert.equal(await page.inputValue('#hx-app-args'), "--rom 'Mi juego.sfc");
  const listed = await page.evaluate(() => document.qvTransport.call('hostApps'));
  assert.deepEqual(listed.apps.map((a) => a.title), ['Desktop']);
  assert.deepEqual(errors, []);
});
