// The home screen against the bench: the connection chain through a session, the report rate,
// presses and bits, stick drift, the controller's alias, the device selector, the card repaint
// rate, names shown as text, and both languages with a picture of each.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium, until, eventually, artefact, visibleTexts, rawKey, screenBench, padFrame as frame } from './page_bench.mjs';

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { if (browser) await browser.close(); });
const bench = (t, options) => screenBench(browser, t, options);

const text = (page, sel) => page.locator(sel).first().textContent();
const home = (sel) => `.screen[data-page="inicio"] ${sel}`;
const chain = (page) => page.evaluate(() => ['n-srv', 'n-dev', 'n-drv', 'n-rep'].map((id) => {
  const node = document.getElementById(id);
  return [node.className.replace('node ', ''), node.querySelector('.nst').textContent];
}));
const meta = { name: 'Mando de prueba', meta: 'Fabricante · 045e:0b12', server: 'Teléfono' };

test('a session: meta and an empty status give three nodes ok and the last mute, a heartbeat or a report wakes it, a status with a text ends it', async (t) => {
  const { page, send, errors } = await bench(t, { clock: true });
  // Before the bridge names its server, no word stands in for the name ("Server: Server").
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('[data-bind="srv-name"]')].map((e) => e.textContent)),
    ['—', '—', '—']);
  await send('meta', meta);
  await send('status', { text: '', online: true });
  assert.equal(await text(page, home('[data-bind="srv-meta"]')), 'Sesión en curso con el mando');
  assert.equal(await text(page, home('[data-bind="srv-name"]')), 'Teléfono');
  assert.deepEqual(await chain(page), [['ok', 'conectado'], ['ok', 'en uso'], ['ok', 'adjunto'], ['warn', 'mudo']]);
  assert.equal(await text(page, '#home-kickertxt'), '[ SESIÓN ACTIVA · 0:00 ]');
  assert.equal(await text(page, '#livetxt'), '[ EN REPOSO ]');

  // A heartbeat: the controller is there and quiet; 40 s without another, silent again.
  await send('pad', { mode: 'mute', hb: 1 });
  assert.deepEqual((await chain(page))[3], ['ok', 'en reposo']);
  await page.clock.runFor(41000);
  assert.deepEqual((await chain(page))[3], ['warn', 'mudo']);
  assert.equal(await text(page, '#home-kickertxt'), '[ SESIÓN ACTIVA · 0:41 ]');
  assert.equal(await text(page, home('[data-bind="ses"]')), '0:41');

  // A live report, then nothing: live, idle after 2 s and idle for the rest of the session.
  await send('pad', frame({ n: 5 }));
  assert.equal(await text(page, '#livetxt'), '[ EN VIVO ]');
  assert.equal((await chain(page))[3][0], 'live');
  await page.clock.runFor(1000);
  assert.equal(await text(page, '#livetxt'), '[ EN VIVO ]');
  await page.clock.runFor(1000);
  assert.equal(await text(page, '#livetxt'), '[ EN REPOSO ]');
  assert.deepEqual((await chain(page))[3], ['ok', 'en reposo']);
  await page.clock.runFor(60000);
  assert.deepEqual((await chain(page))[3], ['ok', 'en reposo']);

  // A status with a text: shown as the program wrote it, never as markup, and the session ends.
  const said = 'Mando disponible. <b>Adjuntándolo</b> por USB/IP (vhci-hcd)…';
  await send('status', { text: said, online: true });
  assert.equal(await text(page, home('[data-bind="srv-meta"]')), said);
  assert.equal(await page.locator('.strip b').count(), 0);
  assert.equal(await text(page, '#home-kickertxt'), '[ SIN SESIÓN ]');
  assert.deepEqual(await chain(page), [['ok', 'conectado'], ['ok', 'disponible'], ['warn', 'adjuntando…'], ['none', '—']]);
  // A server without a controller: the demo runs.
  assert.equal(await text(page, '#livetxt'), '[ DEMO ]');
  // A text without a key: the page says in its language whose words follow; its own words follow.
  await page.evaluate(() => window.I18N.setLang('en'));
  assert.equal(await text(page, home('[data-bind="srv-meta"]')), 'The bridge says: ' + said);
  assert.equal(await text(page, '#home-kickertxt'), '[ NO SESSION ]');
  assert.deepEqual(await chain(page), [['ok', 'connected'], ['ok', 'available'], ['warn', 'attaching…'], ['none', '—']]);
  // Offline: the chain starts again from the server.
  await send('status', { text: '', online: false });
  assert.deepEqual(await chain(page), [['bad', 'offline'], ['none', '—'], ['warn', 'attaching…'], ['none', '—']]);
  assert.equal(await text(page, home('[data-bind="srv-meta"]')), 'No connection to the server');
  assert.deepEqual(errors, []);
});

