// The real program with its streaming host on, in a network namespace of the test's own that starts
// with loopback alone, as a PC that started before its network came up. The test adds and removes
// addresses, a route and a link there; the window's addresses (Home and Streaming), the host's
// answer to a client and the log follow each change while the program and its host keep running.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { readToken, rememberWindowToken, asWindowPage, freePort, answering, launchChromium, until, eventually } from './page_bench.mjs';

const program = process.env.LARKSPOOL_BIN;
const hostPort = 7577;  // the host's own
const started = [];
let browser;

after(async () => {
  if (browser) await browser.close();
  for (const { child, root } of started) {
    if (child.exitCode === null) {
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await ended;
    }
    if (root) rmSync(root, { recursive: true, force: true });
  }
});

// Only ever in the namespace the test's command made (unshare -n).
const ip = (...args) => execFileSync('/usr/sbin/ip', args, { stdio: ['ignore', 'ignore', 'inherit'] });

async function startProgram() {
  assert.ok(program, 'LARKSPOOL_BIN names the program');
  const root = mkdtempSync(join(tmpdir(), 'larkspool-address-'));
  mkdirSync(join(root, 'Larkspool'), { recursive: true });
  mkdirSync(join(root, 'config'), { recursive: true });
  writeFileSync(join(root, 'Larkspool', 'config.ini'), 'host_enabled=1\nhost_remote=0\nserver=127.0.0.1:1\nservers=127.0.0.1:1\n');
  const port = await freePort();
  const child = spawn(program, ['--tray'], {
    env: {
      PATH: '/usr/bin:/bin', HOME: root, LOCALAPPDATA: root, XDG_CONFIG_HOME: join(root, 'config'),
      LARKSPOOL_UI_PORT: String(port), LARKSPOOL_USBIP_PORT: String(await freePort()), LARKSPOOL_RENDEZVOUS: '127.0.0.1:1',
      LARKSPOOL_PUBLIC_IP_URLS: '', LARKSPOOL_UPDATE_URL: 'http://127.0.0.1:1', LARKSPOOL_PAD_BUS: 'emulated',
      LARKSPOOL_DISPLAYS: 'emulated', DISPLAY: ':96', XDG_SESSION_TYPE: 'x11',
    },
    stdio: 'ignore',
  });
  started.push({ child, root });
  await answering(port);
  await eventually(() => existsSync(join(root, 'Larkspool', `ui-token-${port}`)));
  await answering(hostPort);
  const base = `http://127.0.0.1:${port}`;
  rememberWindowToken(base, readToken(root, port));
  return { child, base, log: () => readFileSync(join(root, 'Larkspool', 'larkspool-puente.log'), 'utf8') };
}

// What the host tells a client that asks who it is, over plain HTTP as a first contact does.
async function localIpAnswered() {
  const reply = await fetch(`http://127.0.0.1:${hostPort}/serverinfo?uniqueid=0123456789ABCDEF`);
  const body = await reply.text();
  const found = /<LocalIP>([^<]*)<\/LocalIP>/.exec(body);
  return found ? found[1] : body;
}

test('the addresses the window gives follow the network as it comes, changes and goes, without a restart', async () => {
  const { child, base, log } = await startProgram();
  browser = await launchChromium();
  const context = await browser.newContext({ viewport: { width: 1500, height: 800 } });
  await asWindowPage(context);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(`${base}/`);
  await page.evaluate(() => window.I18N.setLang('en'));
  const shown = () => page.evaluate(() => ({
    home: [...document.querySelectorAll('#home-point-addr .hx-addr')].map((e) => e.textContent),
    host: [...document.querySelectorAll('#host-point .hx-addr')].map((e) => e.textContent),
  }));
  const untilShown = (want) => until(page, (w) => {
    const list = (sel) => JSON.stringify([...document.querySelectorAll(sel)].map((e) => e.textContent));
    return list('#home-point-addr .hx-addr') === JSON.stringify(w) && list('#host-point .hx-addr') === JSON.stringify(w);
  }, want);

  // Loopback alone: the PC reaches itself only.
  await untilShown(['127.0.0.1:7577']);
  assert.equal(await localIpAnswered(), '127.0.0.1');
  const starts = () => (log().match(/host de streaming: escuchando en /g) || []).length;
  assert.equal(starts(), 1);

  // The network comes up: an address, then the route through it, which makes it the address the
  // host tells a client to reach it at.
  ip('addr', 'add', '10.77.0.5/24', 'dev', 'lo');
  await untilShown(['10.77.0.5:7577']);
  ip('route', 'add', 'default', 'dev', 'lo', 'src', '10.77.0.5');
  await settles(localIpAnswered, '10.77.0.5');
  // A second adapter counts only while its link is there: a cable in, a cable out.
  ip('link', 'add', 'v0', 'type', 'veth', 'peer', 'name', 'v1');
  ip('addr', 'add', '10.79.0.1/24', 'dev', 'v0');
  ip('link', 'set', 'v0', 'up');
  ip('link', 'set', 'v1', 'up');
  await untilShown(['10.77.0.5:7577', '10.79.0.1:7577']);
  ip('link', 'set', 'v1', 'down');
  await untilShown(['10.77.0.5:7577']);
  ip('link', 'set', 'v1', 'up');
  await untilShown(['10.77.0.5:7577', '10.79.0.1:7577']);
  // The first address goes, and with it the route: the other one is left.
  ip('addr', 'del', '10.77.0.5/24', 'dev', 'lo');
  await untilShown(['10.79.0.1:7577']);
  await settles(localIpAnswered, '127.0.0.1');
  // Only loopback left: the PC reaches itself only, again.
  ip('link', 'del', 'v0');
  await untilShown(['127.0.0.1:7577']);
  assert.deepEqual(await shown(), { home: ['127.0.0.1:7577'], host: ['127.0.0.1:7577'] });
  // All along one program and one start of its host; the log said each change.
  assert.equal(child.exitCode, null);
  assert.equal(starts(), 1);
  const said = log();
  for (const list of ['10.77.0.5:7577', '10.77.0.5:7577, 10.79.0.1:7577', '10.79.0.1:7577', '127.0.0.1:7577'])
    assert.ok(said.includes(`host de streaming: la red de este PC ha cambiado; un cliente lo encuentra ahora en ${list}\n`), list);
  assert.deepEqual(errors, []);
  await context.close();
});

// Resolves once the async look gives the value wanted, asking again after each answer; fails after
// a guard only a fault reaches.
async function settles(look, want, guardMs = 60000) {
  const end = Date.now() + guardMs;
  for (;;) {
    const got = await look();
    if (got === want) return;
    if (Date.now() > end) throw new Error(`still ${got}, never ${want}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
