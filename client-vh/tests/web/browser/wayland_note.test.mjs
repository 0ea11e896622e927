// The real program started in a Wayland session (XDG_SESSION_TYPE=wayland, WAYLAND_DISPLAY beside
// an X display) and in an X one, as a user would start it (a throwaway data folder, every outside
// endpoint on loopback). In Wayland its page says, on the home screen and on the Streaming screen
// and in both languages, that the streaming host needs an X session and how to choose one, and its
// log says it once; in X nothing of it shows.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { readToken, rememberWindowToken, asWindowPage, freePort, answering, launchChromium, until, eventually } from './page_bench.mjs';

const program = process.env.LARKSPOOL_BIN;
const started = [];
let browser;

after(async () => {
  if (browser) await browser.close();
  for (const { child, root } of started) {
    if (child.exitCode === null) {
      // Its folder goes only once it has ended: until then it may still write there.
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await ended;
    }
    rmSync(root, { recursive: true, force: true });
  }
});

async function start(session) {
  assert.ok(program, 'LARKSPOOL_BIN names the program');
  const root = mkdtempSync(join(tmpdir(), 'larkspool-wayland-'));
  mkdirSync(join(root, 'Larkspool'), { recursive: true });
  mkdirSync(join(root, 'config'), { recursive: true });
  writeFileSync(join(root, 'Larkspool', 'config.ini'), 'host_enabled=0\nserver=127.0.0.1:1\nservers=127.0.0.1:1\n');
  const port = await freePort();
  const child = spawn(program, ['--tray'], {
    env: {
      PATH: '/usr/bin:/bin', HOME: root, LOCALAPPDATA: root, XDG_CONFIG_HOME: join(root, 'config'),
      LARKSPOOL_UI_PORT: String(port), LARKSPOOL_USBIP_PORT: String(await freePort()), LARKSPOOL_RENDEZVOUS: '127.0.0.1:1',
      LARKSPOOL_PUBLIC_IP_URLS: '', LARKSPOOL_UPDATE_URL: 'http://127.0.0.1:1',
      // An X display nobody serves: the program runs on without its window, as the page is what is read.
      DISPLAY: ':97',
      ...session,
    },
    stdio: 'ignore',
  });
  started.push({ child, root });
  await answering(port);
  // The token is left beside the settings just after the port is taken.
  await eventually(() => existsSync(join(root, 'Larkspool', `ui-token-${port}`)));
  const base = `http://127.0.0.1:${port}`;
  rememberWindowToken(base, readToken(root, port));
  browser ??= await launchChromium();
  const context = await browser.newContext();
  await asWindowPage(context);
  const page = await context.newPage();
  await page.goto(`${base}/`);
  // The program's first "info" event has come once the USB/IP address shows.
  await until(page, () => /^127\.0\.0\.1:\d+$/.test(document.querySelector('[data-bind="usbip"]').textContent));
  return { page, log: () => readFileSync(join(root, 'Larkspool', 'larkspool-puente.log'), 'utf8') };
}

const notes = (page, screen) => page.evaluate((s) => {
  const el = document.querySelector(`[data-page="${s}"] [data-xnote]`);
  return el && !el.hidden && el.getClientRects().length > 0 ? el.textContent : null;
}, screen);

const logLine = 'pantalla: la sesión es Wayland; el host de streaming captura la pantalla, inyecta la entrada y cambia las pantallas solo en una sesión X';

test('a Wayland session is told, on both screens and in both languages, that the host needs an X session', async () => {
  const { page, log } = await start({ XDG_SESSION_TYPE: 'wayland', WAYLAND_DISPLAY: 'wayland-0' });
  for (const [lang, says] of [
    ['es', ['solo en una sesión X', 'esta sesión es Wayland', 'elige «GNOME on Xorg»', 'El mando del móvil funciona igual']],
    ['en', ['only in an X session', 'this session is Wayland', 'choose “GNOME on Xorg”', 'The phone’s controller works the same']],
  ]) {
    await page.evaluate((l) => window.I18N.setLang(l), lang);
    for (const screen of ['inicio', 'host']) {
      await page.click(`#rail [data-p="${screen}"]`);
      const text = await notes(page, screen);
      assert.ok(text, `${lang}: no note on ${screen}`);
      for (const part of says) assert.ok(text.includes(part), `${lang}, ${screen}: ${text}`);
    }
  }
  // The log says it once, at the start.
  assert.equal(log().split(logLine).length, 2, log());
});

test('an X session shows no such note and logs nothing of it', async () => {
  const { page, log } = await start({ XDG_SESSION_TYPE: 'x11' });
  for (const screen of ['inicio', 'host']) {
    await page.click(`#rail [data-p="${screen}"]`);
    assert.equal(await notes(page, screen), null, screen);
  }
  assert.ok(!log().includes('Wayland'), log());
});