// The bridge sends each status with its text key and the parts its words name: the page says it in
// its own language, and again on a language change; the Spanish reads as the bridge wrote it, but
// for a part the bridge names by a key of its own, which the page words too. A key the page has no
// words for names whose words follow.
test('the bridge\'s status on home reads in the page\'s language, the Spanish as sent', async (t) => {
  const server = '127.0.0.1:9';
  const checkVhci = {
    es: 'Comprueba el módulo vhci-hcd y los permisos de sus ficheros attach y detach (README).',
    en: 'Check the vhci-hcd module and the rights on its attach and detach files (README).',
  };
  const cases = [
    { online: false, text: 'Conectando con el servidor…', key: 'main.status.connecting', values: {},
      en: 'Connecting to the server…' },
    { online: false, text: `Sin conexión con ${server}: conexión rechazada (¿servidor parado?). Reintentando en 8 s…`,
      key: 'main.status.retry.refused', values: { server, why: 'conexión rechazada (¿servidor parado?)', seconds: '8' },
      en: `No connection to ${server}: connection refused (is the server stopped?). Retrying in 8 s…` },
    { online: false, text: `Sin conexión con ${server}: registro <b>ilegible</b>. Reintentando en 3 s…`,
      key: 'main.status.retry.other', values: { server, why: 'registro <b>ilegible</b>', seconds: '3' },
      en: `No connection to ${server}: registro <b>ilegible</b>. Retrying in 3 s…` },
    { online: true, text: 'Conectado con el servidor. Ofrece: Sony Pad (054c:0ce6). Esperando el dispositivo elegido (045e:0b12)…',
      key: 'main.status.otherOffers', values: { offers: 'Sony Pad (054c:0ce6)', wanted: '045e:0b12' },
      en: 'Connected to the server. It offers: Sony Pad (054c:0ce6). Waiting for the chosen device (045e:0b12)…' },
    { online: true, text: 'Mando liberado por el driver. Volviendo a adjuntarlo…', key: 'main.status.releasedByDriver',
      values: {}, en: 'The driver let the pad go. Attaching it again…' },
    { online: false, text: 'Demasiados intentos. Espera cinco minutos y reintenta.', key: 'main.status.link.refused.tooMany',
      values: {}, en: 'Too many attempts. Wait five minutes and try again.' },
    { online: true, text: 'Algo que esta página aún no conoce.', key: 'main.status.fromALaterBridge', values: {},
      en: 'The bridge says: Algo que esta página aún no conoce.' },
    // A failed attach: what failed is a key of its own with its parts (the tool's line quoted as it
    // wrote it, the system's reason by its key), never the bridge's Spanish in an English sentence.
    { online: true, text: `Linux no ha adjuntado el mando: usbip attach falló (exit code: 1): usbip: error: import device. ${checkVhci.es}`,
      key: 'main.status.attachFailed', values: { detail: 'usbip attach falló (exit code: 1): usbip: error: import device',
        detailKey: 'main.attach.why.exit', code: '1', said: 'usbip: error: import device' },
      es: `Linux no ha adjuntado el mando: usbip attach terminó con el código de salida 1: «usbip: error: import device». ${checkVhci.es}`,
      en: `Linux did not attach the pad: usbip attach ended with exit status 1: “usbip: error: import device”. ${checkVhci.en}` },
    { online: true, text: `Linux no ha adjuntado el mando: ejecutando /usr/sbin/usbip: /usr/sbin/usbip: Permission denied. ${checkVhci.es}`,
      key: 'main.status.attachFailed', values: { detail: 'ejecutando /usr/sbin/usbip: /usr/sbin/usbip: Permission denied',
        detailKey: 'main.attach.why.run', program: '/usr/sbin/usbip', runWhyKey: 'sys.EACCES' },
      es: `Linux no ha adjuntado el mando: no se pudo ejecutar /usr/sbin/usbip (no hay permiso). ${checkVhci.es}`,
      en: `Linux did not attach the pad: /usr/sbin/usbip could not be run (permission is denied). ${checkVhci.en}` },
    { online: true, text: 'Linux no ha adjuntado el mando: no se encuentra la orden usbip: instala el paquete usbip. Falta…',
      key: 'main.status.attachFailed.vhci', values: { detail: 'no se encuentra la orden usbip: instala el paquete usbip',
        detailKey: 'main.attach.why.noTool', path: '/sys/devices/platform/vhci_hcd.0', why: 'No such file or directory',
        whyKey: 'sys.ENOENT' },
      es: 'Linux no ha adjuntado el mando: no se encuentra la orden usbip: instala el paquete usbip. Falta el módulo ' +
        'vhci-hcd del núcleo (/sys/devices/platform/vhci_hcd.0: no existe): el mando no se puede adjuntar por USB/IP. ' +
        'Una vez: «sudo modprobe vhci-hcd» y «vhci-hcd» en /etc/modules-load.d/larkspool.conf para que se cargue al arrancar.',
      en: 'Linux did not attach the pad: the usbip command is not found: install the usbip package. The vhci-hcd kernel ' +
        'module is missing (/sys/devices/platform/vhci_hcd.0: it does not exist): the pad cannot be attached over USB/IP. ' +
        'Once: “sudo modprobe vhci-hcd”, and “vhci-hcd” in /etc/modules-load.d/larkspool.conf so that it loads at boot.' },
  ];
  const { page, send, errors } = await bench(t);
  const shown = () => text(page, home('[data-bind="srv-meta"]'));
  for (const c of cases) {
    const said = { text: c.text, online: c.online, key: c.key, values: c.values };
    await page.evaluate(() => window.I18N.setLang('es'));
    await send('status', said);
    assert.equal(await shown(), c.es || c.text, c.key);
    await page.evaluate(() => window.I18N.setLang('en'));
    assert.equal(await shown(), c.en, c.key);
    // Sent while the page is in English.
    await send('status', { text: '', online: true });
    await send('status', said);
    assert.equal(await shown(), c.en, c.key);
  }
  assert.equal(await page.locator('.strip b').count(), 0);
  assert.deepEqual(errors, []);
});

