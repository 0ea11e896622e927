// The page's bench for the browser tests: the ui-harness (the real interface server with
// scripted neighbours) on a loopback port, and Chromium driven through playwright-core.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import net from 'node:net';
import { chromium } from 'playwright-core';

export class Harness {
  constructor(root) {
    this.root = root;
    this.lines = [];
    this.waiters = [];
  }

  // Starts the harness; with a port and token of an earlier run, the page finds it where it was.
  async start({ port = 0, token = '' } = {}) {
    const program = process.env.LARKSPOOL_UI_HARNESS;
    if (!program) throw new Error('LARKSPOOL_UI_HARNESS names the harness');
    const args = ['--port', String(port)];
    if (token) args.push('--token', token);
    this.child = spawn(program, args, {
      env: { PATH: '/usr/bin:/bin', HOME: this.root, LOCALAPPDATA: this.root, XDG_CONFIG_HOME: join(this.root, 'config') },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.exited = new Promise((resolve) => this.child.once('exit', resolve));
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      this.lines.push(line);
      this.waiters = this.waiters.filter((w) => !(w.match(line) && (w.resolve(line), true)));
    });
    const ready = await this.next((l) => l.startsWith('ready '));
    this.port = Number(ready.split(' ')[1]);
    this.token = readToken(this.root, this.port);
    this.base = `http://127.0.0.1:${this.port}`;
    windowTokens.set(this.base, this.token);
    return this;
  }

  // The next output line that matches, from now on.
  next(match) {
    return new Promise((resolve, reject) => {
      this.waiters.push({ match, resolve });
      this.exited.then(() => reject(new Error('the harness ended')));
    });
  }

  async send(line) {
    const word = line.split(' ')[0];
    const done = this.next((l) => l.startsWith('sent ') || l.startsWith('set ') || l.startsWith('error '));
    this.child.stdin.write(line + '\n');
    const reply = await done;
    if (reply.startsWith('error ')) throw new Error(reply);
    return word;
  }

  event(name, value) { return this.send(`event ${name} ${JSON.stringify(value)}`); }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    this.child.stdin.end('quit\n');
    await this.exited;
  }

  config() {
    const file = join(this.root, 'Larkspool', 'config.ini');
    return existsSync(file) ? readFileSync(file, 'utf8') : '';
  }
}

// The token a start leaves for its own account, beside its settings (the page over TCP has none).
export function readToken(root, port) {
  return readFileSync(join(root, 'Larkspool', `ui-token-${port}`), 'utf8').trim();
}

