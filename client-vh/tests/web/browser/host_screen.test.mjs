// The streaming-host screen in Chromium against the bench: columns by width, focus by geometry,
// rows and the value dialog, the live block, the window messages of a session, a knocking device,
// PIN pairing, applications, paired devices, and names from outside shown as text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Harness, dataRoot, removeRoot, launchChromium, ipcScript, asWindowPage, until, eventually } from './page_bench.mjs';
import { shownTexts, rawTextProblems, keepScreenshot } from './screen_checks.mjs';

let root, harness, browser;
const evil = '<img src=x onerror="window.__pwned=1">';

before(async () => {
  root = dataRoot();
  harness = await new Harness(root).start();
  await harness.send(`answer displays ${JSON.stringify([
    { device: '\\\\.\\DISPLAY1', name: 'Monitor DELL', width: 2560, height: 1440, refresh: 144, primary: true, active: true },
  ])}`);
  await harness.send(`answer audio ${JSON.stringify([
    { id: 'altavoces', name: 'Altavoces', channels: 6, default: true }, { id: 'cascos', name: 'Cascos', channels: 2 },
  ])}`);
  const now = Math.floor(Date.now() / 1000);
  await harness.send(`host ${JSON.stringify({
    clients: [
      { id: 'aaa', name: 'Pixel de Ana', trusted: true, seen: now - 3600 },
      { id: 'bbb', name: evil, trusted: false, seen: now - 3 * 86400 },
    ],
    apps: [{ title: 'Steam', target: '/usr/games/steam' }],
  })}`);
  browser = await launchChromium();
});

after(async () => {
  if (browser) await browser.close();
  if (harness) await harness.stop();
  if (root) removeRoot(root);
});

async function openPage({ locale = 'es-ES', clock, screen = 'Control+3' } = {}) {
  const context = await browser.newContext({ locale, viewport: { width: 1500, height: 800 } });
  await asWindowPage(context);
  await context.addInitScript(ipcScript);
  const page = await context.newPage();
  const errors = [];
  const requests = [];
  page.on('pageerror', (e) => errors.push(e));
  page.on('request', (r) => requests.push(r.url()));
  if (clock) {
    // Installed a minute early: the clock runs until the pause, and a slow machine must not pass it.
    await page.clock.install({ time: new Date(new Date(clock).getTime() - 60_000) });
    await page.clock.pauseAt(clock);
  }
  const configured = page.waitForResponse((r) => r.url().includes('/config?'));
  await page.goto(`${harness.base}/`);
  await configured;
  await until(page, () => document.querySelectorAll('#hostx .hx-row').length > 0);
  if (screen) await page.keyboard.press(screen);
  return { context, page, errors, requests };
}

const status = (extra = {}) => ({ on: true, address: '127.0.0.20', hostname: 'sobremesa', clients: 2, pairing: null, session: null, error: null, ...extra });
const sessionOf = (extra = {}, stats = {}) => ({
  client: 'Pixel de Ana', phase: 'streaming', width: 1920, height: 1080, fps: 60, codec: 'HEVC', bitrate_kbps: 20000,
  control: true, since: 0, host_audio: 'muted', audio_channels: 2, first_frame_ms: 180,
  stats: { bytes: 0, rfi: 0, repeats: 0, frames: 100, idr: 1, audio_frames: 50, ...stats }, ...extra,
});

function columns(page) {
  return page.evaluate(() => ({
    w: document.getElementById('hostx').dataset.w,
    cols: [...document.querySelectorAll('#host-cols .hx-col')].map((c) => [...c.querySelectorAll('.hx-sect')].map((s) => s.dataset.sect)),
  }));
}

test('columns follow the width, each section in its column for the count', async () => {
  const { context, page, errors } = await openPage();
  const cases = [
    { width: 1100, w: 'w3', cols: [['pantalla', 'imagen'], ['sonido', 'mandos'], ['codificador', 'fuera', 'aparatos', 'preparar']] },
    { width: 748, w: 'w2', cols: [['pantalla', 'imagen', 'sonido'], ['mandos', 'codificador', 'fuera', 'aparatos', 'preparar']] },
    { width: 700, w: 'n', cols: [['pantalla', 'imagen', 'sonido', 'mandos', 'codificador', 'fuera', 'aparatos', 'preparar']] },
    { width: 1500, w: 'w4', cols: [['pantalla'], ['mandos'], ['imagen', 'sonido', 'fuera'], ['codificador', 'aparatos', 'preparar']] },
  ];
  for (const c of cases) {
    await page.evaluate((w) => { document.getElementById('hostx').style.width = w + 'px'; }, c.width);
    await until(page, (w) => document.getElementById('hostx').dataset.w === w, c.w);
    assert.deepEqual(await columns(page), { w: c.w, cols: c.cols }, String(c.width));
  }
  // A focused row keeps its focus when its section moves.
  await page.evaluate(() => { document.getElementById('hostx').style.width = '1100px'; });
  await until(page, () => document.getElementById('hostx').dataset.w === 'w3');
  await page.focus('.hx-row[data-key="host_remote"]');
  await page.evaluate(() => { document.getElementById('hostx').style.width = '748px'; });
  await until(page, () => document.getElementById('hostx').dataset.w === 'w2');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.key), 'host_remote');
  assert.deepEqual(errors, []);
  await context.close();
});

