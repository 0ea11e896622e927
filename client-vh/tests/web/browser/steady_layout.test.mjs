// The page does not move under the pointer: the PIN box of a finished pairing leaves only once the
// pointer is off the screen, a line saying why a setting was refused moves no Settings card to
// another column, and at the window's smallest size descriptions keep their lines and the rail's
// labels show whole, in both languages.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium, until, screenBench } from './page_bench.mjs';
import { keepScreenshot } from './screen_checks.mjs';

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { if (browser) await browser.close(); });

const now = () => Math.floor(Date.now() / 1000);
const hostOn = (extra = {}) => ({
  on: true, address: '127.0.0.20:7577', hostname: 'sobremesa', clients: 1, pairing: null, session: null, error: null,
  public: '', addresses: ['127.0.0.20:7577'], ...extra,
});
const top = (page, sel) => page.locator(sel).first().evaluate((el) => el.getBoundingClientRect().top);

test('the PIN box of a finished pairing stays while the pointer is on the screen, then leaves', async (t) => {
  const { harness, page, send, errors } = await screenBench(browser, t, { clock: true });
  await harness.send(`host ${JSON.stringify({ clients: [], apps: [] })}`);
  const attempt = { id: 'c9', device: 'Salón', attempt: 41, from: '127.0.0.66', since: now() };
  await send('host', hostOn({ pairing: [attempt] }));
  await page.keyboard.press('Control+3');
  await until(page, () => !document.getElementById('host-pin-box').hidden);
  // Paired: the box says so and stays its minute.
  await send('host', hostOn({ pairing: null, pairing_end: { attempt: 41, device: 'Salón', paired: true } }));
  await until(page, () => document.getElementById('host-pin-msg').textContent.includes('Salón'));
  // The screen lays its columns out at the next frame, which the held clock gives.
  await page.clock.runFor(100);
  // The pointer rests on a switch below the box while the minute passes.
  const row = '.hx-row[data-key="host_input_mouse"]';
  await page.locator(row).scrollIntoViewIfNeeded();
  await page.hover(row);
  const before = await top(page, row);
  await page.clock.runFor(61_000);
  await page.clock.runFor(5_000);
  assert.equal(await page.isVisible('#host-pin-box'), true);
  assert.equal(await top(page, row), before);
  // The pointer leaves the screen: the box goes.
  await page.mouse.move(2, 2);
  await until(page, () => document.getElementById('host-pin-box').hidden);
  assert.deepEqual(errors, []);
});

test('a refused server puts its reason in its card and moves no card to another column', async (t) => {
  const { page, errors } = await screenBench(browser, t);
  await page.keyboard.press('Control+5');
  const places = () => page.evaluate(() => [...document.querySelectorAll('.set-card')].map((c) => {
    const r = c.getBoundingClientRect();
    return { title: c.querySelector('h2').textContent, server: !!c.querySelector('#cfg-server'), left: Math.round(r.left), top: Math.round(r.top) };
  }));
  await until(page, () => document.querySelector('.set-card').getBoundingClientRect().width > 0);
  const before = await places();
  await page.fill('#cfg-server', 'no es una dirección');
  await page.click('#cfg-server-go');
  await until(page, () => !document.getElementById('cfg-server-why').hidden);
  const after = await places();
  const grown = before.find((c) => c.server);
  for (let i = 0; i < before.length; i += 1) {
    // Same column; only the cards below the grown one in its own column move, and only down.
    assert.equal(after[i].left, before[i].left, before[i].title);
    if (before[i].left !== grown.left || before[i].top <= grown.top) assert.equal(after[i].top, before[i].top, before[i].title);
    else assert.ok(after[i].top > before[i].top, before[i].title);
  }
  assert.deepEqual(errors, []);
});

test('at the smallest size descriptions keep their lines and the rail shows its labels whole', async (t) => {
  const { page, errors } = await screenBench(browser, t);
  await page.setViewportSize({ width: 940, height: 501 });
  for (const lang of ['es', 'en']) {
    await page.evaluate((c) => window.I18N.setLang(c), lang);
    await page.keyboard.press('Control+5');
    await until(page, () => document.querySelector('.set-card').getBoundingClientRect().width > 0);
    // A description narrower than twelve of its letters is a column of single words.
    const narrow = await page.evaluate(() => [...document.querySelectorAll('[data-page="ajustes"] .set-h')]
      .filter((el) => !el.hidden && el.textContent.trim() && el.getClientRects().length)
      .filter((el) => el.offsetWidth < 6 * parseFloat(getComputedStyle(el).fontSize))
      .map((el) => el.textContent));
    assert.deepEqual(narrow, [], lang);
    await keepScreenshot(page, `smallest-settings-steady-${lang}`);
    const clipped = await page.evaluate(() => [...document.querySelectorAll('.railbtn span')]
      .filter((el) => el.scrollWidth > el.parentElement.clientWidth || el.getBoundingClientRect().right > el.parentElement.getBoundingClientRect().right + 0.5)
      .map((el) => el.textContent));
    assert.deepEqual(clipped, [], lang);
  }
  assert.deepEqual(errors, []);
});
