// The home screen's vibration card against the bench: the triggers driving the motors with one
// call in flight, the modes and what the page publishes for the phone, the phone's own choices,
// the levels shown in the drawing, and the probe and pattern failures.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium, until, eventually, screenBench, padFrame as frame } from './page_bench.mjs';

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { if (browser) await browser.close(); });

// An attached controller whose haptic output the probe found.
async function attached(t) {
  const b = await screenBench(browser, t, { clock: true });
  b.uistate = [];
  b.page.on('request', (r) => {
    const url = new URL(r.url());
    if (url.pathname === '/uistate') b.uistate.push(decodeURIComponent(url.searchParams.get('s')));
  });
  await b.harness.send('answer haptic true');
  await b.send('status', { text: '', online: true });
  await until(b.page, () => !document.getElementById('vib').classList.contains('off'));
  await eventually(() => b.uistate.length === 1);   // availability is published once
  b.rumbles = () => b.harness.lines.filter((l) => l.startsWith('call rumble ')).map((l) => l.slice(12));
  // Sends a frame; when a rumble call is expected, waits until the harness took it and the
  // page's call has ended.
  b.triggers = async (lt, rt, expect) => {
    const seen = expect && b.harness.next((l) => l === 'call rumble ' + expect);
    await b.send('pad', frame({ lt, rt }));
    if (seen) await seen;
    await until(b.page, () => document.getElementById('vib').getAttribute('aria-busy') !== 'true');
  };
  return b;
}

test('in trig mode a change of one level sends nothing, of two sends; a release sends zeros at once, also within 50 ms and behind a call in flight', async (t) => {
  const { page, send, triggers, rumbles, uistate } = await attached(t);
  await page.click('#vib-mode [data-mode="trig"]');
  await eventually(() => uistate.some((s) => s.includes(';vibration.mode=trig')));
  assert.equal(uistate.at(-1), 'vibration.motor=lm;vibration.mode=trig;vibration.available=1;vibration.via=windows');
  assert.equal(await page.textContent('#vib-msg'), 'LT y RT vibran su propio gatillo según la presión.');

  await triggers(0.5, 0, '50 0 0 0');
  await page.clock.runFor(100);
  await triggers(0.51, 0);                       // one level: nothing
  await triggers(0.52, 0, '52 0 0 0');
  await page.clock.runFor(10);
  await triggers(0.6, 0);                        // within 50 ms: held back for the flush
  await triggers(0, 0, '0 0 0 0');               // the release goes at once
  await page.clock.runFor(100);                  // the flush finds nothing newer to send

  // A call held in flight: the release waits behind it and follows as soon as it ends.
  const held = [];
  const rumble = (url) => url.pathname === '/rumble';
  await page.route(rumble, (route) => (held.length ? route.continue() : held.push(route)));
  await page.clock.runFor(100);
  await send('pad', frame({ lt: 0.8 }));
  await eventually(() => held.length === 1);
  await send('pad', frame({ lt: 0 }));
  const after = page.waitForRequest((r) => new URL(r.url()).pathname === '/rumble' && r.url().includes('lt=0&'));
  await held[0].continue();
  await after;
  await eventually(() => rumbles().length === 5);
  assert.deepEqual(rumbles(), ['50 0 0 0', '52 0 0 0', '0 0 0 0', '80 0 0 0', '0 0 0 0']);
});

test('main mode drives the main motors; off sends zeros once and then nothing', async (t) => {
  const { page, triggers, rumbles, uistate } = await attached(t);
  await page.click('#vib-mode [data-mode="main"]');
  await triggers(0.3, 0.7, '0 0 30 70');
  await page.click('#vib-mode [data-mode="off"]');
  await eventually(() => rumbles().length === 2);
  await page.click('#vib-mode [data-mode="off"]');
  await triggers(0.9, 0.9);                      // off: the triggers drive nothing
  assert.deepEqual(rumbles(), ['0 0 30 70', '0 0 0 0']);
  // Each choice of the user is published, also the same one twice.
  await eventually(() => uistate.length === 4);
  assert.deepEqual(uistate.slice(1).map((s) => /mode=(\w+)/.exec(s)[1]), ['main', 'off', 'off']);
  assert.equal(await page.textContent('#vib-msg'), '');
});