test('arrow keys move the focus by geometry, never the value', async () => {
  const { context, page } = await openPage();
  await page.evaluate(() => { document.getElementById('hostx').style.width = '1100px'; });
  await until(page, () => document.getElementById('hostx').dataset.w === 'w3');
  await page.focus('.hx-row[data-key="host_virtual_display"]');
  // The row of column 1 level with it, computed from the page's own geometry.
  const expected = await page.evaluate(() => {
    const from = document.activeElement.getBoundingClientRect();
    const cy = from.top + from.height / 2;
    const col1 = [...document.querySelectorAll('#host-cols .hx-col')[1].querySelectorAll('.hx-row')].filter((e) => e.offsetParent);
    col1.sort((a, b) => {
      const ra = a.getBoundingClientRect(), rb = b.getBoundingClientRect();
      return Math.abs(ra.top + ra.height / 2 - cy) - Math.abs(rb.top + rb.height / 2 - cy);
    });
    return col1[0].dataset.key;
  });
  const before = await page.evaluate(() => document.querySelector('.hx-row[data-key="host_virtual_display"] .hx-half.on').dataset.v);
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.key), expected);
  assert.notEqual(expected, 'host_virtual_display_device');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.key), 'host_virtual_display');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.key), 'host_virtual_display_device');
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.evaluate(() => document.querySelector('.hx-row[data-key="host_virtual_display"] .hx-half.on').dataset.v), before);
  // Nothing further left: the focus stays.
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.key), 'host_virtual_display');
  await context.close();
});

test('rows: yes/no in place, lists through the dialog, raw values, dimmed rows that still open', async () => {
  const { context, page, requests } = await openPage();
  const saved = (key) => requests.filter((u) => u.includes(`/config/set?key=${key}&`)).map((u) => new URL(u).searchParams.get('value'));
  // A display that is no longer there shows its raw name.
  await page.evaluate(() => document.qvTransport.call('cfg', { key: 'host_display', value: '\\\\.\\DISPLAY9' }).then(() => window.qvCfg()));
  await until(page, () => document.querySelector('.hx-row[data-key="host_display"] .hx-vt').textContent === '\\\\.\\DISPLAY9');
  // The listed one shows its name and mode on two lines.
  await page.click('.hx-row[data-key="host_display"]');
  assert.equal(await page.locator('#hx-dialog').isVisible(), true);
  const opts = await page.evaluate(() => [...document.querySelectorAll('#hx-dlg-list .hx-opt')].map((o) => [o.querySelector('b').textContent, o.getAttribute('aria-checked')]));
  assert.deepEqual(opts, [['Automática', 'false'], ['Monitor DELL', 'false']]);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), '✓Automáticala principal');
  // Up wraps to the last value; choosing it saves and closes, the focus back on its row.
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('#hx-dialog').isVisible(), false);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.key), 'host_display');
  await until(page, () => document.querySelector('.hx-row[data-key="host_display"] .hx-vt').textContent === 'Monitor DELL2560×1440@144');
  await eventually(() => /^host_display=\\\\\.\\DISPLAY1$/m.test(harness.config()));

  // A yes/no row: clicking the current half changes nothing, the other half and the row flip it.
  await page.evaluate(() => document.qvTransport.call('cfg', { key: 'host_input_gamepad', value: '0' }).then(() => window.qvCfg()));
  const pad = '.hx-row[data-key="host_input_gamepad"]';
  const kind = '.hx-row[data-key="host_pad_kind"]';
  await until(page, (s) => document.querySelector(s).classList.contains('dim'), kind);
  await page.click(`${pad} .hx-half[data-v="0"]`);
  assert.deepEqual(saved('host_input_gamepad'), ['0']);
  // Dimmed, the controller-kind row still opens its dialog.
  await page.click(kind);
  assert.equal(await page.locator('#hx-dialog').isVisible(), true);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#hx-dlg-list .hx-opt b')].map((b) => b.textContent)), ['De Xbox', 'De PlayStation']);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#hx-dialog').isVisible(), false);
  await page.click(`${pad} .hx-half[data-v="1"]`);
  assert.equal(await page.locator(kind).evaluate((e) => e.classList.contains('dim')), false);
  await page.focus(pad);
  await page.keyboard.press('Space');
  assert.equal(await page.locator(kind).evaluate((e) => e.classList.contains('dim')), true);
  await page.evaluate(() => document.qvTransport.call('config'));
  assert.deepEqual(saved('host_input_gamepad'), ['0', '1', '0']);

  // The folded encoder section: its summary names what is not automatic.
  assert.equal(await page.locator('.hx-sect[data-sect="codificador"] .hx-sum').textContent(), 'Automático en todo');
  await page.evaluate(async () => {
    await document.qvTransport.call('cfg', { key: 'host_enc_preset', value: '7' });
    await document.qvTransport.call('cfg', { key: 'host_enc_vbv', value: '200' });
    await window.qvCfg();
  });
  await until(page, () => document.querySelector('.hx-sect[data-sect="codificador"] .hx-sum').textContent === 'P7 máxima slow en x264/x265 · 200 % más margen');
  assert.equal(await page.locator('.hx-row[data-key="host_enc_preset"]').isVisible(), false);
  await page.click('.hx-sect[data-sect="codificador"] .hx-sh');
  assert.equal(await page.locator('.hx-row[data-key="host_enc_preset"]').isVisible(), true);
  await page.evaluate(async () => {
    for (const k of ['host_enc_preset', 'host_enc_vbv', 'host_display']) await document.qvTransport.call('cfg', { key: k, value: k === 'host_display' ? '' : '0' });
  });
  await context.close();
});

