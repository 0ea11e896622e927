// The Streaming screen names the device that plays from this PC as the client (a laptop, a TV, a
// phone alike), in both languages: its rows, every row's help balloon, the live panel, the set-up
// sheet and a value dialog. The phone is named only where the phone app alone is meant.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium, until, screenBench } from './page_bench.mjs';
import { shownTexts } from './screen_checks.mjs';

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { if (browser) await browser.close(); });

const now = () => Math.floor(Date.now() / 1000);
const hostOn = (extra = {}) => ({
  on: true, address: '127.0.0.20:7577', hostname: 'sobremesa', clients: 1, pairing: null, session: null, error: null,
  public: '', addresses: ['127.0.0.20:7577'], ...extra,
});
const waiting = {
  client: 'Salón', phase: 'announced', width: 1920, height: 1080, fps: 60, codec: 'H.264', bitrate_kbps: 20000,
  control: false, since: now() - 30, host_audio: 'muted', audio_channels: 2, first_frame_ms: 0, display_note: null,
  stats: { frames: 0, bytes: 0, idr: 0, repeats: 0, rfi: 0, audio_frames: 0, audio_silence: 0, behind: 0 },
};

const settingRows = '#hostx .hx-row[data-key]';

// Every text the screen shows now, with the help balloon of each visible setting (a row's focus
// opens it) and of each section title that has one (the pointer over it opens it).
async function everyText(page) {
  const texts = new Set(await shownTexts(page, 'host'));
  // The balloon a focus or a pointer opened, once it shows the help of `label`. A scroll puts the
  // balloon away, so the element is brought into view first and the scroll's event let pass.
  const balloonOf = async (element, open, label) => {
    await element.scrollIntoViewIfNeeded();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await open();
    await until(page, (label) => {
      const b = document.getElementById('hx-balloon');
      return !b.hidden && b.querySelector('.hx-bt')?.textContent === label;
    }, label);
    texts.add(await page.locator('#hx-balloon').textContent());
  };
  const count = await page.locator(settingRows).count();
  for (let i = 0; i < count; i += 1) {
    const row = page.locator(settingRows).nth(i);
    if (!(await row.isVisible())) continue;
    const label = await row.evaluate((r) => r.querySelector('.hx-rl').firstChild.textContent);
    await balloonOf(row, () => row.focus(), label);
  }
  for (const sect of ['codificador', 'aparatos']) {
    const title = page.locator(`.hx-sect[data-sect="${sect}"] .hx-st`);
    await balloonOf(title, () => title.hover(), await title.textContent());
    await page.mouse.move(0, 0);
  }
  return texts;
}

test('the Streaming screen calls the streaming device the client, and the phone only the phone app', async (t) => {
  const { harness, page, send, errors } = await screenBench(browser, t);
  await harness.send(`host ${JSON.stringify({ clients: [{ id: 'aaa', name: 'Salón', trusted: false, seen: now() - 60 }], apps: [] })}`);
  await send('host', hostOn());
  await page.keyboard.press('Control+3');
  await page.click('.hx-sect[data-sect="codificador"] .hx-sh');
  const seen = { en: new Set(), es: new Set() };
  for (const lang of ['en', 'es']) {
    await page.evaluate((c) => window.I18N.setLang(c), lang);
    const add = (texts) => texts.forEach((x) => seen[lang].add(x));
    add(await everyText(page));
    // A session whose client has not opened its control channel yet.
    await send('host', hostOn({ session: waiting }));
    add(await shownTexts(page, 'host'));
    await send('host', hostOn());
    // The set-up sheet, and the rate cap's choices.
    await page.click('#hx-setup-row');
    add(await shownTexts(page, 'host'));
    await page.click('#hx-setup-close');
    await until(page, () => document.getElementById('hx-setup').hidden);
    await page.click('.hx-row[data-key="host_max_mbps"]');
    await until(page, () => !document.getElementById('hx-dialog').hidden);
    add(await shownTexts(page, 'host'));
    await page.click('#hx-dlg-close');
    await until(page, () => document.getElementById('hx-dialog').hidden);
  }
  const phone = { en: /phone/i, es: /móvil/i };
  const app = { en: /phone app/gi, es: /app (larkspool )?del móvil/gi };
  for (const lang of ['en', 'es']) {
    const wrong = [...seen[lang]].filter((x) => phone[lang].test(x.replace(app[lang], '')));
    assert.deepEqual(wrong, [], lang);
  }
  // The client by its name where the device is meant.
  for (const text of ['Waiting for the client', 'Client’s resolution', 'The PC display the client will see.'])
    assert.ok([...seen.en].some((x) => x.includes(text)), text);
  for (const text of ['Esperando al cliente', 'Resolución del cliente', 'La pantalla del PC que verá el cliente.'])
    assert.ok([...seen.es].some((x) => x.includes(text)), text);
  // What only the phone app applies still says so.
  assert.ok([...seen.en].some((x) => x.includes('Only the Larkspool phone app applies these')));
  assert.deepEqual(errors, []);
});
