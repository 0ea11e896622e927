// The page's frame in Chromium against the bench: requests stay on the interface's address, the
// fonts load, the shortcuts, the offline chip and the reconnection, the language choice and its
// change, the error beacon, the translator and the transport's calls.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Harness, dataRoot, removeRoot, launchChromium, ipcScript, asWindowPage, until, eventually } from './page_bench.mjs';

let root, harness, browser;

before(async () => {
  root = dataRoot();
  harness = await new Harness(root).start();
  browser = await launchChromium();
});

after(async () => {
  if (browser) await browser.close();
  if (harness) await harness.stop();
  if (root) removeRoot(root);
});

async function openPage({ locale = 'es-ES', init } = {}) {
  const context = await browser.newContext({ locale, viewport: { width: 1500, height: 800 } });
  await asWindowPage(context);
  await context.addInitScript(ipcScript);
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  return { context, page, errors };
}

test('every request stays on the interface address and the seven font faces load', async () => {
  const { context, page, errors } = await openPage();
  const requests = [];
  context.on('request', (r) => requests.push(r.url()));
  await page.goto(`${harness.base}/`);
  await page.waitForFunction(() => document.documentElement.lang === 'es');
  const faces = await page.evaluate(async () => {
    const wanted = [['Space Grotesk', [400, 500, 600, 700]], ['IBM Plex Mono', [400, 500, 600]]];
    const out = [];
    for (const [family, weights] of wanted) {
      for (const w of weights) {
        const loaded = await document.fonts.load(`${w} 16px "${family}"`);
        out.push(loaded.filter((f) => f.status === 'loaded' && f.family.replace(/"/g, '') === family && String(f.weight) === String(w)).length);
      }
    }
    return out;
  });
  assert.deepEqual(faces, [1, 1, 1, 1, 1, 1, 1]);
  // The event stream and the start's calls are under way; the picture came from the server too.
  await page.waitForFunction(() => getComputedStyle(document.body, '::before').backgroundImage.includes('/__bg'));
  const prefix = `${harness.base}/`;
  const outside = requests.filter((u) => !u.startsWith(prefix) && !u.startsWith('data:'));
  assert.deepEqual(outside, []);
  assert.ok(requests.some((u) => u.startsWith(`${prefix}stream`)), 'the event stream opened');
  assert.deepEqual(errors, []);
  await context.close();
});

test('Ctrl+1..5 switch screens; Ctrl+Alt+3 and Ctrl+6 do nothing', async () => {
  const { context, page } = await openPage();
  await page.goto(`${harness.base}/`);
  const shown = () => page.evaluate(() => ({
    screens: [...document.querySelectorAll('.screen.on')].map((e) => e.dataset.page),
    rail: [...document.querySelectorAll('.railbtn.on')].map((e) => e.dataset.p),
  }));
  assert.deepEqual(await shown(), { screens: ['inicio'], rail: ['inicio'] });
  const cases = [
    ['Control+3', 'host'], ['Control+Alt+3', 'host'], ['Control+6', 'host'], ['Control+2', 'diag'],
    ['Control+Alt+5', 'diag'], ['Control+5', 'ajustes'], ['Control+4', 'sonido'], ['Control+1', 'inicio'],
  ];
  for (const [keys, screen] of cases) {
    await page.keyboard.press(keys);
    assert.deepEqual(await shown(), { screens: [screen], rail: [screen] }, keys);
  }
  await context.close();
});

test('a stopped server shows SIN CONEXIÓN and retries every 2 s; a restarted one repaints from stored events', async () => {
  const own = await new Harness(dataRoot()).start();
  const { context, page } = await openPage();
  try {
    await own.event('info', { addr: '10.1.2.3:7575', usbipPort: 3240 });
    await own.event('status', { text: '', online: true });
    // The page's time stands still unless the test moves it.
    await page.clock.install({ time: new Date('2026-06-01T10:00:00Z') });
    await page.clock.pauseAt(new Date('2026-06-01T10:00:01Z'));
    const streams = [];
    page.on('request', (r) => { if (r.url().startsWith(`${own.base}/stream`)) streams.push(r.url()); });
    await page.goto(`${own.base}/`);
    const chipIs = (text) => until(page, (t) => document.getElementById('tstatetxt').textContent === t, text);
    const usbip = () => page.locator('[data-bind="usbip"]').first().textContent();
    await chipIs('CONECTADO');
    assert.equal(await usbip(), '127.0.0.1:3240');
    // Every close of the stream rewrites the chip: count those writes.
    await page.evaluate(() => {
      window.__closes = 0;
      new MutationObserver(() => { window.__closes++; }).observe(document.getElementById('tstatetxt'), { childList: true });
    });

    const { port, token } = own;
    await own.stop();
    await until(page, () => window.__closes >= 1);
    await chipIs('SIN CONEXIÓN');
    // Each failed attempt waits 2 s before the next: nothing before, one more at 2 s.
    for (let round = 1; round <= 3; round++) {
      const before = streams.length;
      await page.clock.runFor(1900);
      assert.equal(streams.length, before, `round ${round}: no attempt before 2 s`);
      const attempt = page.waitForRequest((r) => r.url().startsWith(`${own.base}/stream`));
      await page.clock.runFor(100);
      await attempt;
      await until(page, (n) => window.__closes >= n, round + 1);
      assert.equal(streams.length, before + 1, `round ${round}: one attempt`);
    }
    assert.equal(await page.locator('#tstatetxt').textContent(), 'SIN CONEXIÓN');

    // The same address comes back holding newer events: the page repaints from what it replays.
    await own.start({ port, token });
    await own.event('info', { addr: '10.1.2.3:7575', usbipPort: 3241 });
    await own.event('status', { text: '', online: true });
    await page.clock.runFor(2000);
    await chipIs('CONECTADO');
    assert.equal(await usbip(), '127.0.0.1:3241');
  } finally {
    await context.close();
    await own.stop();
    removeRoot(own.root);
  }
});

test('the first language follows the system, English when it is neither; a stored choice wins', async () => {
  const cases = [
    { locale: 'fr-FR', lang: 'en', chip: 'OFFLINE', home: 'Gamepad' },
    { locale: 'es-419', lang: 'es', chip: 'SIN CONEXIÓN', home: 'Mando' },
    { locale: 'en-GB', lang: 'en', chip: 'OFFLINE', home: 'Gamepad' },
    { locale: 'fr-FR', stored: 'es', lang: 'es', chip: 'SIN CONEXIÓN', home: 'Mando' },
    { locale: 'es-ES', stored: 'en', lang: 'en', chip: 'OFFLINE', home: 'Gamepad' },
    { locale: 'es-ES', stored: 'de', lang: 'es', chip: 'SIN CONEXIÓN', home: 'Mando' },
  ];
  for (const c of cases) {
    const init = c.stored ? (code) => { if (!sessionStorage.getItem('seeded')) { localStorage.setItem('larkspool_lang', code); sessionStorage.setItem('seeded', '1'); } } : undefined;
    const { context, page } = await openPage({ locale: c.locale, init: init && { content: `(${init})(${JSON.stringify(c.stored)})` } });
    await page.goto(`${harness.base}/`);
    const seen = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      api: window.I18N.getLang(),
      home: document.querySelector('.railbtn[data-p="inicio"] span').textContent,
    }));
    assert.deepEqual(seen, { lang: c.lang, api: c.lang, home: c.home }, JSON.stringify(c));
    // The chip shows the offline text until a status arrives (none is published here).
    assert.equal(await page.locator('#tstatetxt').textContent(), c.chip, JSON.stringify(c));
    // The language in force is told to the window at start.
    await until(page, (l) => window.__posted.includes('lang:' + l), c.lang);
    await context.close();
  }
});

