// The settings screen in Chromium against the bench: the accent and its contrast colour, the
// switches and the server, the link's pairing code, the updater's state and its polling, and
// both languages without a raw key.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Harness, dataRoot, removeRoot, launchChromium, ipcScript, asWindowPage, until, eventually } from './page_bench.mjs';
import { shownTexts, rawTextProblems, keepScreenshot } from './screen_checks.mjs';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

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

async function openSettings({ locale = 'es-ES', clock } = {}) {
  const context = await browser.newContext({ locale, viewport: { width: 1500, height: 800 } });
  await asWindowPage(context);
  await context.addInitScript(ipcScript);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  if (clock) {
    // Installed a minute early: the clock runs until the pause, and a slow machine must not pass it.
    await page.clock.install({ time: new Date(new Date(clock).getTime() - 60_000) });
    await page.clock.pauseAt(clock);
  }
  const configured = page.waitForResponse((r) => r.url().includes('/config?'));
  await page.goto(`${harness.base}/`);
  await configured;
  await page.keyboard.press('Control+5');
  return { context, page, errors };
}

const css = (page, name) => page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);
const marked = (page) => page.evaluate(() => [...document.querySelectorAll('#cfg-accent .swatch.on')].map((e) => e.dataset.hex));

test('the accent: its swatch, the colour on it by luminance, and a stored accent in any case', async () => {
  const { context, page, errors } = await openSettings();
  await page.click('#cfg-accent .swatch[data-hex="57D7E2"]');
  assert.equal(await css(page, '--accent'), '#57D7E2');
  assert.equal(await css(page, '--on-accent'), '#0B0C02');
  assert.equal(await css(page, '--accent-soft').then((v) => v.replace(/\s/g, '')), 'rgba(87,215,226,.13)');
  assert.deepEqual(await marked(page), ['57D7E2']);
  await eventually(() => /^accent=57D7E2$/m.test(harness.config()));
  assert.equal(await page.locator('#cfg-accent .swatch[data-hex="57D7E2"]').getAttribute('title'), 'Cian');

  // Accents stored by hand in config.ini come back through the settings record (the page's route
  // takes only the colours the window offers).
  const cases = [
    { stored: '3050A0', accent: '#3050A0', on: '#F5F7FA', marked: [] },
    { stored: '#e8b84a', accent: '#E8B84A', on: '#0B0C02', marked: ['E8B84A'] },
    { stored: 'zz12', accent: '#E8B84A', on: '#0B0C02', marked: ['E8B84A'] },   // not six hex digits: ignored
  ];
  for (const c of cases) {
    const file = join(root, 'Larkspool', 'config.ini');
    writeFileSync(file, harness.config().replace(/^accent=.*$/m, 'accent=' + c.stored));
    await page.evaluate(() => window.qvCfg());
    assert.deepEqual([await css(page, '--accent'), await css(page, '--on-accent'), await marked(page)], [c.accent, c.on, c.marked], c.stored);
  }
  // The health colour keeps its own value whatever the accent.
  assert.equal(await css(page, '--excellent'), '#D7E344');
  await page.click('#cfg-accent .swatch[data-hex="D7E344"]');
  assert.deepEqual(errors, []);
  await context.close();
});

