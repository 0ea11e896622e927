// The sound screen in Chromium against the bench: the speaker layout from the output's channels,
// the painted distribution, the tools and their stage requests, the fixed and spinning point,
// the volume's debounced gain, and both languages without a raw key.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Harness, dataRoot, removeRoot, launchChromium, ipcScript, asWindowPage, until, eventually } from './page_bench.mjs';
import { shownTexts, rawTextProblems, keepScreenshot } from './screen_checks.mjs';

let root, harness, browser, song;

// One second of a quiet 440 Hz tone, mono 16-bit 48 kHz.
function writeSong(file) {
  const n = 48000, data = Buffer.alloc(n * 2);
  for (let i = 0; i < n; i++) data.writeInt16LE(Math.round(3000 * Math.sin(2 * Math.PI * 440 * i / 48000)), i * 2);
  const head = Buffer.alloc(44);
  head.write('RIFF', 0); head.writeUInt32LE(36 + data.length, 4); head.write('WAVE', 8); head.write('fmt ', 12);
  head.writeUInt32LE(16, 16); head.writeUInt16LE(1, 20); head.writeUInt16LE(1, 22); head.writeUInt32LE(48000, 24);
  head.writeUInt32LE(96000, 28); head.writeUInt16LE(2, 32); head.writeUInt16LE(16, 34); head.write('data', 36); head.writeUInt32LE(data.length, 40);
  writeFileSync(file, Buffer.concat([head, data]));
}

before(async () => {
  root = dataRoot();
  song = join(root, 'Canción de prueba.wav');
  writeSong(song);
  harness = await new Harness(root).start();
  await harness.send('answer channels 2');
  await harness.send(`answer tags ${JSON.stringify({ title: '', artist: '  Los Bancos  ' })}`);
  browser = await launchChromium();
});

after(async () => {
  if (browser) await browser.close();
  if (harness) await harness.stop();
  if (root) removeRoot(root);
});

async function openSound({ locale = 'es-ES', clock, channels = 2 } = {}) {
  await harness.send(`answer channels ${channels}`);
  const context = await browser.newContext({ locale, viewport: { width: 1500, height: 800 } });
  await asWindowPage(context);
  await context.addInitScript(ipcScript);
  const page = await context.newPage();
  const errors = [];
  const stage = [];
  page.on('pageerror', (e) => errors.push(e));
  page.on('request', (r) => {
    if (r.url().includes('/__host/stage?')) stage.push(Object.fromEntries([...new URL(r.url()).searchParams].filter(([k]) => k !== harness.token)));
  });
  if (clock) {
    // Installed a minute early: the clock runs until the pause, and a slow machine must not pass it.
    await page.clock.install({ time: new Date(new Date(clock).getTime() - 60_000) });
    await page.clock.pauseAt(clock);
  }
  await page.goto(`${harness.base}/`);
  const speakers = page.waitForResponse((r) => r.url().includes('/__host/speakers'));
  await page.keyboard.press('Control+4');
  await speakers;
  await until(page, (n) => document.querySelectorAll('#sx-altavoces .sx-alt').length === n, channels >= 8 ? 8 : channels >= 6 ? 6 : 2);
  return { context, page, errors, stage };
}

const ops = (stage, op) => stage.filter((s) => s.op === op);
// Run in the page: whether the front pair shows `want` ("FL FR").
const frontLevels = (want) => ['FL', 'FR'].map((c) => document.querySelector(`#sx-altavoces [data-code="${c}"]`).dataset.nivel).join(' ') === want;

async function pointAt(page, fx, fy) {
  const r = await page.locator('#sx-lienzo').boundingBox();
  await page.mouse.move(r.x + fx * r.width, r.y + fy * r.height);
}

