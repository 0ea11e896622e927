// The real program with its streaming host on, in a network namespace of the test's own (the host's
// ports are fixed), and a GameStream client that paired through the page's PIN box launching
// applications over HTTPS as a client does: one that quits at once, and one whose program went away
// after it was saved. The Streaming screen says, in the page's language, how the first ended (its
// exit status and the last lines it wrote) and why the second did not start; so does the log.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { request } from 'node:https';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync, existsSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { readToken, rememberWindowToken, asWindowPage, freePort, answering, launchChromium, until, eventually } from './page_bench.mjs';

const program = process.env.LARKSPOOL_BIN;
const pairTool = process.env.GAMESTREAM_PAIR_BIN;
const [httpPort, httpsPort] = [7577, 7578];  // the host's own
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

async function startProgram() {
  assert.ok(program, 'LARKSPOOL_BIN names the program');
  const root = mkdtempSync(join(tmpdir(), 'larkspool-append-'));
  mkdirSync(join(root, 'Larkspool'), { recursive: true });
  mkdirSync(join(root, 'config'), { recursive: true });
  writeFileSync(join(root, 'Larkspool', 'config.ini'), 'host_enabled=1\nhost_remote=0\nserver=127.0.0.1:1\nservers=127.0.0.1:1\n');
  const port = await freePort();
  const child = spawn(program, ['--tray'], {
    env: {
      PATH: '/usr/bin:/bin', HOME: root, LOCALAPPDATA: root, XDG_CONFIG_HOME: join(root, 'config'),
      LARKSPOOL_UI_PORT: String(port), LARKSPOOL_USBIP_PORT: String(await freePort()), LARKSPOOL_RENDEZVOUS: '127.0.0.1:1',
      LARKSPOOL_PUBLIC_IP_URLS: '', LARKSPOOL_UPDATE_URL: 'http://127.0.0.1:1', LARKSPOOL_PAD_BUS: 'emulated',
      LARKSPOOL_DISPLAYS: 'emulated', DISPLAY: ':94', XDG_SESSION_TYPE: 'x11',
    },
    stdio: 'ignore',
  });
  started.push({ child, root });
  await answering(port);
  await eventually(() => existsSync(join(root, 'Larkspool', `ui-token-${port}`)));
  await answering(httpPort);
  const base = `http://127.0.0.1:${port}`;
  rememberWindowToken(base, readToken(root, port));
  return { root, base, log: () => readFileSync(join(root, 'Larkspool', 'larkspool-puente.log'), 'utf8') };
}

// Pairs the test client through the page's PIN box; its certificate and key are kept for the launches.
async function pairThroughThePage(page, keep) {
  const child = spawn(pairTool, ['--port', String(httpPort), '--name', 'Salón TV', '--uniqueid', 'C0FFEE0123456789',
    '--pin', '4321', '--keep', keep], { stdio: ['ignore', 'pipe', 'pipe'] });
  started.push({ child, root: null });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const ended = new Promise((resolve) => child.once('exit', resolve));
  await until(page, () => [...document.querySelectorAll('#home-pin-list .hx-pin-item:not(.gone)')].length > 0);
  await page.fill('#home-pin', '4321');
  await page.click('#home-pin-go');
  assert.equal(await ended, 0, out);
  return { cert: readFileSync(`${keep}.crt`), key: readFileSync(`${keep}.key`) };
}

// One launch as a client asks for it: over HTTPS with the paired certificate.
function launch(client, appid) {
  const query = `uniqueid=C0FFEE0123456789&appid=${appid}&mode=1280x720x60&rikey=00112233445566778899aabbccddeeff&rikeyid=7`;
  return new Promise((resolve, reject) => {
    const asked = request({ host: '127.0.0.1', port: httpsPort, path: `/launch?${query}`, cert: client.cert, key: client.key,
      rejectUnauthorized: false }, (reply) => {
      let body = '';
      reply.on('data', (d) => { body += d; });
      reply.on('end', () => resolve({ status: reply.statusCode, body }));
    });
    asked.on('error', reject);
    asked.end();
  });
}

test('a launch that cannot start and an application that quits at once are said on the page and in the log', async () => {
  assert.ok(pairTool, 'GAMESTREAM_PAIR_BIN names the test client');
  const { root, base, log } = await startProgram();
  browser = await launchChromium();
  const context = await browser.newContext({ viewport: { width: 1500, height: 800 } });
  await asWindowPage(context);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(`${base}/`);
  await page.evaluate(() => window.I18N.setLang('en'));
  await until(page, () => !!document.getElementById('home-pin-box'));
  const client = await pairThroughThePage(page, join(root, 'client'));

  // Two applications, saved as the set-up sheet saves them: a program that quits at once after two
  // lines, and one whose program goes away once saved.
  const gone = join(root, 'juego');
  writeFileSync(gone, '#!/bin/sh\nexit 0\n');
  chmodSync(gone, 0o700);
  const save = (entry) => page.evaluate((e) => document.qvTransport.call('hostAppSave', e), entry);
  const quits = await save({ title: 'Corto', target: '/bin/sh', image: '', close: '0', dir: '', id: '0',
    args: '-c \'echo "no encuentro los datos"; echo "falta: partida.sav" >&2; exit 3\'' });
  const away = await save({ title: 'Ausente', target: gone, image: '', close: '0', dir: '', args: '', id: '0' });
  assert.ok(quits.ok && away.ok, JSON.stringify([quits, away]));
  rmSync(gone);
  const apps = (await page.evaluate(() => document.qvTransport.call('hostApps'))).apps;
  const idOf = (title) => apps.find((a) => a.title === title).id;
  await page.click('#rail [data-p="host"]');
  const cell = (cls) => page.evaluate((c) => {
    const el = document.querySelector(`#host-live-in .${c}`);
    return el ? [...el.children].map((e) => e.textContent) : null;
  }, cls);

  // The one whose program is gone: refused to the client, and said why in English.
  const refused = await launch(client, idOf('Ausente'));
  assert.equal(refused.status, 200);
  assert.match(refused.body, /status_code="500"/);
  await until(page, () => document.querySelector('#host-live-in .hx-launch-failed') !== null);
  assert.deepEqual(await cell('hx-launch-failed'), ['Last application', 'The application could not be started.',
    `“Ausente” did not start: there is nothing at ${gone}.`]);
  assert.equal(await page.getAttribute('#host-tag', 'title'),
    `The application could not be started. · “Ausente” did not start: there is nothing at ${gone}.`);

  // The one that quits: the stream ends, and the page says how the application ended.
  const quit = await launch(client, idOf('Corto'));
  assert.match(quit.body, /status_code="200"/);
  await until(page, () => document.querySelector('#host-live-in .hx-app-ended') !== null);
  assert.deepEqual(await cell('hx-app-ended'), ['Last application', '“Corto” ended with exit status 3', 'The last it wrote:',
    'no encuentro los datos\nfalta: partida.sav']);
  await page.evaluate(() => window.I18N.setLang('es'));
  assert.deepEqual(await cell('hx-app-ended'), ['Última aplicación', '«Corto» terminó con el código de salida 3',
    'Lo último que escribió:', 'no encuentro los datos\nfalta: partida.sav']);
  await eventually(() => log().includes('host de streaming: sesión terminada (AppExited)'));
  assert.ok(log().includes('host de streaming: la aplicación «Corto» terminó con el código de salida 3, y la sesión ' +
    'termina con ella; lo último que escribió: «no encuentro los datos» «falta: partida.sav»'), log());
  assert.deepEqual(errors, []);
  await context.close();
});