test('switches flip at once and save; the record marks them; the server field sends its trimmed text', async () => {
  const { context, page } = await openSettings();
  const state = () => page.evaluate(() => Object.fromEntries([...document.querySelectorAll('[data-page="ajustes"] [data-cfg]')]
    .map((e) => [e.dataset.cfg, e.getAttribute('aria-checked')])));
  // A fresh settings file: the record's own defaults.
  await until(page, () => document.querySelector('[data-cfg="notifications"]').getAttribute('aria-checked') === 'true');
  const start = await state();
  const set = page.waitForResponse((r) => r.url().includes('/config/set?key=start_hidden&value=1'));
  await page.click('[data-cfg="start_hidden"]');
  assert.equal((await state()).start_hidden, 'true');
  await set;
  await eventually(() => /^start_hidden=true$/m.test(harness.config()) || /^start_hidden=1$/m.test(harness.config()));
  await page.click('[data-cfg="start_hidden"]');
  await eventually(() => /^start_hidden=(false|0)$/m.test(harness.config()));
  // The record wins over what the page shows: a change made elsewhere shows on the next load.
  await page.evaluate(() => document.qvTransport.call('cfg', { key: 'encryption', value: '1' }).then(() => window.qvCfg()));
  assert.deepEqual(await state(), { ...start, encryption: 'true' });
  await page.evaluate(() => document.qvTransport.call('cfg', { key: 'encryption', value: '0' }));

  // Blank text sends nothing; a real one is trimmed, saved and the record comes back.
  const calls = [];
  page.on('request', (r) => { if (r.url().includes('key=server')) calls.push(new URL(r.url()).searchParams.get('value')); });
  await page.fill('#cfg-server', '   ');
  await page.press('#cfg-server', 'Enter');
  await page.fill('#cfg-server', '  127.0.0.1:45001 ');
  const saved = page.waitForResponse((r) => r.url().includes('key=server'));
  await page.click('#cfg-server-go');
  await saved;
  assert.deepEqual(calls, ['127.0.0.1:45001']);
  await until(page, () => [...document.querySelectorAll('#cfg-servers option')].some((o) => o.value === '127.0.0.1:45001'));
  await context.close();
});

test('a server no connection could use is refused with the reason beside the field; the known ones can be removed', async () => {
  const { context, page, errors } = await openSettings();
  const serverLines = () => harness.config().split('\n').filter((l) => /^servers?=/.test(l)).join('\n');
  const before = serverLines();
  const why = () => page.evaluate(() => {
    const el = document.getElementById('cfg-server-why');
    return el.hidden ? null : el.textContent;
  });
  const cases = [
    ['hello world', 'No es una dirección IP ni un nombre de equipo (letras, cifras, guiones y puntos, sin espacios).'],
    ['127.0.0.1:99999', 'El puerto tiene que estar entre 1 y 65535.'],
    ['127.0.0.1', 'Falta el puerto: host:puerto, por ejemplo 192.168.1.50:7575.'],
    ['fe80::1', 'Una dirección IPv6 va entre corchetes: [fe80::1]:7575.'],
    ['224.0.0.251:7575', 'Es la dirección de un grupo (multidifusión: 224.0.0.0 a 239.255.255.255, ff00::/8), no la de un equipo: escribe la IP del teléfono, por ejemplo 192.168.1.50:7575.'],
    ['[ff02::1]:7575', 'Es la dirección de un grupo (multidifusión: 224.0.0.0 a 239.255.255.255, ff00::/8), no la de un equipo: escribe la IP del teléfono, por ejemplo 192.168.1.50:7575.'],
  ];
  for (const [typed, reason] of cases) {
    await page.fill('#cfg-server', typed);
    const answered = page.waitForResponse((r) => r.url().includes('key=server'));
    await page.click('#cfg-server-go');
    await answered;
    await until(page, (w) => !document.getElementById('cfg-server-why').hidden
      && document.getElementById('cfg-server-why').textContent === w, reason);
    // What was typed stays, to be corrected; the field says it is wrong.
    assert.equal(await page.inputValue('#cfg-server'), typed);
    assert.equal(await page.getAttribute('#cfg-server', 'aria-invalid'), 'true');
  }
  // Beside the field: in the same row, right under it.
  const field = await page.locator('#cfg-server').boundingBox();
  const said = await page.locator('#cfg-server-why').boundingBox();
  assert.ok(said.y >= field.y + field.height - 1 && said.y < field.y + field.height + 40, JSON.stringify([field, said]));
  await keepScreenshot(page, 'settings-server-refused');
  // Nothing of it was saved.
  assert.equal(serverLines(), before);
  // Typing again takes the reason away.
  await page.type('#cfg-server', 'x');
  assert.equal(await why(), null);

  // The known servers show, the one in use marked; each can be removed.
  await page.fill('#cfg-server', '127.0.0.1:45002');
  await page.click('#cfg-server-go');
  await until(page, () => [...document.querySelectorAll('#cfg-servers-list .set-peer')]
    .some((c) => c.textContent.startsWith('127.0.0.1:45002 · en uso')));
  await page.fill('#cfg-server', '127.0.0.1:45003');
  await page.click('#cfg-server-go');
  const chip = (text) => page.locator('#cfg-servers-list .set-peer', { hasText: text });
  await until(page, () => document.querySelector('#cfg-servers-list').textContent.includes('127.0.0.1:45003 · en uso'));
  await chip('127.0.0.1:45002').locator('.set-peer-x').click();
  await until(page, () => !document.querySelector('#cfg-servers-list').textContent.includes('127.0.0.1:45002'));
  await eventually(() => /^servers=127\.0\.0\.1:45003(\||$)/m.test(harness.config()) && !harness.config().includes('45002'));

  // In English too, with no raw key.
  await page.evaluate(() => window.I18N.setLang('en'));
  await page.fill('#cfg-server', 'hello world');
  await page.click('#cfg-server-go');
  await until(page, () => document.getElementById('cfg-server-why').textContent
    === 'Neither an IP address nor a computer name (letters, digits, hyphens and dots, no spaces).');
  assert.ok((await page.locator('#cfg-servers-list').textContent()).includes('127.0.0.1:45003 · in use'));
  await page.evaluate(() => window.I18N.setLang('es'));
  assert.deepEqual(errors, []);
  await context.close();
});