test('the rate comes from the wire counter when events are thinned out, else from the event count', async (t) => {
  // 60 events over about a second; the counter says 250 reports a second went by.
  const cases = [{ wire: true, low: 240, high: 260 }, { wire: false, low: 60, high: 60 }];
  for (const c of cases) {
    const { page, send } = await bench(t, { clock: true });
    await send('status', { text: '', online: true });
    await page.clock.runFor(1000);                     // a tick: the next comes 1000 ms later
    for (let i = 0; i < 60; i++) {
      if (i) await page.clock.runFor(16);
      await send('pad', frame(c.wire ? { n: 4 * i } : { n: undefined }));
    }
    await page.clock.runFor(1000 - 59 * 16);
    const shown = await text(page, home('[data-bind="hz"]'));
    const hz = Number(shown.replace(' Hz', ''));
    assert.ok(hz >= c.low && hz <= c.high, `${JSON.stringify(c)}: ${shown}`);
    assert.deepEqual((await chain(page))[3], ['live', shown]);
  }
});

test('presses count once per bit and press; Guide and Share light their shapes and bits 17 and 16', async (t) => {
  const { page, send } = await bench(t, { clock: true });
  await send('status', { text: '', online: true });
  const steps = [
    [{ pressed: ['a', 'b'], buttons: 0x30 }, 2],    // together: two presses
    [{ pressed: ['a', 'b'], buttons: 0x30 }, 2],    // held: nothing new
    [{ pressed: ['a'], buttons: 0x10 }, 2],
    [{ pressed: [], buttons: 0 }, 2],
    [{ pressed: ['a'], buttons: 0x10 }, 3],
    [{ pressed: ['share', 'guide'], buttons: 0 }, 5],
  ];
  for (const [i, [over, presses]] of steps.entries()) {
    await send('pad', frame({ n: i + 1, ...over }));
    await page.clock.runFor(100);
    assert.equal(await text(page, '#raw-sub'), `GIP · ${i + 1} informes · ${presses} pulsaciones`, `step ${i}`);
  }
  const seen = await page.evaluate(() => {
    const tiles = [...document.querySelectorAll('#press .tile')];
    const fill = (id) => getComputedStyle(document.getElementById(id)).fill;
    return {
      counts: tiles.map((tile) => Number(tile.querySelector('.tc').textContent)),
      lit: tiles.filter((tile) => tile.classList.contains('lit')).map((tile) => Number(tile.dataset.bit)),
      titles: [0, 4, 15, 16, 17].map((i) => tiles[i].title),
      guide: [fill('b-guide'), document.getElementById('g-b-guide').getAttribute('opacity')],
      share: fill('b-share'),
      a: [fill('b-a'), document.getElementById('g-b-a').getAttribute('opacity')],
    };
  });
  const counts = Array(18).fill(0);
  counts[4] = 2;
  counts[5] = 1;
  counts[16] = 1;
  counts[17] = 1;
  assert.deepEqual(seen, {
    counts, lit: [16, 17],
    titles: ['bit 0 · sin nombre conocido', 'bit 4 · A', 'bit 15 · R3', 'SHARE', 'GUIDE'],
    guide: ['rgb(215, 227, 68)', '1'], share: 'rgb(215, 227, 68)', a: ['rgba(0, 0, 0, 0)', '0'],
  });
});

