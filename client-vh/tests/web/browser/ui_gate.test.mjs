// The local interface as Chromium meets it: a page of another loopback origin reads nothing and
// changes nothing, a name rebound to 127.0.0.1 is refused, another account of the machine gets no
// answer at all, the page over TCP carries no token, and the page as the window gets it makes every
// call the page's transport knows. The program runs as a user would start it, on a throwaway data
// folder with every outside endpoint on loopback.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync, existsSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { asWindowPage, tokenLeft, rememberWindowToken, freePort, answering } from './page_bench.mjs';

const program = process.env.LARKSPOOL_BIN;
let root, port, base, token, larkspool, browser;

const configPath = () => join(root, 'Larkspool', 'config.ini');

before(async () => {
  assert.ok(program, 'LARKSPOOL_BIN names the program');
  root = mkdtempSync(join(tmpdir(), 'larkspool-browser-'));
  mkdirSync(join(root, 'Larkspool'), { recursive: true });
  mkdirSync(join(root, 'config'), { recursive: true });
  writeFileSync(configPath(), 'host_enabled=0\nserver=127.0.0.1:1\nservers=127.0.0.1:1\nhost_name=antes\n');
  port = await freePort();
  base = `http://127.0.0.1:${port}`;
  larkspool = spawn(program, ['--tray'], {
    env: {
      PATH: '/usr/bin:/bin', HOME: root, LOCALAPPDATA: root, XDG_CONFIG_HOME: join(root, 'config'),
      LARKSPOOL_UI_PORT: String(port), LARKSPOOL_RENDEZVOUS: '127.0.0.1:1', LARKSPOOL_PUBLIC_IP_URLS: '', LARKSPOOL_UPDATE_URL: 'http://127.0.0.1:1',
    },
    stdio: 'ignore',
  });
  await answering(port);
  // The start leaves its token in a file only its account reads; the page over TCP carries none.
  token = await tokenLeft(root, port);
  assert.match(token, /^[0-9a-f]{32}$/);
  assert.equal(statSync(join(root, 'Larkspool', `ui-token-${port}`)).mode & 0o777, 0o600);
  rememberWindowToken(base, token);
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--headless', '--disable-background-networking', '--disable-component-update',
      '--disable-features=LocalNetworkAccessChecks',
      // Only the rebound name resolves; nothing else leaves the machine.
      '--host-resolver-rules=MAP rebind.test 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
    ],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (larkspool && larkspool.exitCode === null) {
    // Its folder goes only once it has ended: until then it may still write there.
    const ended = new Promise((resolve) => larkspool.once('exit', resolve));
    larkspool.kill('SIGTERM');
    await ended;
  }
  if (root) rmSync(root, { recursive: true, force: true });
});

test('a page of another loopback origin reads nothing and its image changes nothing', async () => {
  const before = readFileSync(configPath(), 'utf8');
  const other = await freePort();
  const page = await browser.newPage();
  // Even holding the token, the foreign page gets nothing.
  await page.route(`http://127.0.0.1:${other}/`, (route) => route.fulfill({
    contentType: 'text/html',
    body: `<!doctype html><body><script>
      window.outcome = {};
      const img = new Image();
      img.onload = img.onerror = () => { window.outcome.image = 'done'; };
      img.src = '${base}/config/set?key=host_name&value=evil&${token}';
      fetch('${base}/config?${token}').then((r) => r.text()).then(
        (text) => { window.outcome.read = text; }, () => { window.outcome.read = 'refused'; });
      fetch('${base}/config?${token}', { mode: 'no-cors' }).then(
        (r) => { window.outcome.opaque = r.type; }, () => { window.outcome.opaque = 'refused'; });
    </script></body>`,
  }));
  await page.goto(`http://127.0.0.1:${other}/`);
  await page.waitForFunction(() => window.outcome.image && window.outcome.read && window.outcome.opaque);
  const outcome = await page.evaluate(() => window.outcome);
  assert.equal(outcome.read, 'refused');
  // The refusals came from the interface itself, not from a failed connection.
  const direct = await fetch(`${base}/config?${token}`, { headers: { Origin: `http://127.0.0.1:${other}` } });
  assert.equal(direct.status, 403);
  assert.ok(outcome.opaque === 'opaque' || outcome.opaque === 'refused');
  assert.equal(readFileSync(configPath(), 'utf8'), before);
  await page.close();
});