test('the close and start rows say when the session has no tray to bring a hidden window back', async () => {
  const { context, page, errors } = await openSettings();
  // The page asks the window once it is loaded; the window answers through qvTray.
  await until(page, () => window.__posted.includes('tray?'));
  const note = page.locator('#cfg-notray');
  assert.equal(await note.isVisible(), false);
  await page.evaluate(() => window.qvTray(false));
  assert.ok(await note.isVisible());
  assert.equal(await note.textContent(), 'En esta sesión no hay bandeja (nadie ofrece org.kde.StatusNotifierWatcher), así que cerrar minimiza la ventana a la barra de tareas en lugar de esconderla.');
  // In the close row itself, under its name.
  const row = await page.locator('#cfg-notray').locator('xpath=ancestor::*[contains(@class,"set-row")][1]').boundingBox();
  const said = await note.boundingBox();
  assert.ok(said.y >= row.y && said.y + said.height <= row.y + row.height + 1, JSON.stringify([row, said]));
  // A start in the tray shows the window minimised instead, and its row says so too.
  assert.equal(await page.locator('#cfg-notray-start').textContent(), 'En esta sesión no hay bandeja: arrancar así muestra la ventana minimizada en la barra de tareas.');
  await keepScreenshot(page, 'settings-no-tray');
  await page.evaluate(() => window.I18N.setLang('en'));
  assert.equal(await note.textContent(), 'This session has no tray (nothing offers org.kde.StatusNotifierWatcher), so closing minimizes the window to the taskbar instead of hiding it.');
  assert.equal(await page.locator('#cfg-notray-start').textContent(), 'This session has no tray: starting like this shows the window minimised in the taskbar.');
  await page.evaluate(() => window.I18N.setLang('es'));
  await page.evaluate(() => window.qvTray(true));
  assert.equal(await note.isVisible(), false);
  assert.equal(await page.locator('#cfg-notray-start').isVisible(), false);
  assert.deepEqual(errors, []);
  await context.close();
});

test('every settings card can be reached at the window\'s smallest and usual sizes, notes shown or not', async () => {
  const { context, page, errors } = await openSettings();
  const sizes = [[940, 501], [1484, 762], [1920, 1040]];
  for (const tray of [true, false]) {
    await page.evaluate((t) => window.qvTray(t), tray);
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      // Each card lies within the screen's width; the screen scrolls down to the lowest.
      const seen = await page.evaluate(() => {
        const screen = document.querySelector('[data-page="ajustes"]');
        const box = screen.getBoundingClientRect();
        const cards = [...screen.querySelectorAll('.set-card')];
        const outside = cards.filter((c) => { const r = c.getBoundingClientRect(); return r.left < box.left - 1 || r.right > box.right + 1; })
          .map((c) => c.querySelector('h2').textContent);
        screen.scrollTop = screen.scrollHeight;
        const lowest = Math.max(...cards.map((c) => c.getBoundingClientRect().bottom));
        const reached = lowest <= screen.getBoundingClientRect().bottom + 1;
        screen.scrollTop = 0;
        return { outside, reached };
      });
      assert.deepEqual(seen, { outside: [], reached: true }, `${width}×${height}, tray ${tray}`);
    }
  }
  await page.evaluate(() => window.qvTray(true));
  assert.deepEqual(errors, []);
  await context.close();
});