test('a stick at rest shows its drift; one held at the edge is still but never at rest', async (t) => {
  const cases = [
    { lx: 0.02, rx: 0, l: ['Deriva: 2,0 % · perceptible', 'fair'], r: ['Deriva: 0,0 %', 'good'] },
    { lx: 0.005, rx: 0, l: ['Deriva: 0,5 %', 'good'], r: ['Deriva: 0,0 %', 'good'] },
    { lx: 0, rx: -0.04, l: ['Deriva: 0,0 %', 'good'], r: ['Deriva: 4,0 % · defectuoso', 'bad'] },
    { lx: 0.9, rx: 0, l: ['Deriva: sin medir', ''], r: ['Deriva: sin medir', ''] },
    { locale: 'en-US', lx: 0.02, rx: 0, l: ['Drift: 2.0 % · perceptible', 'fair'], r: ['Drift: 0.0 %', 'good'] },
  ];
  const { page, send } = await bench(t, { clock: true });
  await send('status', { text: '', online: true });
  let n = 0;
  for (const c of cases) {
    if (c.locale) await page.evaluate(() => window.I18N.setLang('en'));
    await page.click('#stk-reset');
    // Half a second of frames, 50 ms apart.
    for (let i = 0; i < 12; i++) {
      if (i) await page.clock.runFor(50);
      await send('pad', frame({ n: ++n, lx: c.lx, rx: c.rx }));
    }
    await page.clock.runFor(100);
    const drift = (side) => page.evaluate((s) => {
      const el = document.getElementById('dr-' + s);
      return [el.textContent, ['good', 'fair', 'bad'].find((k) => el.classList.contains(k)) || ''];
    }, side);
    assert.deepEqual([await drift('l'), await drift('r')], [c.l, c.r], JSON.stringify(c));
  }
});

test('a name of the user\'s own replaces the announced one; the announced name itself removes it', async (t) => {
  const { page, send } = await bench(t);
  const key = 'qv-alias:Fabricante · 045e:0b12';
  const stored = () => page.evaluate((k) => localStorage.getItem(k), key);
  const rename = async (typed, end = 'Enter') => {
    await page.click('#dev-rename');
    await page.keyboard.type(typed);
    await page.keyboard.press(end);
  };
  // Before any controller was announced the button does nothing.
  await page.click('#dev-rename');
  assert.equal(await page.getAttribute('#dev-name', 'contenteditable'), null);
  await send('meta', meta);
  await rename('Mi mando');
  assert.equal(await stored(), 'Mi mando');
  assert.deepEqual([await text(page, '#dev-name'), await text(page, '#dev-tech'), await text(page, '#devsel-name')],
    ['Mi mando', 'Fabricante · 045e:0b12 · Mando de prueba', 'Mi mando']);
  await rename('Otro nombre', 'Escape');
  assert.equal(await stored(), 'Mi mando');
  assert.equal(await text(page, '#dev-name'), 'Mi mando');
  await rename('Mando de prueba');
  assert.equal(await stored(), null);
  assert.deepEqual([await text(page, '#dev-name'), await text(page, '#dev-tech')], ['Mando de prueba', 'Fabricante · 045e:0b12']);
  await rename('Mi mando');
  await rename('   ');
  assert.equal(await stored(), null);
  assert.equal(await text(page, '#dev-name'), 'Mando de prueba');
});

