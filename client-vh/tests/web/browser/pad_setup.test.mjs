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
import { keepScreenshot } from './screen_checks.mjs';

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
    return el && el.textContent.includes('vhci-hcd') && el.textContent.includes('Sin mandos virtuales');
  });
  const spanish = (await setup.textContent()).split('\n');
  assert.equal(spanish.length, 2);
  assert.match(spanish[0], /^Sin mandos virtuales, táctil ni lápiz: no se puede escribir en (.+) \((.+)\)\. Una vez: las órdenes de preparación de la pantalla de inicio \(la regla de udev del grupo input\)\.$/);
  assert.ok(spanish[0].includes(uinput), spanish[0]);
  // The system's reason is said in the page's language, never in the system's English.
  const reasons = (lang) => page.evaluate((l) => Object.entries(window.__I18N_MESSAGES[l])
    .filter(([k]) => k.startsWith('sys.')).map(([, v]) => v), lang);
  const spanishReasons = await reasons('es');
  const reasonIn = (line) => /\(([^()]+)\)\. /.exec(line)[1];
  assert.ok(spanishReasons.includes(reasonIn(spanish[0])), spanish[0]);
  assert.match(spanish[1], /^El mando no se puede adjuntar: falta el módulo vhci-hcd del núcleo\. Una vez: las órdenes de preparación de la pantalla de inicio/);
  assert.ok(await page.locator('.conncard .padsetup.warn').count() === 1);
  // Nothing the window says sends an installed user to a README they do not have.
  assert.ok(!spanish.join(' ').includes('README'), spanish.join(' '));

  // The home screen's card says the same and carries the commands, to copy.
  const help = page.locator('#pad-help');
  assert.ok(await help.isVisible());
  assert.deepEqual((await page.locator('#pad-help-lines').textContent()).split('\n'), spanish);
  await page.locator('#pad-help summary').click();
  const commands = await page.locator('#pad-help-cmds').textContent();
  for (const line of ['KERNEL=="uinput", SUBSYSTEM=="misc", GROUP="input", MODE="0660", OPTIONS+="static_node=uinput"',
    'sudo modprobe uinput vhci-hcd', 'sudo udevadm trigger', 'sudo usermod -aG input "$USER"', 'sudo apt install usbip']) {
    assert.ok(commands.split('\n').includes(line), line);
  }
  // The same commands as the README's one-time set-up, its comments aside.
  const readme = readFileSync(new URL('../../../../README.md', import.meta.url), 'utf8');
  const block = readme.split("## The phone's pad on a desktop: one-time set-up")[1].split('```')[1];
  const wanted = block.split('\n').map((l) => l.replace(/\s+# .*$/, '')).filter((l) => l && !l.startsWith('#'));
  assert.deepEqual(commands.split('\n'), wanted);
  await keepScreenshot(page, 'home-pad-help');
  await page.locator('#pad-help-copy').click();
  await page.waitForFunction(() => /^(Copiado\.|Seleccionado: Ctrl\+C para copiarlo\.)$/.test(document.getElementById('pad-help-copied').textContent));

  // Settings → Information: each piece as the program found it, the missing ones marked.
  const drivers = (await page.locator('#drv-state').textContent()).split('\n');
  assert.match(drivers[0], /^uinput: no se puede escribir \(.+\)$/);
  assert.ok(spanishReasons.includes(/\((.+)\)$/.exec(drivers[0])[1]), drivers[0]);
  assert.equal(drivers[1], 'vhci-hcd: módulo no cargado');
  assert.match(drivers[2], /^usbip: (listo|no instalada)$/);
  assert.ok(await page.locator('#drv-state.warn').count() === 1);

  // The streaming screen's gamepad switch says why it cannot work here, and where the fix is.
  await page.keyboard.press('Control+3');
  await page.waitForFunction(() => {
    const el = document.querySelector('#hostx .hx-row[data-key="host_input_gamepad"] .hx-why');
    return el && el.textContent !== '';
  });
  assert.equal(await page.locator('#hostx .hx-row[data-key="host_input_gamepad"] .hx-why').textContent(),
    `No funciona en este PC: no se puede escribir en ${uinput}, donde nace el mando virtual. Lo arreglan, una vez, las órdenes de preparación de la pantalla de inicio.`);
  await keepScreenshot(page, 'host-pad-unwritable');
  await page.keyboard.press('Control+1');

  await page.evaluate(() => window.I18N.setLang('en'));
  const english = (await setup.textContent()).split('\n');
  assert.ok(english[0].startsWith(`No virtual pads, touch or pen: ${uinput} cannot be written (`), english[0]);
  assert.ok((await reasons('en')).includes(reasonIn(english[0])), english[0]);
  assert.ok(english[1].startsWith('The pad cannot be attached: the vhci-hcd kernel module is not loaded.'), english[1]);
  await page.close();

  // The log says the same, once.
  const log = readFileSync(join(root, 'Larkspool', 'larkspool-puente.log'), 'utf8');
  assert.equal(log.split(`mandos: no se puede escribir en ${uinput} (`).length, 2, log);
  assert.equal(log.split(`mandos: falta el módulo vhci-hcd del núcleo (${vhci}: `).length, 2, log);
});
