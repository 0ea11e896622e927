// The real program with its streaming host on, in a network of the test's own (the host's ports
// are fixed), and the test GameStream client pairing from other loopback addresses. Home shows the
// waiting attempt with its name, address and time and a PIN field that takes digits only and does
// not move when a message appears; a PIN that does not match is said in the window, in both
// languages, and in the log, and the attempt visibly leaves the box; the right PIN pairs. Then a
// crowd: each address beside its name, all but the picked client refused at once and held back,
// and a plain /unpair shown as an ask.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { readToken, rememberWindowToken, asWindowPage, freePort, answering, launchChromium, until, eventually } from './page_bench.mjs';

const program = process.env.LARKSPOOL_BIN;
const pairTool = process.env.GAMESTREAM_PAIR_BIN;
const hostPort = 7577;  // the host's own
const started = [];
let browser;

// Ends every program and client started so far (the host's ports are fixed: one program at a time).
async function stopStarted() {
  for (const { child, root } of started.splice(0)) {
    if (child.exitCode === null && child.signalCode === null) {
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await ended;
    }
    if (root) rmSync(root, { recursive: true, force: true });
  }
}

after(async () => {
  if (browser) await browser.close();
  await stopStarted();
});

async function startProgram() {
  assert.ok(program, 'LARKSPOOL_BIN names the program');
  const root = mkdtempSync(join(tmpdir(), 'larkspool-pinbox-'));
  mkdirSync(join(root, 'Larkspool'), { recursive: true });
  mkdirSync(join(root, 'config'), { recursive: true });
  writeFileSync(join(root, 'Larkspool', 'config.ini'), 'host_enabled=1\nhost_remote=0\nserver=127.0.0.1:1\nservers=127.0.0.1:1\n');
  const port = await freePort();
  const child = spawn(program, ['--tray'], {
    env: {
      PATH: '/usr/bin:/bin', HOME: root, LOCALAPPDATA: root, XDG_CONFIG_HOME: join(root, 'config'),
      LARKSPOOL_UI_PORT: String(port), LARKSPOOL_USBIP_PORT: String(await freePort()), LARKSPOOL_RENDEZVOUS: '127.0.0.1:1',
      LARKSPOOL_PUBLIC_IP_URLS: '', LARKSPOOL_UPDATE_URL: 'http://127.0.0.1:1',
      DISPLAY: ':97', XDG_SESSION_TYPE: 'x11',
    },
    stdio: 'ignore',
  });
  started.push({ child, root });
  await answering(port);
  await eventually(() => existsSync(join(root, 'Larkspool', `ui-token-${port}`)));
  await answering(hostPort);
  const base = `http://127.0.0.1:${port}`;
  rememberWindowToken(base, readToken(root, port));
  return { base, log: () => readFileSync(join(root, 'Larkspool', 'larkspool-puente.log'), 'utf8') };
}

