// The diagnostics screen against the bench: the interval distribution, the stream's stability
// by the wire counter, the latency card, the reaction test, the trigger curve, and both languages
// with a picture of each.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium, until, artefact, visibleTexts, rawKey, screenBench, padFrame as frame } from './page_bench.mjs';

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { if (browser) await browser.close(); });

// An attached controller, the page's clock held still.
async function attached(t, locale) {
  const b = await screenBench(browser, t, { clock: true, locale });
  await b.send('status', { text: '', online: true });
  b.n = 0;
  // A report every `gap` ms of the page's time.
  b.reports = async (count, gap, over = {}) => {
    for (let i = 0; i < count; i++) {
      await b.page.clock.runFor(gap);
      await b.send('pad', frame({ n: ++b.n, ...over }));
    }
  };
  // Many reports at one moment of the page's time, in rounds the event channel can hold.
  b.burst = async (values) => {
    for (let at = 0; at < values.length; at += 50) {
      const part = values.slice(at, at + 50);
      const before = await b.page.evaluate(() => window.__seen.pad || 0);
      b.harness.child.stdin.write(part.map((v) => `event pad ${JSON.stringify(frame(v))}\n`).join(''));
      await until(b.page, (want) => (window.__seen.pad || 0) >= want, before + part.length);
    }
  };
  return b;
}
const read = (page, ids) => page.evaluate((list) => Object.fromEntries(list.map((id) => {
  const el = document.getElementById(id);
  return [id, el.textContent + (el.classList.contains('muted') ? ' (muted)' : '')];
})), ids);

test('the distribution: nine gaps are not enough, ten draw 24 bars; steady 8 ms is one peak; a 500 ms gap lands red in the last bin', async (t) => {
  const { page, reports } = await attached(t);
  await reports(10, 8);
  // Entering the screen paints it; the page's time stands still meanwhile.
  const enter = async () => {
    await page.keyboard.press('Control+1');
    await page.keyboard.press('Control+2');
  };
  await enter();
  const look = () => page.evaluate(() => ({
    none: !document.getElementById('histnone').hidden,
    heights: [...document.querySelectorAll('#hist i')].map((b) => b.style.height),
    markers: ['50', '95', '99'].filter((m) => !document.getElementById('mk' + m).hidden),
    mk50: document.getElementById('mk50').style.left,
    labels: ['ip50', 'ijit', 'st50', 'st99', 'nrep', 'hax0', 'hax1', 'hax2'].map((id) => document.getElementById(id).textContent),
    last: document.querySelector('#hist i:last-child').style.background,
  }));
  let seen = await look();
  assert.equal(seen.none, true);
  assert.deepEqual(seen.markers, []);
  assert.deepEqual(seen.labels, ['', 'jitter —', '—', '—', '9', '', '', '']);
  assert.ok(seen.heights.every((h) => h === '0px' || h === '0%' || h === '0'), JSON.stringify(seen.heights));

  await reports(1, 8);
  await enter();
  seen = await look();
  const peak = Array(24).fill('0%');
  peak[16] = '100%';
  assert.equal(seen.none, false);
  assert.equal(seen.heights.length, 24);
  assert.deepEqual(seen.heights, peak);
  assert.deepEqual(seen.markers, ['50', '95', '99']);
  assert.equal(seen.mk50, '66.67%');
  assert.deepEqual(seen.labels, ['p50 8,0', 'jitter ±0,0 ms', '8,0 ms', '8,0 ms', '10', '0 ms', '6,0 ms', '12,0 ms']);

  // A hundred steady gaps and one long one: the view stays near 12 ms, the long one piles into
  // the last bin in the bad colour.
  await reports(90, 8);
  await reports(1, 500);
  await enter();
  seen = await look();
  assert.deepEqual(seen.labels.slice(4), ['101', '0 ms', '6,0 ms', '12,0 ms']);
  assert.notEqual(seen.heights[23], '0%');
  assert.equal(seen.last, 'rgba(233, 96, 76, 0.9)');
});

test('stability by the wire counter: a jump adds lost reports, a step back one out of order', async (t) => {
  const { page, send, burst } = await attached(t);
  await page.keyboard.press('Control+2');
  const cases = [
    { n: [10, 14], lost: '—— (muted)', reord: '—— (muted)' },                    // fewer than 3 counted
    { n: [10, 14, 15], lost: '3 · 50,00 % bad', reord: '0 excellent' },
    { n: [10, 11, 9, 10], lost: '0 excellent', reord: '1 fair' },
    { n: [...Array(1001).keys()].filter((i) => i !== 500), lost: '1 · 0,10 % fair', reord: '0 excellent' },
  ];
  for (const c of cases) {
    // Each case is a session of its own: the counts follow the controller session.
    await send('status', { text: 'Mando disponible.', online: true });
    await send('status', { text: '', online: true });
    await burst(c.n.map((n) => ({ n })));
    await page.clock.runFor(1000);
    const tiles = await page.evaluate(() => ['stb-lost', 'stb-reord'].map((id) => {
      const el = document.getElementById(id);
      return [el.textContent, ['excellent', 'fair', 'bad', 'muted'].filter((k) => el.classList.contains(k)).join(' ')].join(' ')
        .replace(/ muted$/, ' (muted)');
    }));
    assert.deepEqual(tiles, [c.lost, c.reord], JSON.stringify(c.n.slice(0, 5)));
  }
});

