// The controller drawing as the page carries it: the ids the tester and the vibration panel
// drive, the attributes they read, and the state at rest.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Harness, dataRoot, removeRoot, launchChromium, ipcScript, asWindowPage, screenBench, padFrame } from './page_bench.mjs';

let root, harness, browser, context, page;

before(async () => {
  root = dataRoot();
  harness = await new Harness(root).start();
  browser = await launchChromium();
  context = await browser.newContext({ locale: 'es-ES', viewport: { width: 1500, height: 800 } });
  await asWindowPage(context);
  await context.addInitScript(ipcScript);
  page = await context.newPage();
  await page.goto(`${harness.base}/`);
});

after(async () => {
  if (browser) await browser.close();
  if (harness) await harness.stop();
  if (root) removeRoot(root);
});

test('the drawing sits in the home card with its root, definitions and shake group', async () => {
  const root = await page.evaluate(() => {
    const svg = document.getElementById('pad');
    return {
      inCard: !!svg.closest('.screen[data-page="inicio"] .padcard'),
      afterNotice: svg.previousElementSibling && svg.previousElementSibling.id,
      viewBox: svg.getAttribute('viewBox'), label: svg.getAttribute('aria-label'),
      defs: ['vibglow', 'pglow', 'bodyclip'].map((id) => document.getElementById(id).tagName),
      shake: svg.querySelector(':scope > g').id,
      vibglow: [...document.querySelectorAll('#vibglow stop')].map((s) => [s.getAttribute('offset'), s.getAttribute('stop-color'), s.getAttribute('stop-opacity')]),
      pglow: [...document.querySelectorAll('#pglow stop')].map((s) => [s.getAttribute('offset'), s.getAttribute('stop-color'), s.getAttribute('stop-opacity')]),
    };
  });
  assert.deepEqual(root, {
    inCard: true, afterNotice: 'notice', viewBox: '0 0 440 384', label: 'Silueta del mando en vivo',
    defs: ['radialGradient', 'radialGradient', 'clipPath'], shake: 'shake',
    vibglow: [['0', '#D7E344', '0.62'], ['0.5', '#D7E344', '0.22'], ['1', '#D7E344', '0']],
    pglow: [['0', '#D7E344', '0.7'], ['1', '#D7E344', '0']],
  });
});

test('every id the tester drives is there, inside the shake group', async () => {
  const ids = [
    'glow-lm', 'glow-rm', 'glow-lt', 'glow-rt', 'rip-lm', 'rip-rm', 'rip-lt', 'rip-rt',
    'lt-g', 'lt-f', 'lt', 'lt-v', 'rt-g', 'rt-f', 'rt', 'rt-v',
    'g-lb', 'lb', 'lb-t', 'g-rb', 'rb', 'rb-t',
    'ls', 'ls-l', 'g-ls', 'rs', 'rs-l', 'g-rs',
    'g-dp-up', 'g-dp-down', 'g-dp-left', 'g-dp-right', 'dp-up', 'dp-down', 'dp-left', 'dp-right',
    'g-b-y', 'g-b-x', 'g-b-b', 'g-b-a', 'b-y', 'b-x', 'b-b', 'b-a', 't-y', 't-x', 't-b', 't-a',
    'g-b-view', 'b-view', 'g-b-menu', 'b-menu', 'g-b-guide', 'b-guide', 'b-share',
  ];
  const missing = await page.evaluate((ids) => ids.filter((id) => {
    const el = document.getElementById(id);
    return !el || !el.closest('#shake') || document.querySelectorAll(`[id="${id}"]`).length !== 1;
  }), ids);
  assert.deepEqual(missing, []);
});

