// The streaming-host screen's bench for its cases in Chromium: the harness answering with one
// monitor, two sound devices, two paired clients (one named to inject markup) and an application,
// one browser, and the page opened on the host screen.
import { before, after } from 'node:test';
import { Harness, dataRoot, removeRoot, launchChromium, ipcScript, asWindowPage, until } from './page_bench.mjs';

export let root, harness, browser;
export const evil = '<img src=x onerror="window.__pwned=1">';

// Registers the file's before and after: one harness and one browser for all its cases; `ready`
// runs once both are up.
export function useHostBench(ready = async () => {}) {
  before(async () => {
    root = dataRoot();
    harness = await new Harness(root).start();
    await harness.send(`answer displays ${JSON.stringify([
      { device: '\\\\.\\DISPLAY1', name: 'Monitor DELL', width: 2560, height: 1440, refresh: 144, primary: true, active: true },
    ])}`);
    await harness.send(`answer audio ${JSON.stringify([
      { id: 'altavoces', name: 'Altavoces', channels: 6, default: true }, { id: 'cascos', name: 'Cascos', channels: 2 },
    ])}`);
    const now = Math.floor(Date.now() / 1000);
    await harness.send(`host ${JSON.stringify({
      clients: [
        { id: 'aaa', name: 'Pixel de Ana', trusted: true, seen: now - 3600 },
        { id: 'bbb', name: evil, trusted: false, seen: now - 3 * 86400 },
      ],
      apps: [{ title: 'Steam', target: '/usr/games/steam' }],
    })}`);
    browser = await launchChromium();
    await ready();
  });

  after(async () => {
    if (browser) await browser.close();
    if (harness) await harness.stop();
    if (root) removeRoot(root);
  });
}

export async function openPage({ locale = 'es-ES', clock, screen = 'Control+3' } = {}) {
  const context = await browser.newContext({ locale, viewport: { width: 1500, height: 800 } });
  await asWindowPage(context);
  await context.addInitScript(ipcScript);
  const page = await context.newPage();
  const errors = [];
  const requests = [];
  page.on('pageerror', (e) => errors.push(e));
  page.on('request', (r) => requests.push(r.url()));
  if (clock) {
    // Installed a minute early: the clock runs until the pause, and a slow machine must not pass it.
    await page.clock.install({ time: new Date(new Date(clock).getTime() - 60_000) });
    await page.clock.pauseAt(clock);
  }
  const configured = page.waitForResponse((r) => r.url().includes('/config?'));
  await page.goto(`${harness.base}/`);
  await configured;
  await until(page, () => document.querySelectorAll('#hostx .hx-row').length > 0);
  if (screen) await page.keyboard.press(screen);
  return { context, page, errors, requests };
}

export const status = (extra = {}) => ({ on: true, address: '127.0.0.20', hostname: 'sobremesa', clients: 2, pairing: null, session: null, error: null, ...extra });
export const sessionOf = (extra = {}, stats = {}) => ({
  client: 'Pixel de Ana', phase: 'streaming', width: 1920, height: 1080, fps: 60, codec: 'HEVC', bitrate_kbps: 20000,
  control: true, since: 0, host_audio: 'muted', audio_channels: 2, first_frame_ms: 180,
  stats: { bytes: 0, rfi: 0, repeats: 0, frames: 100, idr: 1, audio_frames: 50, ...stats }, ...extra,
});

export function columns(page) {
  return page.evaluate(() => ({
    w: document.getElementById('hostx').dataset.w,
    cols: [...document.querySelectorAll('#host-cols .hx-col')].map((c) => [...c.querySelectorAll('.hx-sect')].map((s) => s.dataset.sect)),
  }));
}