test('with two devices choosing the free one calls select once; with one the selector opens no menu', async (t) => {
  const { page, send } = await bench(t);
  const selects = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/select') selects.push(new URL(r.url()).search); });
  const shown = { name: 'Mando de prueba', meta: 'Fabricante · 045e:0b12', vid: '045e', pid: '0b12', inUse: true, current: true };
  const free = { name: 'Otro mando', meta: 'Sony · 054c:0ce6', vid: '054c', pid: '0ce6', inUse: false, current: false };
  await send('devices', [shown, free]);
  assert.equal(await text(page, '#devsel-name'), 'Mando de prueba');
  assert.equal(await page.getAttribute('#devsel', 'title'), 'Elige el mando que se muestra');
  await page.click('#devsel');
  const items = await page.evaluate(() => [...document.querySelectorAll('#devmenu .devitem')].map((i) => [...i.children].map((c) => c.textContent)));
  assert.deepEqual(items, [['Mando de prueba', 'Fabricante · 045e:0b12', 'SE MUESTRA'], ['Otro mando', 'Sony · 054c:0ce6', 'LIBRE']]);
  await page.click('#devmenu .devitem >> nth=1');
  assert.equal(await page.locator('#devmenu').isVisible(), false);
  await eventually(() => selects.length === 1);
  assert.match(selects[0], /^\?vid=054c&pid=0ce6(&|$)/);
  // The shown one only closes the menu; Escape and a click elsewhere close it too.
  await page.click('#devsel');
  await page.click('#devmenu .devitem >> nth=0');
  assert.equal(await page.locator('#devmenu').isVisible(), false);
  for (const close of [() => page.keyboard.press('Escape'), () => page.click('#home-kicker')]) {
    await page.click('#devsel');
    assert.equal(await page.locator('#devmenu').isVisible(), true);
    await close();
    assert.equal(await page.locator('#devmenu').isVisible(), false);
  }
  // One device: nothing to choose from.
  await send('devices', [shown]);
  await page.click('#devsel');
  assert.equal(await page.locator('#devmenu').isVisible(), false);
  assert.equal(await page.getAttribute('#devsel', 'title'), 'Dispositivo que se muestra');
  // The tag of a device another one uses.
  await send('devices', [shown, { ...free, inUse: true }]);
  await page.click('#devsel');
  assert.equal(await text(page, '#devmenu .devitem >> nth=1 >> .dt'), 'EN USO POR OTRO');
  assert.equal(selects.length, 1);
});

test('at 125 events a second the cards repaint at most about 15 times a second and end on the last frame', async (t) => {
  const { page, send } = await bench(t, { clock: true });
  await send('status', { text: '', online: true });
  await page.evaluate(() => {
    window.__repaints = 0;
    new MutationObserver((records) => { window.__repaints += records.length; })
      .observe(document.getElementById('raw-sub'), { childList: true });
  });
  for (let i = 0; i < 125; i++) {
    await send('pad', frame({ n: 1000 + i, lx: (i % 50) / 50 }));
    await page.clock.runFor(8);
  }
  await page.clock.runFor(100);
  const repaints = await page.evaluate(() => window.__repaints);
  assert.ok(repaints >= 12 && repaints <= 16, `${repaints} repaints`);
  assert.equal(await text(page, '#raw-sub'), 'GIP · 1124 informes · 0 pulsaciones');
  assert.equal(await text(page, '#xy-l'), '+0,48, +0,00');
});