test('a session posts win:session once and win:restore once; the live block judges the last seconds', async () => {
  const now = new Date('2026-06-01T10:00:00Z');
  const t0 = now.getTime() / 1000;
  const { context, page } = await openPage({ clock: now });
  const posted = () => page.evaluate(() => window.__posted.filter((m) => m.startsWith('win:')));
  const liveState = () => page.evaluate(() => {
    const c = document.getElementById('hx-live-state');
    return c ? [c.querySelector('.hx-cv').textContent, (c.querySelector('.hx-cw') || {}).textContent || ''] : null;
  });
  const untilState = (want) => until(page, (w) => {
    const c = document.getElementById('hx-live-state');
    return c && c.querySelector('.hx-cv').textContent === w;
  }, want);
  await harness.event('host', status());
  await until(page, () => document.getElementById('host-tag').textContent === 'Listo');
  assert.deepEqual(await posted(), []);
  // The host's counters at the start and the end of 3 s; each case a session of its own. A repeat
  // is a frame sent again for a screen that had not changed: never the PC falling behind.
  const good = ['Bien', ''], tight = ['Va justo', 'El PC no llega a esos fotogramas'];
  const cases = [
    { name: 'an idle desktop: nearly every frame a repeat', a: { frames: 1000, repeats: 990 }, b: { frames: 1179, repeats: 1168 }, state: good },
    { name: 'a moving picture, every frame on time', a: { frames: 1000 }, b: { frames: 1180 }, state: good },
    { name: 'two frames late in 3 s of changes: a hiccup', a: { frames: 1000 }, b: { frames: 1178, behind: 2 }, state: good },
    { name: 'three late among 180 changes', a: { frames: 1000 }, b: { frames: 1177, behind: 3 }, state: good },
    { name: 'a changing screen the PC cannot keep up with', a: { frames: 1000, behind: 4 }, b: { frames: 1150, behind: 34 }, state: tight },
    { name: 'a small change, late each time, among repeats', a: { frames: 1000, repeats: 900 }, b: { frames: 1177, repeats: 1067, behind: 3 }, state: tight },
    { name: 'the client asks to repair', a: { rfi: 10 }, b: { frames: 1180, rfi: 12 }, state: ['Se pierde imagen', 'El cliente pide reparar: mira la red'] },
    { name: 'no control channel yet', a: {}, b: { frames: 1180 }, extra: { control: false }, state: ['Esperando al cliente', 'El canal de control aún no está abierto'] },
  ];
  for (const [i, c] of cases.entries()) {
    const since = t0 - 600 - i;
    await harness.event('host', status({ session: sessionOf({ since, ...c.extra }, { frames: 1000, bytes: 600 * 2500000, at_ms: 600000, ...c.a }) }));
    await until(page, (n) => document.querySelector('#host-live-in .hx-detail') !== null && document.querySelector('#host-live-in .hx-detail').textContent.includes(n), `Fotogramas ${(c.a.frames || 1000).toLocaleString('es-ES')}`);
    await page.clock.runFor(3000);
    await harness.event('host', status({ session: sessionOf({ since, ...c.extra }, { bytes: 600 * 2500000 + 3 * 2500000, at_ms: 603000, ...c.b }) }));
    await untilState(c.state[0]);
    assert.deepEqual(await liveState(), c.state, c.name);
  }
  // Repair requests say so while they are less than 3 s old (of the host's time, which moves on
  // with the page's here).
  const since = t0 - 600;
  let hostMs = 600000;
  const at = (frames, extra = {}) => sessionOf({ since }, { frames, bytes: frames * 20000, rfi: 12, at_ms: hostMs, ...extra });
  const runFor = async (ms) => { hostMs += ms; await page.clock.runFor(ms); };
  await harness.event('host', status({ session: at(1000, { rfi: 10 }) }));
  await until(page, () => document.querySelector('#host-live-in .hx-detail').textContent.startsWith('Fotogramas 1000 '));
  await runFor(1000);
  await harness.event('host', status({ session: at(1060) }));
  await untilState('Se pierde imagen');
  await runFor(4000);
  await harness.event('host', status({ session: at(1300) }));
  await untilState('Bien');
  const cells = await page.evaluate(() => [...document.querySelectorAll('#host-live-in .hx-cell .hx-cv')].map((e) => e.textContent));
  assert.deepEqual(cells.slice(0, 2), ['Pixel de Ana', '1920×1080 · 60 · HEVC']);
  assert.equal(await page.locator('#host-live-in .hx-cell .hx-cw').first().textContent(), 'desde hace 10 min');
  assert.equal(await page.locator('#host-tag').textContent(), 'En uso · 10 min');
  // The detail starts hidden, opens from its button and stays open through the updates until closed.
  const detail = page.locator('#host-live-in .hx-detail');
  const detailButton = page.locator('#host-live-in .hx-live-btns .btn:not(.btn-danger)');
  const endButton = page.locator('#host-live-in .hx-live-btns .btn-danger');
  assert.equal(await detail.isVisible(), false);
  await detailButton.click();
  assert.equal(await detail.textContent(), 'Fotogramas 1300 · IDR 1 · Repetidos 0 · Sin enviar a tiempo 0 · Tramas de audio 50 · Primera imagen 180 ms');
  const place = await endButton.boundingBox();
  // A minute of updates, one a second: the PC falls behind for a while, then catches up.
  for (let k = 1; k <= 60; k++) {
    await runFor(1000);
    const behind = k < 20 ? 0 : k < 30 ? (k - 20) * 10 : 100;
    await harness.event('host', status({ session: at(1300 + k * 60 - behind, { behind }) }));
    await until(page, (n) => document.querySelector('#host-live-in .hx-detail').textContent.startsWith(n), `Fotogramas ${(1300 + k * 60 - behind).toLocaleString('es-ES')}`);
    if (k === 25) assert.deepEqual(await liveState(), tight);
    assert.deepEqual(await endButton.boundingBox(), place, `the buttons stay put (update ${k})`);
    assert.equal(await detail.isVisible(), true, `the detail stays open (update ${k})`);
  }
  assert.deepEqual(await liveState(), good);
  assert.match(await detail.textContent(), / · Sin enviar a tiempo 100 · /);
  // The chart: a point a second over the last minute, the latest rates beside it.
  const chart = await page.evaluate(() => {
    const line = (cls) => document.querySelector(`#host-live-in .hx-chart polyline.${cls}`).getAttribute('points').trim().split(/\s+/);
    return { fps: line('fps'), mbps: line('mbps'), legend: [...document.querySelectorAll('.hx-chart-legend span')].map((e) => e.textContent) };
  });
  assert.ok(chart.fps.length >= 59 && chart.fps.length <= 61, String(chart.fps.length));
  assert.equal(chart.mbps.length, chart.fps.length);
  assert.deepEqual(chart.legend, ['Último minuto', '60,0 fps en el último segundo', '9,6 Mb/s en el último segundo']);
  await keepScreenshot(page, 'host-live-es');
  await detailButton.click();
  assert.equal(await detail.isVisible(), false);
  assert.deepEqual(await posted(), ['win:session']);
  await harness.event('host', status());
  await until(page, () => document.getElementById('host-tag').textContent === 'Listo');
  await harness.event('host', status());
  await harness.event('host', status({ session: sessionOf({ phase: 'launching', since: 0 }) }));
  await until(page, () => document.getElementById('host-tag').textContent === 'Preparando');
  assert.deepEqual(await posted(), ['win:session', 'win:restore', 'win:session']);
  // The system's reason in the page's language; the program's own detail stays in its log.
  await harness.event('host', status({ error: { key: 'host.error.bind', detail: 'Address already in use', why: { key: 'sys.EADDRINUSE', values: {} } } }));
  await until(page, () => document.getElementById('host-tag').textContent === 'No contesta');
  assert.equal(await page.locator('#host-tag').getAttribute('title'),
    'No se pudieron abrir los puertos del host (¿otro host de streaming en marcha?). · la dirección ya está en uso');
  assert.deepEqual(await posted(), ['win:session', 'win:restore', 'win:session', 'win:restore']);
  await harness.event('host', status());
  await context.close();
});