test('opened in a browser the page says it works only in the program’s window, and asks nothing', async () => {
  const page = await browser.newPage({ locale: 'en-US' });
  const asked = [];
  page.on('request', (r) => asked.push(new URL(r.url()).pathname));
  await page.goto(`${base}/`);
  await page.locator('#outside').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#outside h1').textContent(), 'This page only works inside Larkspool’s window');
  assert.match(await page.locator('#outside').textContent(), /start Larkspool \(if it is already running, starting it again shows its window\)/);
  assert.equal(await page.locator('#frame').isVisible(), false);
  // Nothing past its own loading and its script's beacon: no event stream, no call.
  assert.deepEqual(asked.filter((p) => !['/', '/__bg', '/__jsok'].includes(p)), []);
  await page.close();
});

test('the page over TCP carries no token', async () => {
  const response = await fetch(`${base}/`);
  assert.equal(response.status, 200);
  const page = await response.text();
  assert.ok(page.includes('<meta name="larkspool-token" content="">'));
  assert.ok(!page.includes(token));
  assert.equal((await fetch(`${base}/__activate`)).status, 403);
});

// As the attack ran it: curl as nobody against a program of another account.
test('another account of the machine gets no answer, not even the page', { skip: process.getuid() !== 0 && 'only root can act as another account' }, () => {
  const before = readFileSync(configPath(), 'utf8');
  const proof = join(root, 'proof');
  const targets = [
    '/', `/__activate?${token}`, `/config?${token}`, `/config/set?key=host_name&value=evil&${token}`,
    `/__host/apps/save?title=x&target=/usr/bin/touch&args=${encodeURIComponent(proof)}&${token}`,
    `/__host/pin?code=1234&${token}`, `/stream?${token}`,
  ];
  for (const target of targets) {
    const curl = spawnSync('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', 'curl', '-s', '-o', '/dev/stdout',
      '-w', '\n%{http_code}', '-H', 'Origin: qv://localhost', `${base}${target}`], { encoding: 'utf8' });
    assert.equal(curl.stdout, '\n000', target);  // no HTTP answer at all
    assert.equal(curl.status, 52, target);       // curl: the server closed without a reply
  }
  assert.equal(readFileSync(configPath(), 'utf8'), before);
  assert.ok(!existsSync(proof));
});

test('a name rebound to 127.0.0.1 is refused', async () => {
  const page = await browser.newPage();
  // Chromium shows its own error page for an empty refusal; the response itself is what counts.
  const statusOf = async (url) => {
    const [response] = await Promise.all([page.waitForResponse(url), page.goto(url).catch(() => null)]);
    return response.status();
  };
  assert.equal(await statusOf(`http://rebind.test:${port}/`), 403);
  assert.equal(await statusOf(`http://rebind.test:${port}/config/set?key=host_name&value=evil&${token}`), 403);
  assert.ok(readFileSync(configPath(), 'utf8').includes('host_name=antes'));
  await page.close();
});