test('the load notes: a settings file set aside and a value out of range are said once, over every screen', async () => {
  const file = join(root, 'Larkspool', 'config.ini');
  writeFileSync(file, 'host_pad_kind=9\n');
  const first = await openSettings();
  const notes = first.page.locator('#cfg-notes');
  await until(first.page, () => !document.getElementById('cfg-notes').hidden);
  assert.equal(await notes.textContent(),
    'config.ini: host_pad_kind=9 no es un valor que admita ese ajuste; vale 0, el de fábrica. Haz clic para cerrar este aviso.');
  await first.page.keyboard.press('Control+1');
  assert.ok(await notes.isVisible());
  await notes.click();
  assert.equal(await notes.isVisible(), false);
  await first.context.close();

  writeFileSync(file, Buffer.from('host_name=caf\xe9\n', 'latin1'));
  const second = await openSettings();
  await until(second.page, () => !document.getElementById('cfg-notes').hidden);
  assert.match(await second.page.locator('#cfg-notes').textContent(),
    /^config\.ini no se pudo leer \(no es texto UTF-8\): se ha apartado como config\.ini\.damaged-\d+ y valen los ajustes de fábrica\./);
  await second.context.close();
  // Said once: the next window says nothing more.
  const third = await openSettings();
  assert.equal(await third.page.locator('#cfg-notes').isVisible(), false);
  await third.context.close();

  // An English page says why in English.
  writeFileSync(file, Buffer.from('host_name=caf\xe9\n', 'latin1'));
  const english = await openSettings({ locale: 'en-US' });
  await until(english.page, () => !document.getElementById('cfg-notes').hidden);
  assert.match(await english.page.locator('#cfg-notes').textContent(),
    /^config\.ini could not be read \(it is not UTF-8 text\): it was moved aside as config\.ini\.damaged-\d+(-\d+)? and the factory settings apply\./);
  await english.context.close();
});

test('the link pairing row: always there with its note, the code cleaned to six digits, each answer told', async () => {
  const { context, page } = await openSettings();
  const hint = () => page.locator('#pair-hint').textContent();
  // Before the phone asks, the field is there and its note says what will come.
  assert.equal(await page.locator('#pair-box').isVisible(), true);
  assert.equal(await page.locator('#pair-code').isVisible(), true);
  assert.equal(await hint(), 'Cuando el móvil pida emparejarse enseñará 6 dígitos: escríbelos aquí.');
  const pairs = [];
  page.on('request', (r) => { if (r.url().includes('/__pair?')) pairs.push(new URL(r.url()).searchParams.get('code')); });
  await page.fill('#pair-code', '123456');
  await page.press('#pair-code', 'Enter');
  assert.match(await hint(), /^El móvil no está pidiendo emparejarse ahora/);
  await harness.event('pairing', { needed: true });
  await until(page, () => document.activeElement.id === 'pair-code'
    && document.getElementById('pair-hint').textContent === 'Escribe los 6 dígitos que enseña el móvil.');

  // Too few digits: told at once, nothing sent.
  for (const typed of ['12a4', '12345']) {
    await page.fill('#pair-code', '');
    await page.keyboard.type(typed);
    await page.keyboard.press('Enter');
    assert.equal(await hint(), 'Son 6 dígitos.', typed);
  }
  assert.deepEqual(pairs, []);

  // Blanks typed among the digits are dropped; the program takes it and the row stays, emptied.
  await page.fill('#pair-code', '');
  await page.keyboard.type('12 34 56');
  assert.equal(await page.inputValue('#pair-code'), '123456');
  const sent = page.waitForResponse((r) => r.url().includes('/__pair?'));
  await page.keyboard.press('Enter');
  await sent;
  await until(page, () => document.getElementById('pair-hint').textContent === 'Enviado. Conectando…');
  assert.equal(await page.locator('#pair-box').isVisible(), true);
  assert.equal(await page.inputValue('#pair-code'), '');
  assert.deepEqual(pairs, ['123456']);

  // A code the program refuses, and a program that does not answer.
  await harness.event('pairing', { needed: true });
  await until(page, () => document.getElementById('pair-hint').textContent === 'Escribe los 6 dígitos que enseña el móvil.');
  await page.route('**/__pair?**', (route) => route.fulfill({ contentType: 'application/json', body: '{"ok":false,"error":"6 dígitos"}' }));
  await page.fill('#pair-code', '654321');
  await page.click('#pair-go');
  await until(page, () => document.getElementById('pair-hint').textContent === 'No válido, revisa los dígitos.');
  await page.unroute('**/__pair?**');
  await page.route('**/__pair?**', (route) => route.abort());
  await page.click('#pair-go');
  await until(page, () => document.getElementById('pair-hint').textContent === 'No se pudo enviar; el programa no responde.');
  assert.equal(await page.locator('#pair-box').isVisible(), true);
  // No phone is paired here.
  assert.equal(await page.locator('#peers-list').textContent(), 'Ninguno todavía');
  await context.close();
});