test('a launch that could not start is said where the state is shown until the next session', async () => {
  const { context, page, errors } = await openPage();
  const failed = () => page.evaluate(() => {
    const c = document.querySelector('#host-live-in .hx-launch-failed');
    return c ? [...c.querySelectorAll('span')].map((e) => e.textContent) : null;
  });
  // The reason the host gives by key and parts is said in the page's language; the log's words
  // (its detail) are not shown.
  const detail = "launch 'Navegador': «firefox» no es ningún programa del PATH";
  const why = { key: 'host.launch.why.notOnPath', values: { title: 'Navegador', path: 'firefox' } };
  await harness.event('host', status({ error: { key: 'host.apps.error.spawn', detail, why } }));
  await until(page, () => document.getElementById('host-tag').textContent === 'No arrancó');
  const said = '«Navegador» no arrancó: no hay ningún programa firefox en el PATH de este PC.';
  assert.equal(await page.locator('#host-tag').getAttribute('title'), `No se pudo arrancar la aplicación. · ${said}`);
  assert.deepEqual(await failed(), ['Última aplicación', 'No se pudo arrancar la aplicación.', said]);
  assert.ok(await page.locator('#host-live-in .hx-launch-failed').isVisible());
  await keepScreenshot(page, 'host-launch-failed');
  await page.evaluate(() => window.I18N.setLang('en'));
  await until(page, () => document.getElementById('host-tag').textContent === 'Did not start');
  assert.deepEqual(await failed(), ['Last application', 'The application could not be started.',
    '“Navegador” did not start: no program called firefox is on this PC’s PATH.']);
  await page.evaluate(() => window.I18N.setLang('es'));
  // The next session clears it; a host that does not answer is still said as before.
  await harness.event('host', status({ session: sessionOf({ phase: 'launching', since: 0 }) }));
  await until(page, () => document.getElementById('host-tag').textContent === 'Preparando');
  await harness.event('host', status());
  await until(page, () => document.getElementById('host-tag').textContent === 'Listo');
  assert.equal(await failed(), null);
  await harness.event('host', status({ on: false, error: { key: 'host.error.bind', detail: 'dirección en uso' } }));
  await until(page, () => document.getElementById('host-tag').textContent === 'No contesta');
  assert.equal(await failed(), null);
  await harness.event('host', status());
  assert.deepEqual(errors, []);
  await context.close();
});