test('choosing a language repaints, posts "lang:en" and saves language', async () => {
  const { context, page } = await openPage({ locale: 'es-ES' });
  const saved = (code) => page.waitForResponse((r) => r.url().includes('/config/set?key=language&value=' + code));
  // The start saves the language in force; that write is over before the change.
  const atStart = saved('es');
  await page.goto(`${harness.base}/`);
  await atStart;
  await page.keyboard.press('Control+5');
  await page.click('#lang-trigger');
  assert.equal(await page.locator('#lang-ov').isVisible(), true);
  const cards = await page.evaluate(() => [...document.querySelectorAll('#lang-grid .langcard')].map((c) => ({
    lang: c.dataset.lang, role: c.getAttribute('role'), active: c.classList.contains('is-active'),
    selected: c.getAttribute('aria-selected'), name: c.textContent.replace('✓', ''),
  })));
  assert.deepEqual(cards, [
    { lang: 'es', role: 'option', active: true, selected: 'true', name: 'Español' },
    { lang: 'en', role: 'option', active: false, selected: 'false', name: 'English' },
  ]);
  await page.evaluate(() => { window.__posted.length = 0; });
  const change = saved('en');
  await page.click('#lang-grid .langcard[data-lang="en"]');
  assert.equal((await (await change).json()).ok, true);
  assert.equal(await page.locator('#lang-ov').isVisible(), false);
  await until(page, () => window.__posted.includes('lang:en'));
  const after = await page.evaluate(() => ({
    lang: document.documentElement.lang, stored: localStorage.getItem('larkspool_lang'),
    current: document.getElementById('lang-current').textContent,
    home: document.querySelector('.railbtn[data-p="inicio"] span').textContent,
    chip: document.getElementById('tstatetxt').textContent,
    close: document.getElementById('w-close').title,
    posted: window.__posted.filter((m) => m.startsWith('lang:')),
  }));
  assert.deepEqual(after, { lang: 'en', stored: 'en', current: 'English', home: 'Gamepad', chip: 'OFFLINE', close: 'Close', posted: ['lang:en'] });
  // The settings file has it once the page's call is through.
  await eventually(() => /^language=en$/m.test(harness.config()));
  // The overlay also closes from its close button, its backdrop and Escape.
  for (const close of [() => page.click('#lang-close'), () => page.mouse.click(5, 400), () => page.keyboard.press('Escape')]) {
    await page.click('#lang-trigger');
    assert.equal(await page.locator('#lang-ov').isVisible(), true);
    await close();
    assert.equal(await page.locator('#lang-ov').isVisible(), false);
  }
  await context.close();
});

