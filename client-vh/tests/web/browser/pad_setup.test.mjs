// A PC without what the phone's pad needs, as a user meets it: /dev/uinput that does not open for
// writing and no vhci-hcd module. The program runs as a user would start it (a throwaway data
// folder, every outside endpoint on loopback); its page, in Chromium, says what is missing and the
// one-time fix, in both languages, and so does its log.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { tokenLeft, rememberWindowToken, asWindowPage, freePort, answering } from './page_bench.mjs';

const program = process.env.LARKSPOOL_BIN;
let root, base, larkspool, browser, uinput, vhci;

before(async () => {
  assert.ok(program, 'LARKSPOOL_BIN names the program');
  root = mkdtempSync(join(tmpdir(), 'larkspool-padsetup-'));
  mkdirSync(join(root, 'Larkspool'), { recursive: true });
  mkdirSync(join(root, 'config'), { recursive: true });
  writeFileSync(join(root, 'Larkspool', 'config.ini'), 'host_enabled=0\nserver=127.0.0.1:1\nservers=127.0.0.1:1\n');
  // A device file the user may not write. Root writes any plain file, so it gets a sysfs file that
  // has nothing to write to, which the kernel refuses even to root.
  if (process.getuid() === 0) {
    uinput = '/sys/devices/system/cpu/online';
  } else {
    uinput = join(root, 'uinput');
    writeFileSync(uinput, '');
    chmodSync(uinput, 0o444);
  }
  vhci = join(root, 'no-vhci_hcd.0');  // the module's folder, absent: not loaded
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  larkspool = spawn(program, ['--tray'], {
    env: {
      PATH: '/usr/bin:/bin', HOME: root, LOCALAPPDATA: root, XDG_CONFIG_HOME: join(root, 'config'),
      LARKSPOOL_UI_PORT: String(port), LARKSPOOL_RENDEZVOUS: '127.0.0.1:1', LARKSPOOL_PUBLIC_IP_URLS: '',
      LARKSPOOL_UPDATE_URL: 'http://127.0.0.1:1', LARKSPOOL_UINPUT: uinput, LARKSPOOL_VHCI_DIR: vhci,
    },
    stdio: 'ignore',
  });
  await answering(port);
  // The page over TCP has no token: it is written in as the program's window gets it.
  rememberWindowToken(base, await tokenLeft(root, port));
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--headless', '--disable-background-networking', '--disable-component-update',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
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

test('the page says why the pad is not there and what to do, in Spanish and in English', async () => {
  const context = await browser.newContext();
  await asWindowPage(context);
  const page = await context.newPage();
  await page.goto(`${base}/`);
  await page.evaluate(() => window.I18N.setLang('es'));
  const setup = page.locator('.conncard [data-bind="pad-setup"]');
  // The reasons come with the program's first "info" event.
  await page.waitForFunction(() => {
    const el = document.querySelector('.conncard [data-bind="pad-setup"]');
    return el && el.textContent.includes('vhci-hcd') && el.textContent.includes('uinput');
  });
  const spanish = (await setup.textContent()).split('\n');
  assert.equal(spanish.length, 2);
  assert.match(spanish[0], /^Sin mandos virtuales, táctil ni lápiz: no se puede escribir en (.+) \((.+)\)\. Una vez: «sudo modprobe uinput» y la regla de udev del README \(grupo input\)\.$/);
  assert.ok(spanish[0].includes(uinput), spanish[0]);
  assert.match(spanish[1], /^El mando no se puede adjuntar: falta el módulo vhci-hcd del núcleo\. Una vez: «sudo modprobe vhci-hcd»/);
  assert.ok(await page.locator('.conncard .padsetup.warn').count() === 1);

  await page.evaluate(() => window.I18N.setLang('en'));
  const english = (await setup.textContent()).split('\n');
  assert.ok(english[0].startsWith(`No virtual pads, touch or pen: ${uinput} cannot be written (`), english[0]);
  assert.ok(english[1].startsWith('The pad cannot be attached: the vhci-hcd kernel module is not loaded.'), english[1]);
  await page.close();

  // The log says the same, once.
  const log = readFileSync(join(root, 'Larkspool', 'larkspool-puente.log'), 'utf8');
  assert.equal(log.split(`mandos: no se puede escribir en ${uinput} (`).length, 2, log);
  assert.equal(log.split(`mandos: falta el módulo vhci-hcd del núcleo (${vhci}: `).length, 2, log);
});
