// The controller tester's pieces on the home screen: the drawing lit by each frame, the two
// stick plots with trail, envelope and drift, and the buttons and axes card.
var padView = (function () {
  function num(v) { return typeof v === 'number' && isFinite(v) ? v : 0; }
  function fint(n) { return Number(n).toLocaleString(lang() === 'es' ? 'es-ES' : 'en-US'); }
  // Bit names as the pad event and the phone app number them: 16 of the button field, then two.
  var BITS = ['', '', 'menu', 'view', 'a', 'b', 'x', 'y', 'up', 'down', 'left', 'right', 'lb', 'rb', 'l3', 'r3', 'share', 'guide'];
  var LABELS = ['?', '?', 'MENU', 'VIEW', 'A', 'B', 'X', 'Y', '↑', '↓', '←', '→', 'LB', 'RB', 'L3', 'R3', 'SHARE', 'GUIDE'];
  var ACCENT = 'var(--accent)', ON_ACCENT = '#0B0C02', LINE = 'rgba(237,239,234,.42)', LABEL = 'rgba(237,239,234,.7)';

  // ---- Drawing ---------------------------------------------------------------------------------
  function attr(el, name, value) { if (el) el.setAttribute(name, value); }
  function paint(el, prop, value) { if (el) el.style[prop] = value; }

  var sticks = {};
  ['ls', 'rs'].forEach(function (id) {
    var g = $(id);
    if (!g) return;
    var layers = g.children;
    sticks[id] = {
      g: g, line: $(id + '-l'), halo: layers[0], cap: layers[1], ring: layers[2], dot: layers[3],
      cx: Number(g.getAttribute('data-cx')), cy: Number(g.getAttribute('data-cy')), travel: Number(g.getAttribute('data-travel')),
      lit: null, at: null
    };
    var st = sticks[id];
    // Colours at rest come from the drawing itself.
    st.rest = {
      capFill: st.cap.getAttribute('fill'), capStroke: st.cap.getAttribute('stroke'),
      ring: st.ring.getAttribute('stroke'), dot: st.dot.getAttribute('fill')
    };
  });
  function drawStick(id, x, y, click, forced) {
    var st = sticks[id];
    if (!st) return;
    var dx = (x * st.travel).toFixed(1), dy = (y * st.travel).toFixed(1);
    var at = dx + ' ' + dy;
    if (at !== st.at) {
      st.at = at;
      if (Number(dx) === 0 && Number(dy) === 0) st.g.removeAttribute('transform');
      else st.g.setAttribute('transform', 'translate(' + at + ')');
      attr(st.line, 'x2', String(Number((st.cx + Number(dx)).toFixed(1))));
      attr(st.line, 'y2', String(Number((st.cy + Number(dy)).toFixed(1))));
    }
    var lit = !!(forced || click || Math.abs(x) > 0.05 || Math.abs(y) > 0.05);
    if (lit === st.lit) return;
    st.lit = lit;
    attr(st.halo, 'opacity', lit ? '1' : '0');
    attr(st.cap, 'fill', lit ? getAccent() : st.rest.capFill);
    attr(st.cap, 'stroke', lit ? getAccent() : st.rest.capStroke);
    attr(st.ring, 'stroke', lit ? ON_ACCENT : st.rest.ring);
    attr(st.dot, 'fill', lit ? ON_ACCENT : st.rest.dot);
  }
  function getAccent() {
    var v = getComputedStyle(document.documentElement).getPropertyValue('--accent').trim();
    return v || '#D7E344';
  }

  var triggers = {};
  ['lt', 'rt'].forEach(function (id) {
    var fill = $(id);
    if (!fill) return;
    triggers[id] = {
      fill: fill, frame: $(id + '-f'), label: $(id + '-v'),
      top: Number(fill.getAttribute('data-top')), h: Number(fill.getAttribute('data-h')), key: null
    };
  });
  function drawTrigger(id, v, live) {
    var tr = triggers[id];
    if (!tr) return;
    v = Math.max(0, Math.min(1, v));
    var key = (live ? 'L' : 'D') + Math.round(v * 1000);
    if (key === tr.key) return;
    tr.key = key;
    var h = tr.h * v;
    attr(tr.fill, 'height', h.toFixed(1));
    attr(tr.fill, 'y', (tr.top + tr.h - h).toFixed(1));
    paint(tr.frame, 'stroke', v > 0 ? ACCENT : LINE);
    tr.label.textContent = live ? Math.round(100 * v) + '%' : '—';
    paint(tr.label, 'fill', v > 0 ? ACCENT : LABEL);
  }

  var buttonState = {};
  var FACE = ['a', 'b', 'x', 'y'], DPAD = ['up', 'down', 'left', 'right'], CENTRE = ['view', 'menu', 'guide'];
  var DRAWN = FACE.concat(DPAD, CENTRE, ['lb', 'rb', 'share']);
  function halo(id, on) { attr($(id), 'opacity', on ? '1' : '0'); }
  function drawButton(name, on) {
    on = !!on;
    if (buttonState[name] === on) return;
    buttonState[name] = on;
    if (FACE.indexOf(name) >= 0) {
      var b = $('b-' + name), own = b && b.getAttribute('data-color');
      halo('g-b-' + name, on);
      paint(b, 'fill', on ? ACCENT : 'transparent');
      paint(b, 'stroke', on ? ACCENT : own);
      paint($('t-' + name), 'fill', on ? ON_ACCENT : own);
    } else if (DPAD.indexOf(name) >= 0) {
      halo('g-dp-' + name, on);
      paint($('dp-' + name), 'fill', on ? ACCENT : 'transparent');
    } else if (name === 'lb' || name === 'rb') {
      halo('g-' + name, on);
      paint($(name), 'fill', on ? ACCENT : 'transparent');
      paint($(name + '-t'), 'fill', on ? ON_ACCENT : LABEL);
    } else if (CENTRE.indexOf(name) >= 0) {
      halo('g-b-' + name, on);
      paint($('b-' + name), 'fill', on ? ACCENT : 'transparent');
    } else if (name === 'share') {
      paint($('b-share'), 'fill', on ? ACCENT : 'transparent');
    }
  }
  function resetDrawing() {
    drawStick('ls', 0, 0, false, false);
    drawStick('rs', 0, 0, false, false);
    drawTrigger('lt', 0, false);
    drawTrigger('rt', 0, false);
    DRAWN.forEach(function (n) { drawButton(n, false); });
  }

  // ---- Stick plots -----------------------------------------------------------------------------
  var R = 46;
  function newSide() { return { trail: [], last: null, env: 0, rest: [], drift: null }; }
  var plots = { l: newSide(), r: newSide() };
  function plotEl(side, sel) { var svg = $('stk-' + side); return svg && svg.querySelector(sel); }
  function feedStick(side, x, y, t, measure) {
    var p = plots[side];
    var px = Number((R * x).toFixed(1)), py = Number((R * y).toFixed(1));
    attr(plotEl(side, '.pdot'), 'cx', px.toFixed(1));
    attr(plotEl(side, '.pdot'), 'cy', py.toFixed(1));
    var moved = p.last ? Math.hypot(px - p.last[0], py - p.last[1]) : 9;
    p.trail.push(px.toFixed(1) + ',' + py.toFixed(1));
    p.last = [px, py];
    // A resting stick pulls its tail in by two points a frame.
    if (moved >= 1.2) p.trail = p.trail.slice(-90);
    else p.trail = p.trail.slice(-Math.max(1, p.trail.length - 3));
    if (!measure) return;
    var mag = Math.sqrt(x * x + y * y);
    if (mag > p.env) {
      p.env = mag;
      attr(plotEl(side, '.env'), 'r', (R * mag).toFixed(1));
    }
    p.rest.push([t, mag]);
    while (p.rest.length && t - p.rest[0][0] > 500) p.rest.shift();
  }
  // Both sticks still and near the centre for half a second: the mean magnitude is the drift.
  function restTest(t) {
    var still = ['l', 'r'].every(function (side) {
      var w = plots[side].rest;
      if (w.length < 10 || t - w[0][0] < 450) return false;
      var lo = Infinity, hi = -Infinity;
      w.forEach(function (e) { lo = Math.min(lo, e[1]); hi = Math.max(hi, e[1]); });
      return hi < 0.35 && hi - lo < 0.015;
    });
    if (!still) return;
    ['l', 'r'].forEach(function (side) {
      var w = plots[side].rest, sum = 0;
      w.forEach(function (e) { sum += e[1]; });
      plots[side].drift = sum / w.length;
    });
  }
  function paintTrail(side) { attr(plotEl(side, '.trail'), 'points', plots[side].trail.join(' ')); }
  function paintDrift(side) {
    var el = $('dr-' + side), d = plots[side].drift;
    if (!el) return;
    el.classList.remove('good', 'fair', 'bad');
    if (d === null) {
      el.textContent = tt('tools.sticks.drift.empty');
      return;
    }
    var pct = 100 * d;
    var tail = pct < 1 ? '' : pct < 3 ? tt('tools.sticks.perceptible') : tt('tools.sticks.faulty');
    el.textContent = tf('tools.sticks.drift', { v: f1(pct) }) + tail;
    el.classList.add(pct < 1 ? 'good' : pct < 3 ? 'fair' : 'bad');
  }
  function paintXY(side, s) {
    var el = $('xy-' + side);
    if (!el) return;
    el.textContent = s ? signed(num(side === 'l' ? s.lx : s.rx)) + ', ' + signed(num(side === 'l' ? s.ly : s.ry)) : '—';
  }
  function clearPlots(readouts) {
    ['l', 'r'].forEach(function (side) {
      plots[side] = newSide();
      paintTrail(side);
      attr(plotEl(side, '.env'), 'r', '0');
      attr(plotEl(side, '.pdot'), 'cx', '0');
      attr(plotEl(side, '.pdot'), 'cy', '0');
      paintDrift(side);
      if (readouts) $('xy-' + side).textContent = readouts;
    });
  }
  function resetPlots() {
    clearPlots();
    ['l', 'r'].forEach(function (side) { $('xy-' + side).textContent = signed(0) + ', ' + signed(0); });
  }

  // ---- Buttons and axes card -------------------------------------------------------------------
  var AXES = [['LX', 0, true], ['RX', 2, true], ['LY', 1, true], ['RY', 3, true], ['LT', 4, false], ['RT', 5, false]];
  var axisRows = [];
  AXES.forEach(function (a) {
    var row = document.createElement('div');
    row.className = 'axis';
    var k = document.createElement('span');
    k.className = 'ak';
    k.textContent = a[0];
    var bar = document.createElement('span');
    bar.className = 'abar';
    var fill = document.createElement('i');
    bar.appendChild(fill);
    var v = document.createElement('span');
    v.className = 'av';
    v.textContent = '0';
    row.appendChild(k);
    row.appendChild(bar);
    row.appendChild(v);
    $('axes').appendChild(row);
    axisRows.push({ fill: fill, value: v, index: a[1], signed: a[2] });
  });
  function paintAxes(raw) {
    axisRows.forEach(function (r) {
      var value = raw ? num(raw[r.index]) : 0;
      var p;
      if (r.signed) {
        p = Math.min(50, Math.abs(value) / 32767 * 50);
        r.fill.style.width = p.toFixed(2) + '%';
        r.fill.style.left = (value < 0 ? 50 - p : 50).toFixed(2) + '%';
        r.value.textContent = (value < 0 ? '\u2212' : '+') + Math.abs(value);
      } else {
        p = Math.max(0, Math.min(50, value / 1023 * 50));
        r.fill.style.width = p.toFixed(2) + '%';
        r.fill.style.left = '50%';
        r.value.textContent = String(value);
      }
    });
  }
  var tiles = [], tileBits = 0, tileCounts = [], notes = [], lastPad = null;
  BITS.forEach(function (name, i) {
    var tile = document.createElement('div');
    tile.className = 'tile';
    tile.setAttribute('data-bit', String(i));
    var b = document.createElement('span');
    b.className = 'tb';
    b.textContent = String(i);
    var l = document.createElement('span');
    l.className = 'tl';
    l.textContent = LABELS[i];
    var c = document.createElement('span');
    c.className = 'tc';
    c.textContent = '0';
    tile.appendChild(b);
    tile.appendChild(l);
    tile.appendChild(c);
    if (!name) {
      var w = document.createElement('span');
      w.className = 'tw';
      tile.appendChild(w);
    }
    $('press').appendChild(tile);
    tiles.push({ el: tile, count: c });
  });
  function tileTitles() {
    tiles.forEach(function (tile, i) {
      var name = BITS[i];
      tile.el.title = !name ? tf('tools.buttons.bit.unknown', { i: i }) : i < 16 ? 'bit ' + i + ' · ' + name.toUpperCase() : name.toUpperCase();
    });
  }
  tileTitles();
  function paintTiles(bits, perBit) {
    tileBits = bits;
    if (perBit) tileCounts = perBit;
    tiles.forEach(function (tile, i) {
      var n = tileCounts[i] || 0;
      tile.count.textContent = fint(n);
      tile.el.classList.toggle('seen', n > 0);
      tile.el.classList.toggle('lit', (bits & (1 << i)) !== 0);
    });
  }
  var rawSub = null;
  // The subtitle of a frame (null: the empty one) with the presses of the session.
  function paintRawSub(s, presses) {
    if (s !== undefined) rawSub = s ? { n: s.n, presses: presses } : null;
    $('raw-sub').textContent = rawSub ? tf('tools.buttons.rawSub', {
      n: typeof rawSub.n === 'number' ? fint(rawSub.n) : '—', presses: fint(rawSub.presses)
    }) : tt('tools.buttons.rawSub.empty');
  }
  var hexShown = null;
  function hexText(hex) {
    var text = hex || '—';
    if (notes.length) text += '\n' + tf('tools.buttons.hexNote', { notes: notes.map(tt).join(' · ') });
    return text;
  }
  function paintHex(s) {
    if ($('hex').hidden) return;
    var hex = s && typeof s.hex === 'string' ? s.hex : null;
    if (hex === null || hex === hexShown) return;
    hexShown = hex;
    $('hex').textContent = hexText(hex);
  }
  $('hex-toggle').addEventListener('click', function () {
    var hex = $('hex');
    hex.hidden = !hex.hidden;
    $('hex-toggle').classList.toggle('on', !hex.hidden);
    if (!hex.hidden) {
      var last = lastPad && typeof lastPad.hex === 'string' ? lastPad.hex : null;
      hexShown = last;
      hex.textContent = hexText(last);
    }
  });


  function langchange() {
    paintDrift('l');
    paintDrift('r');
    paintRawSub();
    tileTitles();
    paintTiles(tileBits);
    if (!$('hex').hidden && hexShown !== null) $('hex').textContent = hexText(hexShown);
  }
  // A note about the reports, kept for the page's life and listed under the hexadecimal text.
  function note(key) { if (notes.indexOf(key) < 0) notes.push(key); }

  $('stk-reset').addEventListener('click', resetPlots);

  return {
    BITS: BITS, DRAWN: DRAWN, drawStick: drawStick, drawTrigger: drawTrigger, drawButton: drawButton,
    resetDrawing: resetDrawing, feedStick: feedStick, restTest: restTest, paintTrail: paintTrail,
    paintDrift: paintDrift, paintXY: paintXY, clearPlots: clearPlots, resetPlots: resetPlots,
    paintAxes: paintAxes, paintTiles: paintTiles, paintRawSub: paintRawSub, paintHex: paintHex, note: note,
    setLast: function (s) { lastPad = s; }, langchange: langchange
  };
})();