test('the phone\'s choices come back as actions and are shown without being published again', async (t) => {
  const { page, send, uistate } = await attached(t);
  const before = uistate.length;
  await send('action', { mode: 'main' });
  await send('action', { motor: 'rt' });
  const marked = () => page.evaluate(() => [
    document.querySelector('#vib-mode .on').dataset.mode, document.querySelector('#vib-sel .on').dataset.motor,
    document.getElementById('vib-msg').textContent,
  ]);
  assert.deepEqual(await marked(), ['main', 'rt', 'LT y RT vibran el motor principal de su lado según la presión.']);
  // The user's next choice is published with the phone's choices in it, and only it.
  await page.click('#vib-sel [data-motor="lm"]');
  await eventually(() => uistate.length === before + 1);
  assert.equal(uistate.at(-1), 'vibration.motor=lm;vibration.mode=main;vibration.available=1;vibration.via=windows');
  // A pattern the phone played is animated on the selected motor.
  await send('action', { pattern: 'fuerte' });
  assert.equal(await page.textContent('#vib-msg'), 'Vibración pedida desde el móvil.');
  assert.equal(await page.getAttribute('#glow-lm', 'opacity'), '1.00');
  await page.clock.runFor(700);
  assert.equal(await page.getAttribute('#glow-lm', 'opacity'), '0.00');
  // A reset clears the stick plots.
  await send('pad', frame({ lx: 0.5, n: 2 }));
  await page.clock.runFor(100);
  assert.equal(await page.textContent('#xy-l'), '+0,50, +0,00');
  await send('action', { reset: true });
  assert.equal(await page.textContent('#xy-l'), '+0,00, +0,00');
  assert.equal(await page.getAttribute('#stk-l .trail', 'points'), '');
  assert.equal(uistate.length, before + 1);
});

test('a haptic event shows the real levels: bar, glow, ripple period and a shake within its reach', async (t) => {
  const { page, send } = await attached(t);
  await send('haptic', { lt: 0, rt: 0, lm: 100, rm: 0 });
  const look = () => page.evaluate(() => {
    const rip = document.getElementById('rip-lm');
    const move = (id) => {
      const m = /translate\(([-\d.]+) ([-\d.]+)\)/.exec(document.getElementById(id).getAttribute('transform') || '');
      return m ? [Number(m[1]), Number(m[2])] : null;
    };
    return {
      bar: document.querySelector('#vib .vbar[data-motor="lm"] i').style.height,
      glow: Number(document.getElementById('glow-lm').getAttribute('opacity')),
      others: ['rm', 'lt', 'rt'].map((m) => Number(document.getElementById('glow-' + m).getAttribute('opacity'))),
      on: rip.classList.contains('on'),
      period: rip.style.getPropertyValue('--rip-period'),
      opacity: rip.style.getPropertyValue('--rip-opacity'),
      shake: move('shake'), lt: move('lt-g'),
      icon: document.getElementById('vib-icon').classList.contains('lit'),
    };
  });
  let widest = 0;
  for (let i = 0; i < 20; i++) {
    await page.clock.runFor(17);
    const seen = await look();
    assert.deepEqual([seen.bar, seen.glow, seen.others, seen.on, seen.period, seen.opacity, seen.icon],
      ['100%', 1, [0, 0, 0], true, '0.4s', '0.8', true]);
    assert.ok(seen.shake && Math.abs(seen.shake[0]) <= 2.4 && Math.abs(seen.shake[1]) <= 2.4, JSON.stringify(seen.shake));
    assert.ok(seen.lt && Math.abs(seen.lt[0]) === 0 && Math.abs(seen.lt[1]) === 0, JSON.stringify(seen.lt));
    widest = Math.max(widest, Math.abs(seen.shake[0]), Math.abs(seen.shake[1]));
  }
  assert.ok(widest > 0, 'the body moved');
  await send('haptic', { lt: 0, rt: 0, lm: 0, rm: 0 });
  await page.clock.runFor(50);
  const still = await look();
  assert.deepEqual([still.glow, still.on, still.shake, still.icon], [0, false, null, false]);
});