test('a thrown error shows "JS: …" in the chip and makes one /__jserr request', async () => {
  const { context, page } = await openPage();
  await page.goto(`${harness.base}/`);
  const reports = [];
  page.on('request', (r) => { if (r.url().includes('/__jserr')) reports.push(r.url()); });
  const first = page.waitForRequest((r) => r.url().includes('/__jserr'));
  await page.evaluate(() => { setTimeout(() => { throw new Error('se rompió algo'); }, 0); });
  const request = await first;
  await until(page, () => document.getElementById('tstatetxt').textContent.startsWith('JS: '));
  const chip = await page.locator('#tstatetxt').textContent();
  assert.match(chip, /^JS: (Uncaught )?Error: se rompió algo @ :\d+$|^JS: .*se rompió algo/);
  const url = new URL(request.url());
  assert.equal(url.origin, harness.base);
  assert.match(decodeURIComponent(url.search), /^\?msg=.*se rompió algo.* @ .*:\d+&[0-9a-f]{32}&\d+$/);
  // Another round trip through the page: still exactly one report.
  await page.evaluate(() => document.qvTransport.call('config'));
  assert.equal(reports.length, 1);
  // An unhandled rejection is reported too, with its own wording.
  const second = page.waitForRequest((r) => r.url().includes('/__jserr'));
  await page.evaluate(() => { Promise.reject(new Error('nadie la atiende')); });
  assert.match(decodeURIComponent((await second).url()), /msg=promesa sin atender: nadie la atiende&/);
  await context.close();
});