test('the layout comes from the channels: 2.0, 5.1 and 7.1 with their channel indexes', async () => {
  const cases = [
    { channels: 2, layout: '2.0', speakers: { FL: '0', FR: '1' } },
    { channels: 6, layout: '5.1', speakers: { C: '2', FL: '0', FR: '1', SL: '4', SR: '5', SW: '3' } },
    { channels: 8, layout: '7.1', speakers: { C: '2', FL: '0', FR: '1', SL: '6', SR: '7', RL: '4', RR: '5', SW: '3' } },
  ];
  for (const c of cases) {
    const { context, page, errors } = await openSound({ channels: c.channels });
    const seen = await page.evaluate(() => ({
      layout: document.getElementById('sx-layout').textContent,
      count: document.getElementById('sx-chs2').textContent,
      speakers: Object.fromEntries([...document.querySelectorAll('#sx-altavoces .sx-alt')].map((e) => [e.dataset.code, e.dataset.ch])),
      list: [...document.querySelectorAll('#sx-lista .sx-item')].map((e) => e.dataset.code + ' ' + e.querySelector('.sx-ia').textContent),
    }));
    const n = Object.keys(c.speakers).length;
    assert.deepEqual(seen.layout, c.layout);
    assert.equal(seen.count, `${n} ACTIVOS`);
    assert.deepEqual(seen.speakers, c.speakers);
    assert.equal(seen.list.length, n);
    if (c.channels === 8) assert.deepEqual(seen.list, ['C 0°', 'FL -30°', 'FR +30°', 'SL -100°', 'SR +100°', 'RL -146°', 'RR +146°', 'SW -75°']);
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test('two channels with the point at x = 25 % paint FL at √0.75 and FR at √0.25; a fixed point sends no move', async () => {
  const { context, page, stage } = await openSound();
  await page.click('#sx-tools [data-tool="move"]');
  await until(page, () => document.getElementById('sx-modo').textContent === 'PANEO LIBRE');
  await pointAt(page, 0.25, 0.5);
  // The levels glide to their targets together; a slow machine paints few frames on the way.
  await until(page, frontLevels, '0.866 0.500');
  const painted = await page.evaluate(() => ({
    ray: document.querySelector('#sx-rayos line[data-code="FL"]').getAttribute('opacity'),
    width: document.querySelector('#sx-rayos line[data-code="FL"]').getAttribute('stroke-width'),
    bars: [...document.querySelectorAll('#sx-lista .sx-bar i')].map((i) => i.style.width),
  }));
  assert.deepEqual(painted, { ray: '0.72', width: '1.43', bars: ['83%', '54%'] });
  const start = ops(stage, 'start');
  assert.deepEqual(start, [{ op: 'start', src: 'sweep', gain: '0.60', point: 'move' }]);
  await eventually(() => ops(stage, 'move').some((m) => m.x === '0.250'));

  // Fixed: the program is told once, the pointer moves nothing, both speakers equal.
  await page.click('#sx-punto [data-punto="fijo"]');
  await until(page, frontLevels, '0.707 0.707');
  assert.deepEqual(ops(stage, 'point'), [{ op: 'point', v: 'fixed' }]);
  const moves = ops(stage, 'move').length;
  for (const fx of [0.1, 0.4, 0.8]) await pointAt(page, fx, 0.3);
  await page.evaluate(() => document.qvTransport.call('config'));
  assert.equal(ops(stage, 'move').length, moves);
  assert.equal(await page.locator('#host-room-msg').textContent(), 'Punto fijo: suena igual desde todos los altavoces.');
  assert.equal(await page.locator('#sx-punto-n').textContent(), 'Suena igual desde todos los altavoces, como si estuviera en tu sitio.');
  // Back to moving: told with the current position, which survived.
  await page.click('#sx-punto [data-punto="movil"]');
  await until(page, frontLevels, '0.866 0.500');
  assert.deepEqual(ops(stage, 'point').map((p) => p.v), ['fixed', 'move']);
  await page.click('#sx-stop');
  await until(page, () => document.getElementById('sx-modo').textContent === 'EN ESPERA');
  assert.equal(ops(stage, 'stop').length, 1);
  await context.close();
});

test('music: pressed twice quickly it pauses; a speaker tapped during it stops it and plays an 1100 ms tone', async () => {
  const { context, page, stage } = await openSound();
  await page.fill('#sx-ruta', song);
  await page.click('#sx-tools [data-tool="music"]');
  await page.click('#sx-tools [data-tool="music"]');
  await until(page, () => document.getElementById('sx-modo').textContent === 'EN PAUSA');
  await until(page, () => document.getElementById('sx-por').textContent === 'By Los Bancos');
  assert.deepEqual(ops(stage, 'start').map((s) => [s.src, s.path]), [['file', song]]);
  assert.deepEqual(ops(stage, 'pause').map((s) => s.v), ['1']);
  const tool = await page.evaluate(() => {
    const t = document.querySelector('#sx-tools [data-tool="music"]');
    return [t.classList.contains('paused'), t.querySelector('.sx-badge').textContent, t.title, document.getElementById('sx-src').textContent];
  });
  assert.deepEqual(tool, [true, 'EN PAUSA', 'Pulsa otra vez para seguir', 'Canción de prueba']);
  // The path is kept for the next time.
  assert.equal(await page.evaluate(() => localStorage.getItem('larkspool_music')), song);
  // Pressed again: it resumes, no new start.
  await page.click('#sx-tools [data-tool="music"]');
  await until(page, () => document.getElementById('sx-modo').textContent === 'MÚSICA');
  assert.deepEqual(ops(stage, 'pause').map((s) => s.v), ['1', '0']);

  const tone = harness.next((l) => l.startsWith('call tone '));
  await page.click('#sx-altavoces [data-code="FR"]');
  assert.equal(await tone, 'call tone  1 1100');
  await eventually(() => ops(stage, 'stop').length === 1);
  assert.equal(ops(stage, 'start').length, 1);
  assert.equal(await page.locator('#sx-activo').textContent(), 'ACTIVO → FR +30°');
  // Back to standby once the tone is over.
  await until(page, () => document.getElementById('sx-modo').textContent === 'EN ESPERA' && document.getElementById('sx-activo').textContent === 'ACTIVO → ---');
  assert.equal(await page.locator('.sx-cover').count(), 0);
  await context.close();
});

test('a music file that cannot be played returns to standby and says so', async () => {
  const { context, page, stage } = await openSound();
  await page.fill('#sx-ruta', join(root, 'no-existe.flac'));
  await page.click('#sx-tools [data-tool="music"]');
  await until(page, () => document.getElementById('host-room-msg').textContent.startsWith('No se pudo abrir ese fichero de música.'));
  assert.equal(await page.locator('#sx-modo').textContent(), 'EN ESPERA');
  assert.equal(await page.locator('.sx-cover').count(), 0);
  assert.equal(ops(stage, 'start').length, 1);
  await context.close();
});

test('spin: the point follows the radar sweep itself', async () => {
  const { context, page, stage } = await openSound();
  await page.click('#sx-tools [data-tool="move"]');
  await until(page, () => document.getElementById('sx-modo').textContent === 'PANEO LIBRE');
  await page.click('#sx-punto [data-punto="gira"]');
  // Where the radar is, the point is: a quarter turn puts it right of the listener, three quarters left.
  for (const [time, x, y] of [[3000, '80%', '53%'], [9000, '20%', '53%'], [0, '50%', '23%']]) {
    await page.evaluate((t) => {
      const a = document.getElementById('sx-radar').getAnimations()[0];
      a.pause();
      a.currentTime = t;
    }, time);
    await until(page, (want) => {
      const o = document.getElementById('sx-orbe').style;
      return o.left === want[0] && o.top === want[1];
    }, [x, y]);
  }
  // The page sends its orders one after another, so the last may still be on its way.
  const sent = (x, y) => ops(stage, 'move').some((m) => m.x === x && m.y === y);
  await eventually(() => sent('0.800', '0.530') && sent('0.200', '0.530'));
  await context.close();
});

test('a volume drag from 60 % to 20 % sends one gain of 0.200 after 60 ms and no restart', async () => {
  const { context, page, stage } = await openSound({ clock: new Date('2026-06-01T10:00:00Z') });
  await page.click('#sx-tools [data-tool="move"]');
  await until(page, () => document.getElementById('sx-modo').textContent === 'PANEO LIBRE');
  const r = await page.locator('#sx-slider').boundingBox();
  const y = r.y + r.height / 2;
  await page.mouse.move(r.x + 0.6 * r.width, y);
  await page.mouse.down();
  // Each step comes within 60 ms of the one before; the wait starts again at the last.
  for (const f of [0.5, 0.4, 0.3, 0.2]) {
    await page.clock.runFor(20);
    await page.mouse.move(r.x + f * r.width, y);
  }
  await page.mouse.up();
  assert.equal(await page.locator('#sx-volv').textContent(), '20 %');
  await page.clock.runFor(59);
  await page.evaluate(() => document.qvTransport.call('config'));
  assert.deepEqual(ops(stage, 'gain'), []);
  await page.clock.runFor(1);
  await eventually(() => ops(stage, 'gain').length > 0);
  assert.deepEqual(ops(stage, 'gain'), [{ op: 'gain', v: '0.200' }]);
  assert.equal(ops(stage, 'start').length, 1);
  await context.close();
});

test('both languages: no raw key or "undefined" on the sound screen; a screenshot of each', async () => {
  for (const locale of ['es-ES', 'en-US']) {
    const { context, page, errors } = await openSound({ locale, channels: 8 });
    await page.fill('#sx-ruta', song);
    await page.click('#sx-tools [data-tool="music"]');
    await until(page, () => document.getElementById('sx-por').textContent !== '');
    await pointAt(page, 0.7, 0.3);
    const problems = rawTextProblems(await shownTexts(page, 'sonido'));
    assert.deepEqual(problems, [], locale);
    await keepScreenshot(page, `sound-${locale.slice(0, 2)}`);
    // Leaving the screen stops the music.
    const stop = page.waitForRequest((r) => r.url().includes('op=stop'));
    await page.keyboard.press('Control+1');
    await stop;
    assert.deepEqual(errors, []);
    await context.close();
  }
});
