// The page's bench for the browser tests: the ui-harness (the real interface server with
// scripted neighbours) on a loopback port, and Chromium driven through playwright-core.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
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
    const [, p, t] = ready.split(' ');
    this.port = Number(p);
    this.token = t;
    this.base = `http://127.0.0.1:${this.port}`;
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
export async function until(page, fn, arg, guardMs = 20000) {
  const end = Date.now() + guardMs;
  for (;;) {
    if (await page.evaluate(fn, arg)) return;
    if (Date.now() > end) throw new Error(`never held: ${fn}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Resolves once cond() holds on this side (a file written by the server, say), asking again
// after each look, failing after a generous guard.
export async function eventually(cond, guardMs = 20000) {
  const end = Date.now() + guardMs;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`never held: ${cond}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}