// One pairing by the test client; resolves with its exit code and what it printed.
function pairFrom(from, pin, uniqueid = `C${from.replaceAll('.', '')}`) {
  const child = spawn(pairTool, ['--port', String(hostPort), '--from', from, '--name', 'Salón', '--uniqueid', uniqueid, '--pin', pin],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  started.push({ child, root: null });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  return new Promise((resolve) => child.once('exit', (code) => resolve({ code, out })));
}

const texts = {
  es: { from: (a) => `Desde ${a}, a las `, wrong: '«Salón»: el PIN no coincidía. Pide al cliente que lo intente otra vez.', paired: '«Salón» ya está emparejado.', who: '«Salón» quiere emparejarse' },
  en: { from: (a) => `From ${a}, at `, wrong: '“Salón”: the PIN did not match. Ask the client to try again.', paired: '“Salón” is paired.', who: '“Salón” wants to pair' },
};

test('Home lists the waiting attempt, says a PIN that did not match and pairs with the right one, in both languages', async () => {
  assert.ok(pairTool, 'GAMESTREAM_PAIR_BIN names the test client');
  const { base, log } = await startProgram();
  browser = await launchChromium();
  const context = await browser.newContext({ viewport: { width: 1500, height: 800 } });
  await asWindowPage(context);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(`${base}/`);
  // The program's first "info" event has come once the USB/IP address shows.
  await until(page, () => /^127\.0\.0\.1:\d+$/.test(document.querySelector('[data-bind="usbip"]').textContent));
  await page.click('#rail [data-p="inicio"]');

  let n = 20;
  for (const lang of ['es', 'en']) {
    await page.evaluate((l) => window.I18N.setLang(l), lang);
    const t = texts[lang];
    // A wrong PIN: the client shows 4321, the person types 1111.
    const from = `127.0.0.${n++}`;
    const wrong = pairFrom(from, '4321');
    await until(page, (a) => {
      const box = document.getElementById('home-pin-box');
      return !box.hidden && [...box.querySelectorAll('.hx-pin-item:not(.gone) .from')].some((p) => p.textContent.includes(a));
    }, from);
    const item = page.locator('#home-pin-list .hx-pin-item:not(.gone)');
    assert.equal(await item.locator('.who').textContent(), t.who);
    assert.match(await item.locator('.from').textContent(), new RegExp(`^${t.from(from).replaceAll('.', '\\.')}\\d{1,2}:\\d{2}:\\d{2}\\. `));
    assert.equal(await page.locator('#home-pin-list input[type=radio]:checked').count(), 1);
    // Digits only; the row stays where it is when a message appears.
    await page.click('#home-pin');
    await page.keyboard.type('1a1b-1 1');
    assert.equal(await page.inputValue('#home-pin'), '1111');
    // Measured from the list's end: an attempt that left after its few seconds takes its line with it.
    // Both read in one turn of the page: a row leaving between two reads would move one and not the other.
    const row = () => page.evaluate(() => document.getElementById('home-pin').getBoundingClientRect().top -
      document.getElementById('home-pin-list').getBoundingClientRect().bottom);
    const before = await row();
    await page.fill('#home-pin', '11');
    await page.click('#home-pin-go');
    assert.notEqual(await page.locator('#home-pin-msg').textContent(), '');
    assert.equal(await row(), before);
    await page.fill('#home-pin', '1111');
    await page.press('#home-pin', 'Enter');
    await until(page, (w) => document.getElementById('home-pin-msg').textContent === w, t.wrong);
    assert.equal(await row(), before);
    // The attempt leaves the box visibly: struck through, then gone; the message stays.
    assert.ok(await page.locator('#home-pin-list .hx-pin-item.gone').count() >= 1 || await page.locator('#home-pin-list .hx-pin-item').count() === 0);
    assert.equal(await page.locator('#home-pin-box').isVisible(), true);
    assert.equal(await page.locator('#host-pin-msg').textContent(), t.wrong);  // the Streaming screen says the same
    const wrongEnd = await wrong;
    assert.equal(wrongEnd.code, 1, wrongEnd.out);
    assert.match(wrongEnd.out, /401 Incorrect PIN/);
    await eventually(() => log().includes('host de streaming: el PIN escrito para «Salón» (' + from + ') no coincide con el del cliente'));

    // The right PIN pairs.
    const from2 = `127.0.0.${n++}`;
    const right = pairFrom(from2, '4321');
    await until(page, (a) => [...document.querySelectorAll('#home-pin-list .hx-pin-item:not(.gone) .from')].some((p) => p.textContent.includes(a)), from2);
    await page.fill('#home-pin', '4321');
    await page.click('#home-pin-go');
    await until(page, (w) => document.getElementById('home-pin-msg').textContent === w, t.paired);
    const rightEnd = await right;
    assert.equal(rightEnd.code, 0, rightEnd.out);
    assert.match(rightEnd.out, /applist over https: answered/);
  }
  const shot = await page.screenshot();
  if (process.env.LARKSPOOL_TEST_ARTEFACTS) {
    mkdirSync(process.env.LARKSPOOL_TEST_ARTEFACTS, { recursive: true });
    writeFileSync(join(process.env.LARKSPOOL_TEST_ARTEFACTS, 'pin-box-home.png'), shot);
  }
  assert.deepEqual(errors, []);
  await context.close();
});

// A plain request to the host's HTTP port from a loopback address of the test's choosing.
function plainGet(from, path) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port: hostPort, path, localAddress: from }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve(body));
    });
    req.on('error', reject);
  });
}

