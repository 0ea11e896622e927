// The page when pairing meets a crowd, in Chromium against the bench: the PIN box with many waiting
// (how many, a list that scrolls, each address beside its name where no name can reach, one button
// for all but the picked one), the asks to be forgotten, and a newcomer that says it is a paired
// device; in both languages.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Harness, dataRoot, removeRoot, launchChromium, ipcScript, asWindowPage, until } from './page_bench.mjs';
import { shownTexts, rawTextProblems, keepScreenshot } from './screen_checks.mjs';

let root, harness, browser;

before(async () => {
  root = dataRoot();
  harness = await new Harness(root).start();
  const now = Math.floor(Date.now() / 1000);
  await harness.send(`host ${JSON.stringify({
    clients: [
      { id: 'ana', name: 'Pixel de Ana', trusted: true, seen: now, paired: 100, key: 'K1' },
      { id: 'nuevo', name: 'Pixel', trusted: false, seen: now, paired: 200, key: 'K1' },
      { id: 'tele', name: 'Tele', trusted: false, seen: now, paired: 150, key: 'K2' },
    ],
  })}`);
  browser = await launchChromium();
});

after(async () => {
  if (browser) await browser.close();
  if (harness) await harness.stop();
  if (root) removeRoot(root);
});

async function openPage(screen) {
  const context = await browser.newContext({ locale: 'es-ES', viewport: { width: 1500, height: 800 } });
  await asWindowPage(context);
  await context.addInitScript(ipcScript);
  const page = await context.newPage();
  const errors = [];
  const requests = [];
  page.on('pageerror', (e) => errors.push(e));
  page.on('request', (r) => requests.push(r.url()));
  const configured = page.waitForResponse((r) => r.url().includes('/config?'));
  await page.goto(`${harness.base}/`);
  await configured;
  await until(page, () => document.querySelectorAll('#hostx .hx-row').length > 0);
  await page.click(`#rail [data-p="${screen}"]`);
  return { context, page, errors, requests };
}

const status = (extra = {}) => ({ on: true, address: '127.0.0.20', hostname: 'sobremesa', clients: 3, pairing: null, session: null, error: null, ...extra });

// Names made to pass for an address or to turn the words around them.
const posing = 'ro\u200bth\u2066 (127.0.0.1)\u2069';
const turning = '\u202eenohp kroW\u202c';
const long = 'Salón de la casa de los abuelos en el pueblo, el de la tele grande '.repeat(8);

test('many waiting: a count, a list that scrolls, each address beside its name, and all others refused at once', async () => {
  const { context, page, errors, requests } = await openPage('inicio');
  const since = Math.floor(Date.now() / 1000);
  const pairing = [];
  for (let i = 1; i <= 40; i++) pairing.push({ id: `CROWD${i}`, device: 'Salón', attempt: i, from: `127.0.1.${i}`, since });
  pairing.push({ id: 'P', device: posing, attempt: 41, from: '127.0.1.41', since });
  pairing.push({ id: 'T', device: turning, attempt: 42, from: '127.0.1.42', since });
  pairing.push({ id: 'L', device: long, attempt: 43, from: '127.0.1.43', since });
  pairing.push({ id: 'USER', device: 'Salón', attempt: 44, from: '192.168.1.30', since });
  await harness.event('host', status({ pairing }));
  await until(page, () => document.querySelectorAll('#home-pin-list .hx-pin-item').length === 44);
  for (const [lang, many] of [['es', '44 clientes esperan para emparejarse.'], ['en', '44 clients are waiting to pair.']]) {
    await page.evaluate((l) => window.I18N.setLang(l), lang);
    await until(page, (m) => document.getElementById('home-pin-many').textContent.startsWith(m), many);
    assert.equal(await page.locator('#home-pin-many').isVisible(), true);
  }
  await page.evaluate(() => window.I18N.setLang('es'));
  // The list scrolls inside the box: the PIN field stays in view.
  assert.ok(await page.evaluate(() => { const l = document.getElementById('home-pin-list'); return l.scrollHeight > l.clientHeight; }));
  assert.equal(await page.locator('#home-pin').isVisible(), true);

  // Each row: the name in a box of its own, isolated and clipped, and the row's own address beside
  // it, never overlapped and always left to right.
  const rows = await page.evaluate(() => [...document.querySelectorAll('#home-pin-list .hx-pin-item')].map((item) => {
    item.scrollIntoView();
    const who = item.querySelector('.who').getBoundingClientRect();
    const addr = item.querySelector('.addr');
    const a = addr.getBoundingClientRect();
    return {
      attempt: item.dataset.attempt, addr: addr.textContent, name: item.querySelector('.who bdi').textContent,
      apart: who.right <= a.left + 0.5, line: Math.abs(who.top - a.top) < who.height, dir: getComputedStyle(addr).direction,
      clipped: item.querySelector('.who').scrollWidth > item.querySelector('.who').clientWidth,
      inside: a.right <= item.getBoundingClientRect().right + 0.5,
    };
  }));
  assert.equal(rows.length, 44);
  for (const r of rows) {
    assert.equal(r.addr, pairing[Number(r.attempt) - 1].from, `row ${r.attempt}`);
    assert.equal(r.name, pairing[Number(r.attempt) - 1].device, `row ${r.attempt}`);
    assert.ok(r.apart && r.line && r.inside, `row ${r.attempt}: the address sits beside the name, in the row`);
    assert.equal(r.dir, 'ltr');
  }
  assert.equal(rows.find((r) => r.attempt === '43').clipped, true);
  await page.locator('#home-pin-list .hx-pin-item[data-attempt="40"]').scrollIntoViewIfNeeded();
  await keepScreenshot(page, 'pairing-crowd-listed');

  // Nothing picked while many wait: "Refuse all others" is there and waits for a pick.
  assert.equal(await page.locator('#home-pin-others').isVisible(), true);
  assert.equal(await page.locator('#home-pin-others').isDisabled(), true);
  await page.locator('#home-pin-list .hx-pin-item[data-attempt="44"]').scrollIntoViewIfNeeded();
  await page.click('#home-pin-list .hx-pin-item[data-attempt="44"]');
  const refusing = page.waitForRequest((r) => r.url().includes('/__host/pin/refuse-others'));
  await page.click('#home-pin-others');
  assert.equal(new URL((await refusing).url()).searchParams.get('attempt'), '44');
  // At the bench no host refuses anyone: the page says what came back.
  await until(page, () => /^0 rechazados/.test(document.getElementById('home-pin-msg').textContent));
  assert.equal(requests.filter((u) => u.includes('/__host/pin/refuse?')).length, 0);

  // The crowd gone, the user's attempt alone: no count, no button for others.
  await harness.event('host', status({ pairing: [pairing[43]] }));
  await until(page, () => document.getElementById('home-pin-many').hidden);
  assert.equal(await page.locator('#home-pin-others').isVisible(), false);
  assert.deepEqual(rawTextProblems(await shownTexts(page, 'inicio')), []);
  await keepScreenshot(page, 'pairing-crowd-home');
  assert.deepEqual(errors, []);
  await context.close();
});