test('knocks while on settings switch screen, call foreground and flash once per new device; each is decided on its own row; their words stay text', async () => {
  const now = new Date('2026-06-01T10:00:00Z');
  const { context, page, requests } = await openPage({ clock: now, screen: 'Control+5' });
  await page.evaluate(() => {
    window.__flashes = 0;
    document.getElementById('host-call').addEventListener('animationstart', (e) => { if (e.animationName === 'hx-flash') window.__flashes++; });
  });
  const foreground = () => requests.filter((u) => u.includes('/__activate')).length;
  // The knock comes over the event stream: no clock runs. The page asks for what waits only when
  // its stream opens and when the host screen is entered, never on a timer.
  const asked = () => requests.filter((u) => u.includes('/__host/pending')).length;
  const rows = () => page.evaluate(() => [...document.querySelectorAll('#host-call .hx-call-item')].map((item) => ({
    attempt: item.dataset.attempt,
    code: item.querySelector('.hx-code').textContent,
    who: item.querySelector('p.who').textContent,
    bold: [...item.querySelectorAll('p.who b')].map((b) => b.textContent),
    when: item.querySelector('p.when').textContent,
  })));
  const since = Math.floor(now.getTime() / 1000);
  await harness.send(`knock ${JSON.stringify({ id: 'k1', name: evil, code: '482913', from: '127.0.0.40', since, attempt: 501 })}`);
  await until(page, () => !document.getElementById('host-call').hidden && window.__flashes === 1);
  assert.equal(await page.evaluate(() => document.querySelector('.screen.on').dataset.page), 'host');
  await page.evaluate(() => document.qvTransport.call('config'));
  assert.equal(foreground(), 1);
  assert.equal(await page.locator('#host-call-rot').textContent(), 'Alguien llama a sobremesa');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#host-call img').length), 0);
  const time = new Date(since * 1000).toLocaleTimeString('es-ES', { hour12: false });
  assert.deepEqual(await rows(), [{
    attempt: '501', code: '482913', bold: [evil], when: `Llamó a las ${time}.`,
    who: `${evil} pide entrar desde 127.0.0.40. Si ese aparato enseña este mismo número, acéptalo; si no, recházalo.`,
  }]);
  // The same device told again: no new flash, no new call.
  await page.keyboard.press('Control+5');
  const askedBefore = asked();
  const again = { waiting: true, requests: [{ attempt: 501, id: 'k1', name: evil, code: '482913', from: '127.0.0.40', since, claims: '' }] };
  await harness.event('pending', again);
  await harness.event('pending', again);
  await page.clock.runFor(10_000);
  await page.evaluate(() => document.qvTransport.call('config'));
  assert.equal(await page.evaluate(() => window.__flashes), 1);
  assert.equal(foreground(), 1);
  assert.equal(await page.evaluate(() => document.querySelector('.screen.on').dataset.page), 'ajustes');
  assert.equal(asked(), askedBefore);
  // Another device while the first waits, claiming to be a paired one: a second flash, both listed
  // in the order they came.
  await harness.send(`knock ${JSON.stringify({ id: 'k2', name: 'Tablet', code: '', from: '', claims: 'Móvil', attempt: 502 })}`);
  await until(page, () => window.__flashes === 2);
  const both = await rows();
  assert.deepEqual(both.map((r) => [r.attempt, r.code]), [['501', '482913'], ['502', '——————']]);
  assert.match(both[1].who, /^«Tablet» dice que es tu «Móvil», de vuelta tras reinstalar la app, y pide entrar desde \?\./);
  assert.deepEqual(both[1].bold, ['Tablet', 'Móvil']);
  // Rejecting one answers the program with its attempt; its row goes, the other stays.
  const decided = page.waitForRequest((r) => r.url().includes('/__host/decide?'));
  await page.click('#host-call .hx-call-item[data-attempt="502"] button.no');
  const q = new URL((await decided).url()).searchParams;
  assert.deepEqual([q.get('attempt'), q.get('accept')], ['502', '0']);
  assert.deepEqual((await rows()).map((r) => r.attempt), ['501']);
  assert.equal(await page.locator('#host-call').isVisible(), true);
  // The other is let in on its own row; the card goes with the last one.
  const admitted = page.waitForRequest((r) => r.url().includes('/__host/decide?') && r.url().includes('attempt=501'));
  await page.click('#host-call .hx-call-item[data-attempt="501"] button.yes');
  assert.equal(new URL((await admitted).url()).searchParams.get('accept'), '1');
  assert.equal(await page.locator('#host-call').isVisible(), false);
  // In English, the same rows.
  await harness.send(`knock ${JSON.stringify({ id: 'k3', name: 'TV', code: '111111', from: '127.0.0.41', since, attempt: 503 })}`);
  await until(page, () => !document.getElementById('host-call').hidden);
  await page.evaluate(() => window.I18N.setLang('en'));
  await until(page, () => document.getElementById('host-call-rot').textContent === 'Someone is calling sobremesa');
  const english = await rows();
  assert.equal(english[0].who, 'TV is asking to get in from 127.0.0.41. If that device shows this same number, accept it; if not, reject it.');
  assert.equal(english[0].when, `Asked at ${new Date(since * 1000).toLocaleTimeString('en-US', { hour12: false })}.`);
  await page.evaluate(() => window.I18N.setLang('es'));
  await harness.send('unknock k3');
  await until(page, () => document.getElementById('host-call').hidden);
  await page.clock.runFor(2000);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(requests.filter((u) => /\/x(\?|$)/.test(u)).length, 0);
  await context.close();
});