test('Home lists a crowd by address, refuses all but the picked client at once, and asks before forgetting', async () => {
  await stopStarted();
  const { base, log } = await startProgram();
  browser = browser || await launchChromium();
  const context = await browser.newContext({ viewport: { width: 1500, height: 800 } });
  await asWindowPage(context);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(`${base}/`);
  await until(page, () => /^127\.0\.0\.1:\d+$/.test(document.querySelector('[data-bind="usbip"]').textContent));
  await page.click('#rail [data-p="inicio"]');
  await page.evaluate(() => window.I18N.setLang('en'));

  // Five strangers named as the user's client, then the user's client itself.
  const crowd = [];
  for (let i = 1; i <= 5; i++) crowd.push(pairFrom(`127.0.5.${i}`, '9999'));
  await until(page, () => document.querySelectorAll('#home-pin-list .hx-pin-item:not(.gone)').length === 5);
  const user = pairFrom('127.0.6.1', '2468', 'USERCLIENT');
  const row = '#home-pin-list .hx-pin-item:not(.gone)';
  await until(page, (r) => [...document.querySelectorAll(`${r} .addr`)].some((a) => a.textContent === '127.0.6.1'), row);
  assert.match(await page.locator('#home-pin-many').textContent(), /^6 clients are waiting to pair\./);
  await page.locator(row).filter({ has: page.locator('.addr', { hasText: '127.0.6.1' }) }).click();
  await page.click('#home-pin-others');
  await until(page, () => /^5 refused/.test(document.getElementById('home-pin-msg').textContent));
  for (const stranger of crowd) {
    const end = await stranger;
    assert.equal(end.code, 1, end.out);
    assert.match(end.out, /403 The person at the PC refused this pairing/);
  }
  await until(page, (r) => document.querySelectorAll(r).length === 1, row);
  await eventually(() => log().includes('se rechazan desde la interfaz, de una vez, los otros 5 emparejados'));
  // A stranger refused comes back from its address with a new certificate and uniqueid: held back.
  const back = await pairFrom('127.0.5.3', '9999', 'BACKAGAIN');
  assert.match(back.out, /403 The person at the PC refused this pairing/);
  await page.fill('#home-pin', '2468');
  await page.click('#home-pin-go');
  await until(page, () => document.getElementById('home-pin-msg').textContent === '“Salón” is paired.');
  const paired = await user;
  assert.equal(paired.code, 0, paired.out);

  // Anyone may send a plain /unpair naming it: the Streaming screen asks, and nothing goes meanwhile.
  assert.match(await plainGet('127.0.6.9', '/unpair?uniqueid=USERCLIENT'), /status_code="401"/);
  await page.click('#rail [data-p="host"]');
  await until(page, () => !document.getElementById('host-forget').hidden);
  assert.equal(await page.locator('#host-forget .who').textContent(), '«Salón» (127.0.6.9) asked to be forgotten');
  await eventually(() => log().includes('host de streaming: «Salón» (127.0.6.9) pidió que se le olvide'));
  await page.click('#host-forget button.keep');
  await until(page, () => document.getElementById('host-forget').hidden);
  await until(page, () => document.querySelectorAll('.hx-clients .hx-client .hx-cname').length === 1);
  assert.deepEqual(errors, []);
  await context.close();
});