test('the translator falls back to Spanish, then to the key; the transport resolves and rejects as it should', async () => {
  const { context, page } = await openPage({ locale: 'en-US' });
  await page.goto(`${harness.base}/`);
  const seen = await page.evaluate(async () => {
    window.__I18N_MESSAGES.es['x.soloEs'] = 'solo en español';
    const out = {
      known: window.t('win.close'), spanishOnly: window.t('x.soloEs'), none: window.t('no.such.key'),
      same: window.t === window.I18N.t, name: document.qvTransport.name,
    };
    const T = document.qvTransport;
    out.diag = typeof (await T.call('diag'));
    out.config = typeof (await T.call('config'));
    out.unknown = await T.call('nope').then(() => 'resolved', (e) => e.message);
    out.url = T.url('/__host/cover?id=1');
    const descriptor = Object.getOwnPropertyDescriptor(document, 'qvTransport');
    out.descriptor = { configurable: descriptor.configurable, writable: descriptor.writable, enumerable: descriptor.enumerable };
    return out;
  });
  assert.deepEqual(seen, {
    known: 'Close', spanishOnly: 'solo en español', none: 'no.such.key', same: true, name: 'http',
    diag: 'string', config: 'object', unknown: 'llamada desconocida: nope',
    url: `${harness.base}/__host/cover?id=1&${harness.token}`,
    descriptor: { configurable: true, writable: false, enumerable: false },
  });
  await context.close();
});

test('the technical report sheet shows the diagnostics text and copies it', async () => {
  const { context, page } = await openPage();
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: harness.base });
  await page.goto(`${harness.base}/`);
  await page.keyboard.press('Control+5');
  await page.click('.screen[data-page="ajustes"] [data-sheet="informe"]');
  await until(page, () => /page=/.test(document.getElementById('sheetpre').textContent));
  assert.equal(await page.locator('#sheet-title').textContent(), 'Informe técnico');
  await page.click('#sheet-copy');
  await until(page, () => document.getElementById('sheet-copy').textContent === 'Copiado');
  assert.match(await page.evaluate(() => navigator.clipboard.readText()), /page=/);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#sheet').evaluate((e) => e.classList.contains('on')), false);
  await context.close();
});

test('the title bar posts its window messages', async () => {
  const { context, page } = await openPage();
  await page.goto(`${harness.base}/`);
  await until(page, () => window.__posted.some((m) => m.startsWith('lang:')));
  await page.evaluate(() => { window.__posted.length = 0; });
  await page.click('#w-min');
  await page.click('#w-max');
  await page.click('#w-close');
  await page.click('#tstate');                                // in the drag area, not a button
  await page.click('.brand', { button: 'right' });            // not the left button: nothing
  await page.click('#devsel');                                // a button in the bar: no drag
  assert.deepEqual(await page.evaluate(() => window.__posted), ['min', 'max', 'close', 'drag']);
  await context.close();
});

test('the frame is laid out at 1500 × 800 and scaled whole to the window', async () => {
  const { context, page } = await openPage();
  await page.goto(`${harness.base}/`);
  // Scale s = min(w / 1500, h / 800), the frame centred in what is left over.
  const cases = [
    { w: 1500, h: 800, m: [1, 0, 0] }, { w: 750, h: 400, m: [0.5, 0, 0] }, { w: 1600, h: 800, m: [1, 50, 0] },
    { w: 1500, h: 1000, m: [1, 0, 100] }, { w: 3000, h: 1700, m: [2, 0, 50] }, { w: 1000, h: 800, m: [2 / 3, 0, 133.3] },
  ];
  for (const c of cases) {
    await page.setViewportSize({ width: c.w, height: c.h });
    await until(page, (m) => {
      const t = new DOMMatrix(getComputedStyle(document.getElementById('frame')).transform);
      return Math.abs(t.a - m[0]) < 1e-6 && Math.abs(t.d - m[0]) < 1e-6 && Math.abs(t.e - m[1]) < 1e-6 && Math.abs(t.f - m[2]) < 1e-6;
    }, c.m);
  }
  const overflow = await page.evaluate(() => [getComputedStyle(document.documentElement).overflow, getComputedStyle(document.body).overflow]);
  assert.deepEqual(overflow, ['hidden', 'hidden']);
  await context.close();
});