test('the latency card reads the last estimate while it is fresh and "——" after 10 s', async (t) => {
  const { page, send } = await attached(t);
  await page.keyboard.press('Control+2');
  const ids = ['lat-v', 'lat-p', 'lat-j', 'lat-mx', 'lat-n', 'lat-note', 'react-lat'];
  assert.deepEqual(await read(page, ids), {
    'lat-v': '—— (muted)', 'lat-p': '', 'lat-j': '—— (muted)', 'lat-mx': '—— (muted)', 'lat-n': '—— (muted)',
    'lat-note': 'Sin medidas todavía: el servidor manda sus estampas mientras hay un mando adjunto.',
    'react-lat': 'Sin estimación reciente del viaje: los tiempos se muestran sin descontarlo.',
  });
  await send('latency', { medianUs: 4200, p95Us: 6100, maxUs: 9800, rttMinUs: 5400, samples: 1312, windowMs: 5000 });
  assert.deepEqual(await read(page, ids), {
    'lat-v': '4,2', 'lat-p': 'p95 6,1', 'lat-j': '±1,9 ms', 'lat-mx': '9,8 ms', 'lat-n': '1312',
    'lat-note': 'Estimado con las estampas del servidor, ±2,7 ms (mitad del ida y vuelta mínimo). El tramo mando → servidor no se mide.',
    'react-lat': 'Viaje servidor → PC ≈ 4,2 ms (±2,7) · 1312 muestras',
  });
  await page.evaluate(() => window.I18N.setLang('en'));
  assert.equal((await read(page, ['lat-v']))['lat-v'], '4.2');
  // On another screen the card still ages: every 3 s it looks again.
  await page.keyboard.press('Control+1');
  await page.clock.runFor(9000);
  assert.equal((await read(page, ['lat-v']))['lat-v'], '4.2');
  await page.clock.runFor(3000);
  assert.deepEqual(await read(page, ['lat-v', 'lat-p', 'lat-note']), {
    'lat-v': '—— (muted)', 'lat-p': '', 'lat-note': 'The last estimate is more than 10 s old: waiting for a new one from the server.',
  });
});

test('the reaction test: a false start repeats the round; five rounds give the third fastest as the median, net of a fresh trip only', async (t) => {
  const { page, send } = await attached(t);
  await page.evaluate(() => { Math.random = () => 0.5; });   // every wait 2750 ms
  await page.keyboard.press('Control+2');
  let n = 0;
  const pressA = async () => {
    await send('pad', frame({ n: ++n, pressed: ['a'], buttons: 0x10 }));
    await send('pad', frame({ n: ++n }));
  };
  const area = () => page.evaluate(() => [document.getElementById('react').textContent, document.getElementById('react').className]);
  const run = async (times, latency) => {
    await page.click('#react-start');
    assert.equal(await page.locator('#react-start').isDisabled(), true);
    for (const [i, ms] of times.entries()) {
      assert.deepEqual(await area(), ['Espera…', 'react'], `round ${i + 1}`);
      assert.equal(await page.textContent('#react-rounds'), `ronda ${i + 1} de 5`);
      await page.clock.runFor(2750);
      assert.deepEqual(await area(), ['¡A!', 'react go']);
      if (latency) await send('latency', latency);
      await page.clock.runFor(ms);
      await pressA();
      assert.equal((await area())[0], latency ? `${ms - 20} ms netos (viaje ≈ 20,0 ms descontado, ±2,5)` : `${ms} ms`);
      await page.clock.runFor(900);
    }
  };

  // A false start, then the same round again.
  await page.click('#react-start');
  await page.clock.runFor(1000);
  await pressA();
  assert.deepEqual(await area(), ['Demasiado pronto: espera a que se encienda.', 'react early']);
  await page.clock.runFor(1200);
  assert.deepEqual(await area(), ['Espera…', 'react']);
  assert.equal(await page.textContent('#react-rounds'), 'ronda 1 de 5');
  // Leaving the screen stops it.
  await page.keyboard.press('Control+1');
  await page.keyboard.press('Control+2');
  assert.deepEqual(await area(), ['Pulsa «Empezar» y espera a que se encienda. Entonces, A.', 'react']);
  assert.equal(await page.locator('#react-start').isDisabled(), false);

  // Without an estimate of the trip: raw times.
  await run([300, 200, 500, 250, 400]);
  assert.deepEqual(await area(), ['Hecho. Mediana de cinco: 300 ms', 'react']);
  assert.deepEqual([await page.textContent('#react-med'), await page.textContent('#react-rounds'), await page.textContent('#react-start')],
    ['300 ms', '300 · 200 · 500 · 250 · 400 ms', 'Repetir']);
  // With a fresh one: net times, the trip deducted.
  await run([300, 200, 500, 250, 400], { medianUs: 20000, p95Us: 25000, maxUs: 30000, rttMinUs: 5000, samples: 100, windowMs: 5000 });
  assert.deepEqual(await area(), ['Hecho. Mediana de cinco: 280 ms netos (viaje ≈ 20,0 ms descontado, ±2,5)', 'react']);
  assert.deepEqual([await page.textContent('#react-med'), await page.textContent('#react-rounds')],
    ['280 ms', '280 · 180 · 480 · 230 · 380 ms']);
  // No controller: no test, and the button says why.
  await send('status', { text: 'Mando disponible.', online: true });
  await page.clock.runFor(1000);
  assert.equal(await page.locator('#react-start').isDisabled(), true);
  assert.equal(await page.getAttribute('#react-start', 'title'), 'Hace falta un mando adjunto, y que no haya una prueba en curso');
});