test('PIN pairing and new applications check their input before calling the program', async () => {
  const { context, page, requests } = await openPage();
  const since = Math.floor(Date.now() / 1000);
  const item = (n) => `#host-pin-list .hx-pin-item[data-attempt="${n}"]`;
  await harness.event('host', status({ pairing: [{ id: 'c9', device: evil, attempt: 41, from: '127.0.0.66', since }] }));
  await until(page, () => !document.getElementById('host-pin-box').hidden);
  assert.equal(await page.locator(`${item(41)} .who`).textContent(), `«${evil}» quiere emparejarse`);
  // The box says where the waiting client asks from and when; the one attempt is picked.
  assert.match(await page.locator(`${item(41)} .from`).textContent(), /^Desde 127\.0\.0\.66, a las \d{1,2}:\d{2}:\d{2}\. /);
  assert.equal(await page.locator(`${item(41)} input`).isChecked(), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'host-pin');
  // Letters never reach the field.
  await page.keyboard.type('12a4');
  assert.equal(await page.inputValue('#host-pin'), '124');
  await page.click('#host-pin-go');
  assert.equal(await page.locator('#host-pin-msg').textContent(), 'Son 4 cifras.');
  assert.equal(requests.filter((u) => u.includes('/__host/pin')).length, 0);
  // Four digits go to the program for the attempt picked; nobody waits for this PIN at the bench.
  const sent = page.waitForRequest((r) => r.url().includes('/__host/pin?'));
  await page.fill('#host-pin', '1234');
  await page.press('#host-pin', 'Enter');
  let q = new URL((await sent).url()).searchParams;
  assert.deepEqual([q.get('code'), q.get('attempt')], ['1234', '41']);
  await until(page, () => document.getElementById('host-pin-msg').textContent === 'Ya no hay ningún emparejado pendiente.');

  // A second attempt waits beside the first: both listed, the PIN still goes to the one picked.
  await page.fill('#host-pin', '12');
  await harness.event('host', status({ pairing: [{ id: 'c9', device: evil, attempt: 41, from: '127.0.0.66', since },
    { id: 'c9', device: 'Salón', attempt: 42, from: '127.0.0.30', since, claims: 'Pixel de Ana' }] }));
  await until(page, (sel) => document.querySelector(sel) !== null, item(42));
  assert.match(await page.locator(`${item(42)} .from`).textContent(), /^Desde 127\.0\.0\.30,/);
  assert.equal(await page.locator(`${item(42)} .claims`).textContent(),
    'Dice que es tu «Pixel de Ana», de vuelta tras reinstalar la app: nada lo prueba. Si lo emparejas, empieza sin confianza y luego eliges si sustituye a ese aparato.');
  assert.equal(await page.locator(`${item(41)} input`).isChecked(), true);
  assert.equal(await page.inputValue('#host-pin'), '12');
  // The person picks the second: the digits typed for the first go.
  await page.click(item(42));
  assert.equal(await page.inputValue('#host-pin'), '');
  const toSecond = page.waitForRequest((r) => r.url().includes('/__host/pin?'));
  await page.fill('#host-pin', '5678');
  await page.click('#host-pin-go');
  q = new URL((await toSecond).url()).searchParams;
  assert.deepEqual([q.get('code'), q.get('attempt')], ['5678', '42']);
  // The picked attempt ends while digits are typed for it: they go, nothing is sent elsewhere, and
  // the box says another one waits; it leaves the list struck through.
  await page.fill('#host-pin', '12');
  await harness.event('host', status({ pairing: [{ id: 'c9', device: evil, attempt: 41, from: '127.0.0.66', since }] }));
  await until(page, () => document.getElementById('host-pin-msg').textContent
    === 'Ahora espera otro cliente: mira su nombre y su dirección antes de escribir el PIN.');
  assert.equal(await page.inputValue('#host-pin'), '');
  assert.equal(await page.locator(`${item(42)}.gone`).count(), 1);
  // The waiting client can be refused from the box, by the attempt picked; at the bench nobody
  // waits any more.
  await until(page, (sel) => document.querySelector(sel).checked, `${item(41)} input`);
  const refusal = page.waitForRequest((r) => r.url().includes('/__host/pin/refuse'));
  await page.click('#host-pin-no');
  q = new URL((await refusal).url()).searchParams;
  assert.equal(q.get('attempt'), '41');
  await until(page, () => document.getElementById('host-pin-msg').textContent === 'Ya no hay ningún emparejado pendiente.');
  // A PIN that did not match is said, in both languages, and the box stays to say it.
  await harness.event('host', status({ pairing: null, pairing_end: { attempt: 41, device: 'Salón', from: '127.0.0.66', paired: false, at: since } }));
  await until(page, () => document.getElementById('host-pin-msg').textContent
    === '«Salón»: el PIN no coincidía. Pide al cliente que lo intente otra vez.');
  assert.equal(await page.locator('#host-pin-box').isVisible(), true);
  await page.evaluate(() => window.I18N.setLang('en'));
  await until(page, () => document.getElementById('host-pin-msg').textContent
    === '“Salón”: the PIN did not match. Ask the client to try again.');
  await page.evaluate(() => window.I18N.setLang('es'));

  // The set-up sheet: an empty title is refused on the page, a real entry is saved and listed.
  await page.click('#hx-setup-row');
  await until(page, () => document.querySelectorAll('#hx-apps .hx-app').length === 2);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'hx-name');
  await page.fill('#hx-app-title', '   ');
  await page.click('#hx-app-add');
  assert.equal(await page.locator('#hx-app-title-err').textContent(), 'Ponle un nombre.');
  assert.equal(requests.filter((u) => u.includes('/__host/apps/save')).length, 0);
  await page.fill('#hx-app-title', 'Steam');
  await page.fill('#hx-app-target', '/usr/bin/true');
  await page.click('#hx-app-add');
  await until(page, () => document.getElementById('hx-app-title-err').textContent === 'Ya hay una aplicación con ese nombre.');
  // A program this PC cannot run is refused with the reason, beside its field.
  await page.fill('#hx-app-title', 'Navegador');
  await page.fill('#hx-app-target', 'firefox-not-installed-here');
  await page.click('#hx-app-add');
  await until(page, () => document.getElementById('hx-app-target-err').textContent
    === 'No hay ningún programa con ese nombre en este PC: escribe su ruta completa o instálalo.');
  await page.fill('#hx-app-target', '/usr/bin/true');
  await page.fill('#hx-app-title', evil);
  await page.click('#hx-app-add');
  await until(page, () => document.querySelectorAll('#hx-apps .hx-app').length === 3);
  assert.equal(await page.locator('#hx-app-title').inputValue(), '');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#hx-apps .hx-aname')].map((e) => e.textContent)), ['Desktop', 'Steam', evil]);
  assert.equal(await page.locator('#hx-setup-row .hx-rs').textContent(), 'sobremesa · 3 aplicaciones');
  // Removing it and Steam leaves the desktop alone, counted as one; then Escape closes the sheet
  // with the focus back on its row.
  await page.click('#hx-apps .hx-app:last-child .hx-x');
  await until(page, () => document.querySelectorAll('#hx-apps .hx-app').length === 2);
  await page.click('#hx-apps .hx-app:last-child .hx-x');
  await until(page, () => document.querySelectorAll('#hx-apps .hx-app').length === 1);
  await until(page, () => document.querySelector('#hx-setup-row .hx-rs').textContent === 'sobremesa · 1 aplicación');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#hx-setup').isVisible(), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'hx-setup-row');
  assert.equal(await page.evaluate(() => document.querySelectorAll('[data-page="host"] img').length), 0);
  await context.close();
});