// The page in the tray: its once-a-second repaints must leave an unchanged page untouched, or each
// one lays the page out again and wakes the program's window thread for nothing. (With a server
// and no controller the demo moves on purpose; in a session the clock does.)
test('with nothing new, the timed repaints write no text: an unchanged page stays as it is', async (t) => {
  const { page, send, errors } = await bench(t, { clock: true });
  // What the start loads has come in: the paired phones are listed.
  await page.waitForFunction(() => document.getElementById('peers-list').childElementCount > 0);
  await send('status', { text: 'Sin conexión con 127.0.0.1:9. Reintentando en 8 s…', online: false });
  await page.clock.runFor(1000);
  await page.evaluate(() => {
    window.__texts = [];
    window.__note = (records) => {
      for (const r of records) {
        const where = r.target.nodeType === Node.TEXT_NODE ? r.target.parentElement : r.target;
        window.__texts.push(where.id || where.className || where.nodeName);
      }
    };
    window.__watch = new MutationObserver(window.__note);
    window.__watch.observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await page.clock.runFor(6000);
  const written = await page.evaluate(() => {
    window.__note(window.__watch.takeRecords());
    window.__watch.disconnect();
    return window.__texts;
  });
  assert.deepEqual(written, []);
  assert.deepEqual(errors, []);
});

test('names from the program and the phone are shown as text, creating no element and no request', async (t) => {
  const { page, send, errors } = await bench(t);
  const evil = '<img src=x onerror="window.__pwned=1">';
  const fetched = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/x') fetched.push(r.url()); });
  await send('meta', { name: evil, meta: evil + ' · 045e:0b12', server: evil });
  await send('devices', [
    { name: evil, meta: evil + ' · 045e:0b12', vid: '045e', pid: '0b12', inUse: true, current: true },
    { name: '<b>' + evil, meta: '<i>', vid: '054c', pid: '0ce6', inUse: false, current: false },
  ]);
  await send('status', { text: '', online: true });
  await page.click('#devsel');
  const seen = await page.evaluate(() => ({
    images: document.querySelectorAll('img').length,
    marks: document.querySelectorAll('b, #devmenu i, .strip i, .pc-head i, .pc-sub i').length,
    name: document.getElementById('dev-name').textContent,
    tech: document.getElementById('dev-tech').textContent,
    selector: document.getElementById('devsel-name').textContent,
    server: document.querySelector('.strip [data-bind="srv-name"]').textContent,
    menu: [...document.querySelectorAll('#devmenu .dn')].map((e) => e.textContent),
    pwned: window.__pwned,
  }));
  assert.deepEqual(seen, {
    images: 0, marks: 0, name: evil, tech: evil + ' · 045e:0b12', selector: evil, server: evil,
    menu: [evil, '<b>' + evil], pwned: undefined,
  });
  assert.deepEqual(fetched, []);
  assert.deepEqual(errors, []);
});

test('both languages: no raw text key and no "undefined" on the home screen; a picture of each', async (t) => {
  const { page, send, harness, errors } = await bench(t);
  await harness.send('answer haptic true');
  await send('info', { addr: '127.0.0.40:7575', usbipPort: 3240 });
  await send('meta', { name: 'Xbox Wireless Controller', meta: 'Microsoft · 045e:0b12', server: 'Pixel' });
  await send('devices', [
    { name: 'Xbox Wireless Controller', meta: 'Microsoft · 045e:0b12', vid: '045e', pid: '0b12', inUse: true, current: true },
    { name: 'DualSense', meta: 'Sony · 054c:0ce6', vid: '054c', pid: '0ce6', inUse: false, current: false },
  ]);
  await send('status', { text: '', online: true });
  await until(page, () => !document.getElementById('vib').classList.contains('off'));
  for (let i = 0; i < 20; i++) {
    await send('pad', frame({
      n: 100 + 2 * i, hb: 3, lx: 0.4 * Math.cos(i / 3), ly: 0.4 * Math.sin(i / 3), rx: 0.02, lt: 0.4, rt: 0.8,
      pressed: ['a', 'lb'], buttons: 0x1010, raw: [13000, -13000, 650, 0, 409, 818], hex: '20 00 07 0e 01 00',
    }));
  }
  await send('haptic', { lt: 0, rt: 40, lm: 100, rm: 0 });
  await page.click('#hex-toggle');
  for (const lang of ['es', 'en']) {
    if (lang === 'en') await page.evaluate(() => window.I18N.setLang('en'));
    const texts = [...await visibleTexts(page, '.screen[data-page="inicio"]'), ...await visibleTexts(page, '.titlebar')];
    const raw = texts.filter((s) => rawKey.test(s));
    assert.deepEqual(raw, [], lang);
    assert.ok(texts.includes(lang === 'es' ? 'Vibración' : 'Rumble'), lang);
    await page.screenshot({ path: artefact(`home-${lang}.png`) });
  }
  assert.deepEqual(errors, []);
});