test('an ask to be forgotten is answered Forget or Keep, in both languages', async () => {
  const { context, page, errors } = await openPage('host');
  const since = Math.floor(Date.now() / 1000);
  await harness.event('host', status({ forget: [{ id: 'tele', name: turning, from: '127.0.4.9', since }, { id: 'ana', name: 'Pixel de Ana', from: '127.0.4.10', since }] }));
  await until(page, () => !document.getElementById('host-forget').hidden);
  const texts = async () => page.evaluate(() => [...document.querySelectorAll('#host-forget .hx-forget-item .who')].map((p) => p.textContent));
  assert.deepEqual(await texts(), [`«${turning}» (127.0.4.9) pidió que se le olvide`, '«Pixel de Ana» (127.0.4.10) pidió que se le olvide']);
  // The name cannot turn the address around: it is isolated.
  assert.equal(await page.locator('#host-forget .hx-forget-item[data-id="tele"] .who bdi.name').textContent(), turning);
  await page.evaluate(() => window.I18N.setLang('en'));
  await until(page, () => document.querySelector('#host-forget .who').textContent.endsWith('asked to be forgotten'));
  assert.deepEqual(await texts(), [`«${turning}» (127.0.4.9) asked to be forgotten`, '«Pixel de Ana» (127.0.4.10) asked to be forgotten']);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#host-forget [data-id="ana"] button')].map((b) => b.textContent)), ['Forget', 'Keep']);
  await page.evaluate(() => window.I18N.setLang('es'));

  const keeping = page.waitForRequest((r) => r.url().includes('/__host/forget-keep'));
  await page.click('#host-forget [data-id="ana"] button.keep');
  assert.equal(new URL((await keeping).url()).searchParams.get('id'), 'ana');
  assert.equal(await page.locator('#host-forget [data-id="ana"]').count(), 0);
  const forgetting = page.waitForRequest((r) => r.url().includes('/__host/forget?'));
  await page.click('#host-forget [data-id="tele"] button.forget');
  assert.equal(new URL((await forgetting).url()).searchParams.get('id'), 'tele');
  await until(page, () => document.getElementById('host-forget').hidden);
  // The bench's host forgot the Tele, and only it: the paired list has two left.
  await until(page, () => document.querySelectorAll('.hx-clients .hx-client').length === 2);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a newcomer that says it is a paired device starts untrusted and the person chooses which stays', async () => {
  const { context, page, errors } = await openPage('host');
  await until(page, () => document.querySelectorAll('.hx-clients .hx-claim').length === 1);
  const claim = '.hx-clients .hx-claim[data-id="nuevo"]';
  assert.equal(await page.locator(`${claim} p`).textContent(),
    'Dice que es «Pixel de Ana», de vuelta tras reinstalar la app: nada lo prueba. Empieza sin confianza y «Pixel de Ana» sigue hasta que elijas.');
  assert.equal(await page.locator(`${claim} .forget-old`).textContent(), 'Olvidar «Pixel de Ana»');
  await page.evaluate(() => window.I18N.setLang('en'));
  await until(page, (c) => document.querySelector(`${c} .keep-both`).textContent === 'Keep both', claim);
  assert.equal(await page.locator(`${claim} .forget-old`).textContent(), 'Forget “Pixel de Ana”');
  await page.evaluate(() => window.I18N.setLang('es'));
  await until(page, (c) => document.querySelector(`${c} .keep-both`).textContent === 'Mantener los dos', claim);
  // Keeping both drops the newcomer's claim at the bench's host: the line goes, both stay.
  const keeping = page.waitForRequest((r) => r.url().includes('/__host/keep-both'));
  await page.click(`${claim} .keep-both`);
  assert.equal(new URL((await keeping).url()).searchParams.get('id'), 'nuevo');
  await until(page, () => document.querySelectorAll('.hx-clients .hx-claim').length === 0);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.hx-clients .hx-cname')].map((e) => e.textContent)).then((n) => n.sort()),
    ['Pixel', 'Pixel de Ana']);
  assert.deepEqual(errors, []);
  await context.close();
});