test('inside an embedding host the transport goes through its native object and message port', async () => {
  const host = () => {
    window.__hostCalls = [];
    window.qvHost = {
      call(text) {
        const { name, params } = JSON.parse(text);
        window.__hostCalls.push([name, params]);
        if (name === 'diag') return JSON.stringify({ ok: true, text: 'informe del anfitrión' });
        if (name === 'peers') return 'no es JSON';
        if (name === 'hostCancel') throw new Error('se cayó el puente nativo');
        return JSON.stringify({ ok: true, name });
      },
    };
  };
  const { context, page } = await openPage({ init: host });
  const outside = [];
  context.on('request', (r) => { if (!r.url().startsWith(`${harness.base}/`) || /\/(stream|__jsok|__jserr)/.test(r.url())) outside.push(r.url()); });
  await page.goto(`${harness.base}/`);
  await until(page, () => window.__hostCalls.some(([n]) => n === 'cfg'));
  const seen = await page.evaluate(async () => {
    const T = document.qvTransport;
    const mark = window.__hostCalls.length;
    const settle = (p) => p.then((v) => ['ok', v], (e) => ['rejected', e.message]);
    return {
      name: T.name,
      diag: await settle(T.call('diag')),
      cfg: await settle(T.call('cfg', { key: 'language', value: 'es' })),
      peers: await settle(T.call('peers')),
      cancel: await settle(T.call('hostCancel')),
      unknown: await settle(T.call('nope')),
      url: T.url('/__host/cover?id=1'),
      // The start's own calls come first; the screens' timers may call in between.
      start: ['config', 'cfg'].filter((n) => window.__hostCalls.slice(0, mark).some(([c]) => c === n)),
      calls: window.__hostCalls.slice(mark).map(([n]) => n).filter((n) => ['diag', 'cfg', 'peers', 'hostCancel'].includes(n)),
    };
  });
  assert.deepEqual(seen, {
    name: 'android',
    diag: ['ok', 'informe del anfitrión'],
    cfg: ['ok', { ok: true, name: 'cfg' }],
    peers: ['ok', { ok: false, error: 'respuesta no válida' }],
    cancel: ['rejected', 'se cayó el puente nativo'],
    unknown: ['rejected', 'llamada desconocida: nope'],
    url: '',
    start: ['config', 'cfg'],
    calls: ['diag', 'cfg', 'peers', 'hostCancel'],
  });
  // Events come over a message port handed to the window; the port's arrival opens the stream.
  await page.evaluate(() => {
    const channel = new MessageChannel();
    window.postMessage('port', '*', [channel.port2]);
    channel.port1.postMessage({ ev: 'status', data: { text: '', online: true } });
    channel.port1.postMessage(JSON.stringify({ ev: 'info', data: { addr: 'a', usbipPort: 4000 } }));
    channel.port1.postMessage('no es JSON');
  });
  await until(page, () => document.getElementById('tstatetxt').textContent === 'CONECTADO');
  await until(page, () => document.querySelector('[data-bind="usbip"]').textContent === '127.0.0.1:4000');
  assert.deepEqual(outside, []);
  await context.close();
});

test('a page the window loaded again after its web process ended says so once, in the page language', async () => {
  const { context, page, errors } = await openPage();
  const notice = page.locator('#reloaded');
  // Each address a fresh load, as the window's is after its web process ended.
  for (const [address, shown] of [[`${harness.base}/`, false], [`${harness.base}/#otra`, false]]) {
    await page.goto('about:blank');
    await page.goto(address);
    await page.waitForFunction(() => window.I18N);
    assert.equal(await notice.isVisible(), shown, address);
  }
  await page.goto('about:blank');
  await page.goto(`${harness.base}/#vista-recargada`);
  await notice.waitFor({ state: 'visible' });
  assert.equal(await notice.textContent(), 'La página se ha recargado: su proceso de WebKitGTK terminó. Haz clic para cerrar este aviso.');
  // The mark is taken off the address: a later reload says nothing.
  assert.equal(await page.evaluate(() => location.hash), '');
  await page.evaluate(() => window.I18N.setLang('en'));
  assert.equal(await notice.textContent(), 'The page was reloaded: its WebKitGTK process ended. Click to close this notice.');
  await notice.click();
  assert.equal(await notice.isVisible(), false);
  await page.reload();
  await page.waitForFunction(() => window.I18N);
  assert.equal(await notice.isVisible(), false);
  assert.deepEqual(errors, []);
  await context.close();
});
