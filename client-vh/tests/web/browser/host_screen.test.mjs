// The streaming-host screen in Chromium against the bench: columns by width, focus by geometry,
// rows and the value dialog, the live block, the window messages of a session, a launch that could
// not start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { until, eventually } from './page_bench.mjs';
import { keepScreenshot } from './screen_checks.mjs';
import { harness, useHostBench, openPage, status, sessionOf, columns } from './host_screen_bench.mjs';

useHostBench();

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