test('switches that cannot work on this PC say why beside them and what would make them work', async () => {
  await harness.send(`answer limits ${JSON.stringify({ noVirtualOutput: true, noHdr: true, remoteNeverResolves: 'encuentro.larkspool.invalid:7590', padUnwritable: '/dev/uinput' })}`);
  const { context, page, errors } = await openPage();
  const why = (key) => page.evaluate((k) => document.querySelector(`#hostx .hx-row[data-key="${k}"] .hx-why`).textContent, key);
  await until(page, () => document.querySelector('#hostx .hx-row[data-key="host_remote"] .hx-why').textContent !== '');
  assert.equal(await why('host_virtual_display'), 'No funciona en este PC: el servidor X no tiene ninguna salida libre para una pantalla virtual. La da el controlador dummy de Xorg o un conector sin usar de la tarjeta gráfica.');
  assert.equal(await why('host_hdr'), 'No funciona en este PC: el escritorio X no saca imagen HDR, así que se envía en SDR. Haría falta un escritorio que la saque, que X no tiene.');
  assert.equal(await why('host_remote'), 'No funciona así: encuentro.larkspool.invalid:7590 es un nombre que nunca se resuelve, así que no se intenta. Pon en marcha larkspool-rendezvous donde llegue la app del móvil y arranca el programa con LARKSPOOL_RENDEZVOUS=host:puerto.');
  assert.equal(await why('host_input_gamepad'), 'No funciona en este PC: no se puede escribir en /dev/uinput, donde nace el mando virtual. Lo arreglan, una vez, las órdenes de preparación de la pantalla de inicio.');
  assert.equal(await why('host_input_mouse'), '');
  // The note sits under the switch's own name, inside its row.
  const row = await page.locator('#hostx .hx-row[data-key="host_hdr"]').boundingBox();
  const note = await page.locator('#hostx .hx-row[data-key="host_hdr"] .hx-why').boundingBox();
  assert.ok(note.y > row.y && note.y + note.height <= row.y + row.height + 1, JSON.stringify([row, note]));
  await keepScreenshot(page, 'host-switch-limits');
  await page.evaluate(() => window.I18N.setLang('en'));
  await until(page, () => document.querySelector('#hostx .hx-row[data-key="host_hdr"] .hx-why').textContent.startsWith('Does not work on this PC'));
  assert.ok((await why('host_remote')).includes('encuentro.larkspool.invalid:7590 is a name that never resolves'));
  await page.evaluate(() => window.I18N.setLang('es'));
  // Once they can work, the screen shown again says nothing.
  await harness.send('answer limits {}');
  await page.keyboard.press('Control+1');
  await page.keyboard.press('Control+3');
  await until(page, () => [...document.querySelectorAll('#hostx .hx-why')].every((e) => e.textContent === ''));
  assert.deepEqual(errors, []);
  await context.close();
});