const now = new Date('2026-06-01T10:00:00Z');
const nowSec = now.getTime() / 1000;

test('the updater state: ready and mandatory, development builds, errors and the age of the last check', async () => {
  const base = { current: '1.0.1', ready: '', mandatory: false, checking: false, lastCheck: 0, error: '', session: false, dev: false };
  const cases = [
    // Before any check nothing is known: no "up to date" beside "not checked yet".
    { u: {}, state: 'Desconocido', when: 'Aún no se ha comprobado', apply: { hidden: true, disabled: false, title: '' } },
    { u: { ready: '1.0.2', mandatory: true, session: true, lastCheck: nowSec - 100 },
      state: '1.0.2 descargada · obligatoria: instálala tú', when: 'Comprobado hace 2 min', apply: { hidden: false, disabled: true, title: 'Ahora no: hay una sesión en marcha' } },
    { u: { ready: '1.0.2', lastCheck: nowSec - 7200 },
      state: '1.0.2 descargada y verificada: instálala tú', when: 'Comprobado hace 2 h', apply: { hidden: false, disabled: false, title: '' } },
    // The button's answer: where the verified file is.
    { u: { ready: '1.0.2', lastCheck: nowSec - 30, warn: '1.0.2 descargada y verificada en /datos/updates/setup.sh: instálala tú (en Linux el programa no ejecuta lo que descarga)',
      warnKey: 'set.update.warn.ready', warnValues: { v: '1.0.2', path: '/datos/updates/setup.sh' } },
      state: '1.0.2 descargada y verificada: instálala tú', when: '1.0.2 descargada y verificada en /datos/updates/setup.sh: instálala tú (en Linux el programa no ejecuta lo que descarga)',
      apply: { hidden: false, disabled: false, title: '' } },
    { u: { ready: '1.0.2', dev: true, lastCheck: nowSec - 30 },
      state: 'Compilación de desarrollo: no se instala nada', when: 'Comprobado ahora mismo', apply: { hidden: true, disabled: false, title: '' } },
    { u: { checking: true }, state: 'Buscando…', when: 'Aún no se ha comprobado', check: true, apply: { hidden: true, disabled: false, title: '' } },
    // Words of a kind the page does not know: what failed in its language, the words after it.
    { u: { error: 'sin red', lastCheck: nowSec - 100 }, state: 'No se pudo comprobar', when: 'No se pudo comprobar: sin red', muted: true, apply: { hidden: true, disabled: false, title: '' } },
    { u: { error: 'sin red', warn: 'nada que instalar', warnKey: 'set.update.warn.nothingToInstall', warnValues: {} },
      state: 'No se pudo comprobar', when: 'nada que instalar', muted: true, apply: { hidden: true, disabled: false, title: '' } },
    { u: { lastCheck: nowSec - 5500 }, state: 'Al día', when: 'Comprobado hace 2 h', apply: { hidden: true, disabled: false, title: '' } },
  ];
  const { context, page } = await openSettings({ clock: now });
  await until(page, () => document.getElementById('upd-version').textContent !== '—');
  for (const c of cases) {
    await harness.send(`answer update ${JSON.stringify({ ...base, ...c.u })}`);
    await page.clock.runFor(4000);
    await until(page, (w) => document.getElementById('upd-state').textContent === w[0] && document.getElementById('upd-when').textContent === w[1], [c.state, c.when]);
    const seen = await page.evaluate(() => {
      const a = document.getElementById('upd-apply');
      return {
        version: document.getElementById('upd-version').textContent,
        state: document.getElementById('upd-state').textContent,
        when: document.getElementById('upd-when').textContent,
        muted: document.getElementById('upd-state').classList.contains('muted'),
        check: document.getElementById('upd-check').disabled,
        apply: { hidden: a.hidden, disabled: a.disabled, title: a.title },
      };
    });
    assert.deepEqual(seen, { version: '1.0.1', state: c.state, when: c.when, muted: !!c.muted, check: !!c.check, apply: c.apply }, JSON.stringify(c.u));
  }
  // The buttons send their operation.
  await harness.send(`answer update ${JSON.stringify({ ...base, ready: '1.0.2' })}`);
  for (const op of ['check', 'apply']) {
    const call = harness.next((l) => l === `call update ${op}`);
    await page.clock.runFor(4000);
    await page.click(op === 'check' ? '#upd-check' : '#upd-apply');
    await call;
  }
  await context.close();
});