// The same once the start has left it: the program holds its port before it writes the token,
// so a port that answers does not yet say the token is there.
export async function tokenLeft(root, port, guardMs = 60000) {
  const file = join(root, 'Larkspool', `ui-token-${port}`);
  const end = Date.now() + guardMs;
  while (!existsSync(file) || readFileSync(file, 'utf8').trim() === '') {
    if (Date.now() > end) throw new Error(`no token left for ${port}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  return readToken(root, port);
}

// The token of every harness (or program) started, by its address.
const windowTokens = new Map();
export function rememberWindowToken(base, token) { windowTokens.set(base, token); }

// Pages of this context get the page as the program's window does: it loads the page from memory
// with the token written in, while over TCP the interface serves it without one. The document a
// harness serves is taken and its token written into the token tag on the way. A page alone can be
// given too.
export async function asWindowPage(context) {
  await context.route((url) => windowTokens.has(url.origin) && url.pathname === '/', async (route) => {
    const token = windowTokens.get(new URL(route.request().url()).origin);
    const response = await route.fetch();
    const served = await response.text();
    const empty = '<meta name="larkspool-token" content="">';
    if (!served.includes(empty)) throw new Error('the page over TCP is expected without a token');
    await route.fulfill({ response, body: served.replace(empty, `<meta name="larkspool-token" content="${token}">`) });
  });
}

export function dataRoot() {
  const root = mkdtempSync(join(tmpdir(), 'larkspool-page-'));
  mkdirSync(join(root, 'Larkspool'), { recursive: true });
  mkdirSync(join(root, 'config'), { recursive: true });
  return root;
}

export function removeRoot(root) { rmSync(root, { recursive: true, force: true }); }

export function launchChromium() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--headless', '--disable-background-networking', '--disable-component-update',
      '--disable-features=LocalNetworkAccessChecks', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
    ],
  });
}

// Defines window.ipc as the window's document-start script does, recording what the page posts.
export const ipcScript = () => {
  window.__posted = [];
  Object.defineProperty(window, 'ipc', {
    value: Object.freeze({ postMessage: (m) => { window.__posted.push(String(m)); } }),
    configurable: false, writable: false, enumerable: false,
  });
};

// Resolves once fn(arg) holds in the page; asks again after each answer (never a fixed wait for
// the outcome itself), failing after a generous guard. Works with the page's clock faked.
export async function until(page, fn, arg, guardMs = 60000) {
  const end = Date.now() + guardMs;
  for (;;) {
    if (await page.evaluate(fn, arg)) return;
    if (Date.now() > end) throw new Error(`never held: ${fn}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Resolves once cond() holds on this side (a file written by the server, say), asking again
// after each look, failing after a generous guard.
export async function eventually(cond, guardMs = 60000) {
  const end = Date.now() + guardMs;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`never held: ${cond}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Counts, per event name, the events the page's handlers have taken, and keeps whether the
// stream is open; with it a test knows when the page has seen what the harness sent.
export const eventProbe = () => {
  window.__seen = {};
  window.__open = false;
  const add = EventSource.prototype.addEventListener;
  EventSource.prototype.addEventListener = function (name, fn, opts) {
    if (typeof fn !== 'function') return add.call(this, name, fn, opts);
    return add.call(this, name, function (e) {
      try {
        return fn.call(this, e);
      } finally {
        window.__seen[name] = (window.__seen[name] || 0) + 1;
      }
    }, opts);
  };
  const Source = window.EventSource;
  window.EventSource = class extends Source {
    constructor(...a) {
      super(...a);
      add.call(this, 'open', () => { window.__open = true; });
      add.call(this, 'error', () => { window.__open = false; });
    }
  };
};

// Sends one event through the harness and resolves once the page's handler has run.
export async function deliver(page, harness, name, value) {
  const before = await page.evaluate((n) => window.__seen[n] || 0, name);
  await harness.event(name, value);
  const end = Date.now() + 20000;
  while (!(await page.evaluate(([n, c]) => (window.__seen[n] || 0) > c, [name, before]))) {
    if (Date.now() > end) throw new Error(`the page never took the ${name} event`);
    await new Promise((r) => setTimeout(r, 3));
  }
}

// Where tests keep pictures for people to look at: <build>/artefacts.
export function artefact(name) {
  const dir = join(process.env.LARKSPOOL_UI_HARNESS || '.', '..', '..', 'artefacts');
  mkdirSync(dir, { recursive: true });
  return join(dir, name);
}

// Every text a person can see on a screen, with the tooltips and placeholders: what a raw text
// key or an "undefined" would show up in.
export function visibleTexts(page, selector) {
  return page.evaluate((sel) => {
    const root = document.querySelector(sel);
    const out = [];
    const walk = (el) => {
      if (el.hidden || getComputedStyle(el).display === 'none') return;
      for (const a of ['title', 'placeholder', 'aria-label']) if (el.getAttribute(a)) out.push(el.getAttribute(a));
      for (const c of el.childNodes) {
        if (c.nodeType === 3 && c.textContent.trim()) out.push(c.textContent.trim());
        else if (c.nodeType === 1) walk(c);
      }
    };
    walk(root);
    return out;
  }, selector);
}
export const rawKey = /(^|[\s(])(main|tools|misc|dev|nav|state|win|ui|lang|set|host|audio|capture|encode|identity)\.[A-Za-z0-9.]+($|[\s)])|undefined|NaN|\{[a-z]+\}/;

// A page on a harness of its own (stored events would carry over between tests), its clock held
// still when asked so that only the test moves the page's time.
export async function screenBench(browser, t, { locale = 'es-ES', clock = false } = {}) {
  const root = dataRoot();
  const harness = await new Harness(root).start();
  const context = await browser.newContext({ locale, viewport: { width: 1500, height: 800 } });
  await asWindowPage(context);
  await context.addInitScript(ipcScript);
  await context.addInitScript(eventProbe);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  if (clock) {
    await page.clock.install({ time: new Date('2026-06-01T10:00:00Z') });
    await page.clock.pauseAt(new Date('2026-06-01T10:00:01Z'));
  }
  await page.goto(`${harness.base}/`);
  await until(page, () => window.__open);
  t.after(async () => {
    await context.close();
    await harness.stop();
    removeRoot(root);
  });
  return { harness, page, context, errors, send: (name, value) => deliver(page, harness, name, value) };
}

// A pad event as the bridge writes it, at rest unless told otherwise.
export function padFrame(over = {}) {
  return {
    mode: 'live', lx: 0, ly: 0, rx: 0, ry: 0, lt: 0, rt: 0, battery: -1, pressed: [], n: 1, hb: 0, buttons: 0,
    raw: [0, 0, 0, 0, 0, 0], hex: '', ...over,
  };
}

// A loopback port free at the moment of asking.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Resolves once the port takes a connection, or rejects after the guard.
export async function answering(port, guardMs = 60000) {
  const end = Date.now() + guardMs;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1');
      socket.once('connect', () => { socket.destroy(); resolve(true); });
      socket.once('error', () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > end) throw new Error(`nothing answers on ${port}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