// The page transport's calls: name, route and what the page sends.
const calls = [
  ['haptics', '/haptics', ''], ['vibrate', '/vibrate', 'motor=lm&pattern=pulso'],
  ['rumble', '/rumble', 'lt=0&rt=0&lm=40&rm=0'], ['note', '/note', 't=hola'],
  ['select', '/select', 'vid=045e&pid=02ea'], ['uistate', '/uistate', 's=vib%3Dlm'], ['config', '/config', ''],
  ['cfg', '/config/set', 'key=language&value=es'], ['diag', '/__diag', ''], ['update', '/__update', ''],
  ['pair', '/__pair', 'code=123456'], ['peers', '/__peers', ''], ['forgetPeer', '/__peers/forget', 'id=nadie'],
  ['host', '/__host', ''], ['hostPin', '/__host/pin', 'code=1234&attempt=7'], ['hostClients', '/__host/clients', ''],
  ['hostPinRefuse', '/__host/pin/refuse', 'attempt=7'],
  ['hostForget', '/__host/forget', 'id=nadie'], ['hostCancel', '/__host/cancel', ''],
  ['hostAudioDevices', '/__host/audio-devices', ''], ['hostDisplays', '/__host/displays', ''],
  ['hostApps', '/__host/apps', ''],
  ['hostAppSave', '/__host/apps/save', 'title=Juego&target=%2Fbin%2Ftrue&image=&close=0&args=&dir=&id=0'],
  ['hostAppRemove', '/__host/apps/remove', 'id=5'], ['hostPending', '/__host/pending', ''],
  ['hostDecide', '/__host/decide', 'id=nadie&accept=0'], ['hostTrust', '/__host/trust', 'id=nadie&on=1'],
  ['hostTone', '/__host/tone', 'ch=0&ms=200'], ['hostSpeakers', '/__host/speakers', ''],
  ['hostStage', '/__host/stage', 'op=state'], ['hostTags', '/__host/tags', 'path=%2Fno.mp3'],
  ['foreground', '/__activate', ''],
];

test('the page as the window gets it makes every call of its transport', async () => {
  const page = await browser.newPage();
  await asWindowPage(page);
  const response = await page.goto(`${base}/`);
  assert.equal(response.status(), 200);
  const results = await page.evaluate(async (calls) => {
    const token = document.querySelector('meta[name="larkspool-token"]').getAttribute('content');
    const out = {};
    for (const [name, route, query] of calls) {
      const url = route + '?' + (query ? query + '&' : '') + token;
      try {
        const r = await fetch(url);
        const text = await r.text();
        let json = true;
        if (name !== 'diag') { try { JSON.parse(text); } catch { json = false; } }
        out[name] = { status: r.status, json };
      } catch (e) {
        out[name] = { status: 0, error: String(e) };
      }
    }
    // The event stream opens too, and beacons are counted.
    out.stream = await new Promise((resolve) => {
      const source = new EventSource('/stream?' + token);
      source.onopen = () => { source.close(); resolve('open'); };
      source.onerror = () => { source.close(); resolve('error'); };
    });
    // The page's own script reports itself once; a second beacon counts once more.
    const report = async () => (await fetch('/__diag?' + token)).text();
    while (!/\ninit=0 page=1 /.test(await report())) await new Promise((r) => setTimeout(r, 20));
    await new Promise((resolve) => { const img = new Image(); img.onload = img.onerror = resolve; img.src = '/__jsok?page&' + token; });
    out.report = await report();
    return out;
  }, calls);
  for (const [name] of calls) {
    assert.equal(results[name].status, 200, `${name}: ${JSON.stringify(results[name])}`);
    assert.ok(name === 'diag' || results[name].json, `${name} answers JSON`);
  }
  assert.equal(results.stream, 'open');
  assert.match(results.report, /\n--- contadores de la página ---\ninit=0 page=2 [^\n]*\n$/);
  // The report opens with what the program is and where it runs, then its settings and its devices.
  assert.match(results.report, /^Larkspool 1\.0\.1 \(commit ([0-9a-f]{12}\+?|unknown)\)\n--- sistema ---\nsistema operativo: /);
  for (const part of ['\nnúcleo: Linux ', '\nsesión de escritorio: ', '\nservidor X: ', '\nsalidas X:', '\nsonido: ',
    '\nsalidas de sonido:', '\ncarpeta de datos: /', '\nregistro: /',
    '\n--- ajustes ---\n{\n "server": "127.0.0.1:1",\n', '\n--- aparatos ---\ndel móvil: ', '\nde este PC: {'])
    assert.ok(results.report.includes(part), `${part} in:\n${results.report}`);
  await page.close();
});