// The updater's reasons, as the program sends them (its Spanish words, the key of their kind and the
// parts, a lower layer's reason by its own key): each page says them in its language, and words of a
// kind the page does not know come after what failed, in the page's language.
test('the updater\'s errors and warnings are said in the page\'s language', async () => {
  const base = { current: '1.0.1', ready: '', mandatory: false, checking: false, lastCheck: nowSec - 100, error: '', session: false, dev: false };
  const cases = [
    { u: { error: 'sha256 no coincide: esperado aa, obtenido bb', errorKey: 'set.update.err.digestMismatch', errorValues: { want: 'aa', got: 'bb' } },
      es: 'sha256 no coincide: esperado aa, obtenido bb', en: 'the SHA-256 does not match: expected aa, got bb' },
    { u: { error: 'comprobación interrumpida', errorKey: 'set.update.err.interrupted', errorValues: {} },
      es: 'comprobación interrumpida', en: 'the check was interrupted' },
    // The HTTP library's own words stay in the log: the page says its reason by the key it came with.
    { u: { error: 'Could not resolve host: updates.example', errorKey: 'set.update.err.fetch',
      errorValues: { why: 'Could not resolve host: updates.example', whyKey: 'sys.net.resolve' } },
      es: 'No se pudo llegar al servicio de actualizaciones: no se encuentra ese nombre en la red',
      en: 'The update service could not be reached: that name is not found on the network' },
    { u: { warn: 'hay una sesión en marcha', warnKey: 'set.update.warn.sessionRunning', warnValues: {} },
      es: 'hay una sesión en marcha', en: 'a session is running' },
    { u: { ready: '1.0.2', warn: '1.0.2 descargada y verificada en /d/u/s.sh: instálala tú (en Linux el programa no ejecuta lo que descarga)',
      warnKey: 'set.update.warn.ready', warnValues: { v: '1.0.2', path: '/d/u/s.sh' } },
      es: '1.0.2 descargada y verificada en /d/u/s.sh: instálala tú (en Linux el programa no ejecuta lo que descarga)',
      en: '1.0.2 downloaded and verified at /d/u/s.sh: install it yourself (on Linux the program does not run what it downloads)' },
    { u: { error: 'algo nuevo', errorKey: 'set.update.err.fromALaterVersion', errorValues: {} },
      es: 'No se pudo comprobar: algo nuevo', en: 'The check failed: algo nuevo' },
    { u: { warn: 'otra cosa' }, es: 'No se pudo: otra cosa', en: 'It could not be done: otra cosa' },
  ];
  for (const locale of ['en-US', 'es-ES']) {
    const { context, page } = await openSettings({ locale, clock: now });
    await until(page, () => document.getElementById('upd-version').textContent !== '—');
    for (const c of cases) {
      const want = locale === 'en-US' ? c.en : c.es;
      await harness.send(`answer update ${JSON.stringify({ ...base, ...c.u })}`);
      await page.clock.runFor(4000);
      await until(page, (w) => document.getElementById('upd-when').textContent === w, want);
    }
    await context.close();
  }
});