test('the attributes the tester reads', async () => {
  const read = await page.evaluate(() => {
    const a = (id, name) => document.getElementById(id).getAttribute(name);
    const nums = (id, names) => names.map((n) => Number(a(id, n)));
    return {
      ls: nums('ls', ['data-cx', 'data-cy', 'data-travel']),
      rs: nums('rs', ['data-cx', 'data-cy', 'data-travel']),
      lt: nums('lt', ['data-top', 'data-h']),
      rt: nums('rt', ['data-top', 'data-h']),
      colours: ['y', 'x', 'b', 'a'].map((b) => a('b-' + b, 'data-color')),
      labels: ['y', 'x', 'b', 'a'].map((b) => document.getElementById('t-' + b).textContent),
      stickLayers: ['ls', 'rs'].map((s) => [...document.getElementById(s).children].map((c) => [c.tagName, c.getAttribute('r')])),
      ripples: ['lm', 'rm', 'lt', 'rt'].map((m) => {
        const g = document.getElementById('rip-' + m);
        return [g.getAttribute('class'), g.querySelectorAll('circle.ripple').length, g.querySelector('circle').getAttribute('cx'),
          g.querySelector('circle').getAttribute('cy'), g.querySelector('circle').getAttribute('r')];
      }),
      glows: ['lm', 'rm', 'lt', 'rt'].map((m) => {
        const c = document.getElementById('glow-' + m);
        return [c.getAttribute('cx'), c.getAttribute('cy'), c.getAttribute('r'), c.getAttribute('clip-path')];
      }),
    };
  });
  assert.deepEqual(read, {
    ls: [112, 160, 28], rs: [276, 238, 28], lt: [11, 42], rt: [11, 42],
    colours: ['#FDD835', '#1E88E5', '#E53935', '#7CB342'], labels: ['Y', 'X', 'B', 'A'],
    stickLayers: [
      [['circle', '54'], ['circle', '27'], ['circle', '21'], ['circle', '9']],
      [['circle', '54'], ['circle', '27'], ['circle', '21'], ['circle', '9']],
    ],
    ripples: [['rg', 3, '75', '313', '46'], ['rg', 3, '365', '313', '46'], ['rg', 3, '138', '32', '26'], ['rg', 3, '302', '32', '26']],
    glows: [['75', '303', '150', 'url(#bodyclip)'], ['365', '303', '150', 'url(#bodyclip)'], ['138', '32', '46', null], ['302', '32', '46', null]],
  });
});

test('at rest: halos and glows unseen, fills and press areas clear, labels "—", caps centred', async () => {
  const rest = await page.evaluate(() => {
    const halos = [...document.querySelectorAll('#pad [id^="g-"], #pad [id^="glow-"]')];
    const visible = halos.filter((h) => Number(getComputedStyle(h).opacity) !== 0).map((h) => h.id);
    const clear = ['lb', 'rb', 'dp-up', 'dp-down', 'dp-left', 'dp-right', 'b-share', 'b-view', 'b-menu', 'b-guide', 'b-y', 'b-x', 'b-b', 'b-a'];
    const painted = clear.filter((id) => getComputedStyle(document.getElementById(id)).fill !== 'rgba(0, 0, 0, 0)');
    for (const id of ['lt', 'rt']) if (Number(document.getElementById(id).getAttribute('height')) !== 0) painted.push(id);
    const capsOffCentre = ['ls', 'rs'].filter((s) => {
      const g = document.getElementById(s);
      const cap = g.children[1];
      const box = cap.getBBox();
      const cx = box.x + box.width / 2, cy = box.y + box.height / 2;
      const m = g.getCTM().inverse().multiply(cap.getCTM());
      return Math.abs(cx + m.e - Number(g.dataset.cx)) > 0.01 || Math.abs(cy + m.f - Number(g.dataset.cy)) > 0.01 || g.getAttribute('transform');
    });
    return {
      halos: halos.length, visible, painted, capsOffCentre,
      labels: [document.getElementById('lt-v').textContent, document.getElementById('rt-v').textContent],
      ripplesOn: document.querySelectorAll('#pad .rg.on').length,
      vib: document.querySelectorAll('#pad .vib').length,
      lines: ['ls-l', 'rs-l'].map((id) => { const l = document.getElementById(id); return l.getAttribute('x1') === l.getAttribute('x2') && l.getAttribute('y1') === l.getAttribute('y2'); }),
    };
  });
  assert.deepEqual(rest, {
    halos: 19, visible: [], painted: [], capsOffCentre: [], labels: ['—', '—'], ripplesOn: 0, vib: 0, lines: [true, true],
  });
});