test('paired devices: names as text, trust and last seen, trust toggled through the program', async () => {
  const { context, page, requests } = await openPage();
  await until(page, () => document.querySelectorAll('.hx-client').length === 2);
  const rows = () => page.evaluate(() => [...document.querySelectorAll('.hx-client')].map((r) => [
    r.querySelector('.hx-cname').textContent, r.querySelector('.hx-rs').textContent, r.querySelector('.btn').textContent]));
  assert.deepEqual(await rows(), [
    ['Pixel de Ana', 'de confianza · visto hoy', 'De confianza'],
    [evil, 'visto hace 3 d', 'Confiar'],
  ]);
  assert.equal(await page.evaluate(() => document.querySelectorAll('.hx-clients img').length), 0);
  await page.click('.hx-client:nth-child(2) .btn:not(.btn-danger)');
  await until(page, () => document.querySelector('.hx-client:nth-child(2) .hx-rs').textContent.startsWith('de confianza'));
  const trust = new URL(requests.find((u) => u.includes('/__host/trust?'))).searchParams;
  assert.deepEqual([trust.get('id'), trust.get('on')], ['bbb', '1']);
  await page.click('.hx-client:nth-child(2) .btn:not(.btn-danger)');
  await until(page, () => document.querySelector('.hx-client:nth-child(2) .btn').textContent === 'Confiar');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await context.close();
});

test('the address the PC is seen under from outside stands beside its own, as text, and goes when unknown', async () => {
  const { context, page, errors } = await openPage();
  const meta = () => page.evaluate(() => document.getElementById('host-meta').textContent);
  await harness.event('host', status({ public: '127.0.0.9' }));
  await until(page, () => document.getElementById('host-meta').textContent.includes('127.0.0.9'));
  assert.equal(await meta(), '127.0.0.20 · Host Larkspool · desde la calle 127.0.0.9');
  await harness.event('host', status({ public: '<b>2001:db8::1</b>' }));
  await until(page, () => document.getElementById('host-meta').textContent.includes('2001:db8::1'));
  assert.equal(await page.locator('#host-meta b').count(), 0);
  assert.equal(await page.locator('#host-meta .hx-public').textContent(), '<b>2001:db8::1</b>');
  await harness.event('host', status({ public: '' }));
  await until(page, () => !document.getElementById('host-meta').textContent.includes('calle'));
  assert.equal(await meta(), '127.0.0.20 · Host Larkspool');
  await harness.event('host', status({ on: false, public: '127.0.0.9' }));
  await until(page, () => document.getElementById('host-tag').textContent === 'Apagado');
  assert.equal(await meta(), 'Apagado · nadie puede entrar');
  assert.deepEqual(errors, []);
  await harness.event('host', status());
  await context.close();
});

test('both languages: no raw key or "undefined" on the host screen; a screenshot of each', async () => {
  for (const locale of ['es-ES', 'en-US']) {
    const { context, page, errors } = await openPage({ locale });
    // A session whose PC had no place for a virtual display: the page says why the picture is scaled.
    await harness.event('host', status({ public: '127.0.0.9', session: sessionOf({ since: Math.floor(Date.now() / 1000) - 300, host_audio: 'no_device', display_note: 'host.live.why.noFreeXOutput' }, { bytes: 300 * 2500000 }) }));
    await until(page, () => document.getElementById('hx-live-state') !== null && document.querySelectorAll('.hx-client').length === 2);
    assert.equal(await page.locator('#host-live-in .hx-cell').nth(1).locator('.hx-cw').textContent(), locale === 'es-ES'
      ? 'No hay salida libre para una pantalla virtual en este servidor X: la imagen va escalada'
      : 'There is no free output for a virtual display on this X server: the picture is scaled');
    await page.click('.hx-sect[data-sect="codificador"] .hx-sh');
    const problems = rawTextProblems(await shownTexts(page, 'host'));
    assert.deepEqual(problems, [], locale);
    assert.equal(await page.locator('[data-page="host"] h1').textContent(), locale === 'es-ES' ? 'Este PC' : 'This PC');
    await keepScreenshot(page, `host-${locale.slice(0, 2)}`);
    // A session on a Wayland desktop: its panel says the picture and the control reach only XWayland.
    await harness.event('host', status({ public: '127.0.0.9', session: sessionOf({ since: Math.floor(Date.now() / 1000) - 300, display_note: 'host.live.why.waylandSession' }, { bytes: 300 * 2500000 }) }));
    const wayland = locale === 'es-ES'
      ? 'Sesión Wayland: la imagen y el control llegan solo a XWayland; al entrar, elige «GNOME on Xorg»'
      : 'Wayland session: the picture and the control reach only XWayland; at login, choose “GNOME on Xorg”';
    await until(page, (text) => document.querySelectorAll('#host-live-in .hx-cell')[1]?.querySelector('.hx-cw')?.textContent === text, wayland);
    assert.deepEqual(errors, []);
    await harness.event('host', status());
    await context.close();
  }
});