test('the trigger curve keeps onset, bottom and the pressure a trigger rests at', async (t) => {
  const { page, reports } = await attached(t);
  await page.keyboard.press('Control+2');
  for (const lt of [0, 0.05, 0.3, 0.9, 0.6, 0.01, 0.01]) await reports(1, 10, { lt });
  await page.clock.runFor(1000);
  const ids = ['cv-lnow', 'cv-la', 'cv-lm', 'cv-lr', 'cv-rnow', 'cv-ra', 'cv-rm', 'cv-rr'];
  assert.deepEqual(await read(page, ids), {
    'cv-lnow': '1 %', 'cv-la': '1,0 %', 'cv-lm': '90,0 %', 'cv-lr': '1,0 %',
    'cv-rnow': '0 %', 'cv-ra': '—— (muted)', 'cv-rm': '—— (muted)', 'cv-rr': '—— (muted)',
  });
  assert.deepEqual(await page.evaluate(() => [document.getElementById('cv-lmax').style.left, document.getElementById('cv-lmax').hidden,
    document.getElementById('cv-ract').hidden]), ['90%', false, true]);
  // A full release rests at 0.
  await reports(1, 10, { lt: 0 });
  await page.clock.runFor(1000);
  assert.equal((await read(page, ['cv-lr']))['cv-lr'], '0,0 %');
  await page.click('#cv-reset');
  assert.deepEqual(await read(page, ['cv-la', 'cv-lm', 'cv-lr']), { 'cv-la': '—— (muted)', 'cv-lm': '—— (muted)', 'cv-lr': '—— (muted)' });
});

test('both languages: no raw text key and no "undefined" on the diagnostics screen; names are text; a picture of each', async (t) => {
  const { page, send, reports, errors } = await attached(t);
  const evil = '<img src=x onerror="window.__pwned=1">';
  await send('info', { addr: '127.0.0.40:7575', usbipPort: 3240 });
  await send('meta', { name: 'Xbox Wireless Controller', meta: 'Microsoft · 045e:0b12', server: evil });
  await page.keyboard.press('Control+2');
  for (let i = 0; i < 40; i++) await reports(1, i % 9 ? 8 : 15, { lt: Math.min(1, i / 30), n: 2 * i + (i === 20 ? 1 : 0) });
  await send('latency', { medianUs: 4200, p95Us: 6100, maxUs: 9800, rttMinUs: 5400, samples: 312, windowMs: 5000 });
  await page.clock.runFor(1000);
  for (const lang of ['es', 'en']) {
    if (lang === 'en') await page.evaluate(() => window.I18N.setLang('en'));
    const texts = [...await visibleTexts(page, '.screen[data-page="diag"]'), ...await visibleTexts(page, '.titlebar')];
    assert.deepEqual(texts.filter((s) => rawKey.test(s)), [], lang);
    assert.ok(texts.includes(lang === 'es' ? 'Diagnóstico' : 'Diagnostics'), lang);
    await page.screenshot({ path: artefact(`diag-${lang}.png`) });
  }
  assert.deepEqual(await page.evaluate(() => [document.querySelectorAll('img').length, window.__pwned,
    document.querySelector('.conncard [data-bind="srv-name"]').textContent]), [0, undefined, evil]);
  assert.deepEqual(errors, []);
});