// Each label's ink, in the drawing's units, from the font's own measures of the text it shows.
function labelInk(page) {
  return page.evaluate(async () => {
    await document.fonts.load('600 20px "IBM Plex Mono"');
    const ctx = document.createElement('canvas').getContext('2d');
    const ink = {};
    for (const el of document.querySelectorAll('#pad text')) {
      const style = getComputedStyle(el);
      ctx.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      ctx.letterSpacing = style.letterSpacing === 'normal' ? '0px' : style.letterSpacing;
      ctx.textAlign = { start: 'left', middle: 'center', end: 'right' }[el.getAttribute('text-anchor')];
      const m = ctx.measureText(el.textContent);
      // The canvas counts the spacing after the last letter as the drawing does, but it is no ink.
      const trail = parseFloat(ctx.letterSpacing);
      const x = Number(el.getAttribute('x')), y = Number(el.getAttribute('y'));
      ink[el.id] = { left: x - m.actualBoundingBoxLeft, right: x + m.actualBoundingBoxRight - trail,
        top: y - m.actualBoundingBoxAscent, bottom: y + m.actualBoundingBoxDescent };
    }
    const a = (id, name) => Number(document.getElementById(id).getAttribute(name));
    const shapes = {};
    for (const id of ['y', 'x', 'b', 'a']) {
      shapes['t-' + id] = { cx: a('b-' + id, 'cx'), cy: a('b-' + id, 'cy'), r: a('b-' + id, 'r') - a('b-' + id, 'stroke-width') / 2 };
    }
    const box = (id) => {
      const w = a(id, 'stroke-width') / 2;
      return { left: a(id, 'x') + w, right: a(id, 'x') + a(id, 'width') - w, top: a(id, 'y') + w, bottom: a(id, 'y') + a(id, 'height') - w };
    };
    for (const id of ['lb', 'rb']) shapes[id + '-t'] = box(id);
    const [, , w, h] = document.getElementById('pad').getAttribute('viewBox').split(' ').map(Number);
    return { ink, shapes, frames: { 'lt-v': box('lt-f'), 'rt-v': box('rt-f') }, view: { left: 0, top: 0, right: w, bottom: h } };
  });
}

test('each label stays inside its shape and clear of every other, at its widest', async (t) => {
  const { page, send } = await screenBench(browser, t);
  await send('pad', padFrame({ lt: 1, rt: 1, n: 2 }));
  const { ink, shapes, frames, view } = await labelInk(page);
  assert.deepEqual([ink['lt-v'], ink['rt-v']].map((b) => b.right > b.left), [true, true]);
  assert.deepEqual(await page.evaluate(() => ['lt-v', 'rt-v'].map((id) => document.getElementById(id).textContent)), ['100%', '100%']);
  const inside = (b, s) => b.left >= s.left && b.right <= s.right && b.top >= s.top && b.bottom <= s.bottom;
  const meet = (p, q) => p.left < q.right && q.left < p.right && p.top < q.bottom && q.top < p.bottom;
  const out = [];
  for (const [id, b] of Object.entries(ink)) {
    const s = shapes[id];
    if (s && 'r' in s) {
      const far = Math.max(...[[b.left, b.top], [b.right, b.top], [b.left, b.bottom], [b.right, b.bottom]]
        .map(([x, y]) => Math.hypot(x - s.cx, y - s.cy)));
      if (far > s.r) out.push(`${id} reaches ${far.toFixed(1)} from its button's centre, past ${s.r}`);
    } else if (s && !inside(b, s)) out.push(`${id} leaves its bumper`);
    if (!inside(b, view)) out.push(`${id} leaves the drawing`);
    if (frames[id] && meet(b, frames[id])) out.push(`${id} runs into its trigger`);
    for (const [other, c] of Object.entries(ink)) if (other > id && meet(b, c)) out.push(`${id} runs into ${other}`);
  }
  assert.deepEqual(out, [], JSON.stringify(ink));
});