test('the probe says why rumble is unavailable and asks again every 5 s; a refused pattern says why', async (t) => {
  const cases = [
    { answer: 'null', why: 'No disponible: sin mando adjunto.' },
    { answer: '"el mando no vibra"', why: 'No disponible: el mando no vibra.' },
    { route: true, why: 'No disponible: el anfitrión no responde.' },
  ];
  for (const c of cases) {
    const { page, harness, send } = await screenBench(browser, t, { clock: true });
    const probes = [];
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/haptics') probes.push(r.url()); });
    if (c.route) await page.route((url) => url.pathname === '/haptics', (route) => route.abort());
    if (c.answer) await harness.send('answer haptic ' + c.answer);
    await send('status', { text: '', online: true });
    await until(page, (why) => document.getElementById('vib-why').textContent === why, c.why);
    assert.equal(await page.getAttribute('#vib', 'aria-disabled'), 'true');
    assert.equal(await page.locator('#vib [data-pattern]:disabled').count(), 4);
    await eventually(() => probes.length === 1);
    await page.clock.runFor(4000);
    assert.equal(probes.length, 1, JSON.stringify(c));
    await page.clock.runFor(1000);
    await eventually(() => probes.length === 2);
  }
  // Available, then the PC's rumble test goes away: the pattern's refusal is shown.
  const { page, harness } = await attached(t);
  assert.equal(await page.textContent('#vib-why'), '');
  const played = harness.next((l) => l === 'call vibrate lm pulso');
  await page.click('#vib [data-pattern="pulso"]');
  await played;
  await until(page, () => !document.querySelector('#vib [data-pattern="pulso"]').disabled);
  await harness.send('answer haptic "sin salida de vibración"');
  await page.click('#vib [data-pattern="fuerte"]');
  await until(page, () => document.getElementById('vib-msg').textContent === 'No se pudo enviar: sin salida de vibración');
});

// The program's reasons for no rumble come with their text key, so the panel says them in the page's
// language, and says them again when the language changes; a failure the system put in its own
// words is shown as it said it.
test('why rumble is unavailable or refused reads in the page\'s language', async (t) => {
  const setLang = (page, code) => page.evaluate((c) => window.I18N.setLang(c), code);
  const notYet = 'Linux aún no presenta el mando como dispositivo de juego (evdev): espera el anuncio del mando. ' +
    'La silueta funciona porque el puente lo lee directamente';
  const probes = [
    { answer: 'null', es: 'No disponible: sin mando adjunto.', en: 'Not available: no gamepad attached.' },
    { answer: '{"why":"notYet"}', es: `No disponible: ${notYet}.`,
      en: 'Not available: Linux does not show the gamepad as a game device (evdev) yet: wait for the gamepad to be ' +
        'announced. The drawing works because the bridge reads the gamepad directly.' },
    { answer: '"el mando no vibra"', es: 'No disponible: el mando no vibra.', en: 'Not available: el mando no vibra.' },
  ];
  for (const c of probes) {
    for (const lang of ['en', 'es']) {
      const { page, harness, send } = await screenBench(browser, t, { locale: lang === 'en' ? 'en-US' : 'es-ES' });
      await setLang(page, lang);
      await harness.send('answer haptic ' + c.answer);
      await send('status', { text: '', online: true });
      await until(page, (why) => document.getElementById('vib-why').textContent === why, c[lang]);
      const other = lang === 'en' ? 'es' : 'en';
      await setLang(page, other);
      await until(page, (why) => document.getElementById('vib-why').textContent === why, c[other]);
    }
  }
  // A pattern on a trigger motor the PC's pad lacks, and the triggers' levels with no pad attached.
  const { page, harness, triggers } = await attached(t);
  await setLang(page, 'en');
  await harness.send('answer haptic {"why":"noTriggerMotors"}');
  await page.click('#vib-sel [data-motor="lt"]');
  await page.click('#vib [data-pattern="fuerte"]');
  const msg = (text) => until(page, (m) => document.getElementById('vib-msg').textContent === m, text);
  await msg('Could not send: this gamepad has no motors in its triggers; only the ones in its grips vibrate');
  await setLang(page, 'es');
  await msg('No se pudo enviar: este mando no tiene motores en los gatillos; solo vibran los de las empuñaduras');
  await harness.send('answer rumble {"why":"noPad"}');
  await page.click('#vib-mode [data-mode="trig"]');
  await triggers(0.5, 0, '50 0 0 0');
  await msg('No se pudo enviar: sin mando adjunto');
  await setLang(page, 'en');
  await msg('Could not send: no gamepad attached');
});