test('the update status is asked for every 4 s while the screen is shown, and no more once it is left', async () => {
  const base = { current: '1.0.1', ready: '', mandatory: false, checking: false, lastCheck: 0, error: '', session: false, dev: false };
  await harness.send(`answer update ${JSON.stringify(base)}`);
  const count = () => harness.lines.filter((l) => l.startsWith('call update')).length;
  const { context, page } = await openSettings({ clock: now });
  await until(page, () => document.getElementById('upd-version').textContent === '1.0.1');
  const entered = count();
  for (let i = 1; i <= 3; i++) {
    const before = count();
    await page.clock.runFor(3900);
    assert.equal(count(), before, `tick ${i}: not before 4 s`);
    const next = harness.next((l) => l.startsWith('call update'));
    await page.clock.runFor(100);
    await next;
  }
  assert.equal(count(), entered + 3);
  await page.keyboard.press('Control+3');
  const left = count();
  await page.clock.runFor(20000);
  // A round trip through the server: anything the page had sent would be in by now.
  await page.evaluate(() => document.qvTransport.call('config'));
  assert.equal(count(), left);
  // Coming back starts again at once.
  const again = harness.next((l) => l.startsWith('call update'));
  await page.keyboard.press('Control+5');
  await again;
  await context.close();
});

// The engine tells a hidden window by the page's visibility; here the page is told so by hand.
function setHidden(page, hidden) {
  return page.evaluate((h) => {
    Object.defineProperty(document, 'visibilityState', { value: h ? 'hidden' : 'visible', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

test('a hidden window asks nothing on its timers; shown again, it asks at once and then every 4 s', async () => {
  const base = { current: '1.0.1', ready: '', mandatory: false, checking: false, lastCheck: 0, error: '', session: false, dev: false };
  await harness.send(`answer update ${JSON.stringify(base)}`);
  const count = () => harness.lines.filter((l) => l.startsWith('call update')).length;
  const { context, page } = await openSettings({ clock: now });
  await until(page, () => document.getElementById('upd-version').textContent === '1.0.1');
  await setHidden(page, true);
  const hidden = count();
  await page.clock.runFor(60_000);
  await page.evaluate(() => document.qvTransport.call('config'));
  assert.equal(count(), hidden);
  // Hidden twice, or shown twice, is told once.
  await setHidden(page, true);
  const shown = harness.next((l) => l.startsWith('call update'));
  await setHidden(page, false);
  await setHidden(page, false);
  await shown;
  await page.evaluate(() => document.qvTransport.call('config'));
  assert.equal(count(), hidden + 1);
  await page.clock.runFor(3900);
  assert.equal(count(), hidden + 1);
  const next = harness.next((l) => l.startsWith('call update'));
  await page.clock.runFor(100);
  await next;
  // Left while hidden, the screen's timer is gone for good: showing the window brings nothing back.
  await setHidden(page, true);
  await page.keyboard.press('Control+3');
  await setHidden(page, false);
  const left = count();
  await page.clock.runFor(20_000);
  await page.evaluate(() => document.qvTransport.call('config'));
  assert.equal(count(), left);
  await context.close();
});

test('both languages: no raw key or "undefined", the shortcuts end with Ctrl+5 and Esc; a screenshot of each', async () => {
  for (const locale of ['es-ES', 'en-US']) {
    const { context, page, errors } = await openSettings({ locale });
    await until(page, () => document.getElementById('upd-version').textContent !== '—');
    await until(page, () => document.getElementById('peers-list').textContent !== '—');
    const problems = rawTextProblems(await shownTexts(page, 'ajustes'));
    assert.deepEqual(problems, [], locale);
    assert.equal(await page.locator('#set-shortcuts').textContent(), 'Ctrl+1 · Ctrl+2 · Ctrl+3 · Ctrl+4 · Ctrl+5 · Esc');
    const heading = await page.locator('[data-page="ajustes"] h1').textContent();
    assert.equal(heading, locale === 'es-ES' ? 'Ajustes' : 'Settings');
    await keepScreenshot(page, `settings-${locale.slice(0, 2)}`);
    assert.deepEqual(errors, []);
    await context.close();
  }
});
