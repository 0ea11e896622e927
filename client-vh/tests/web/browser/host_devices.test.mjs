// The streaming-host screen's devices and words in Chromium against the bench: a knocking device,
// PIN pairing, applications, switches that cannot work, paired devices, names from outside shown
// as text, both languages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { until } from './page_bench.mjs';
import { shownTexts, rawTextProblems, keepScreenshot } from './screen_checks.mjs';
import { harness, evil, useHostBench, openPage, status, sessionOf } from './host_screen_bench.mjs';

// The host on and named, as the host screen's own cases leave it.
useHostBench(() => harness.event('host', status()));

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
