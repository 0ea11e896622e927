// Diagnostics screen: the server-to-PC delay, the distribution of the gaps between reports and the
// stability of the stream (from the home screen's measurements), the connection facts, a
// five-round reaction test and the trigger curve.
screens.diag = (function () {
  function now() { return performance.now(); }
  function num(v) { return typeof v === 'number' && isFinite(v) ? v : 0; }
  function fint(n) { return Number(n).toLocaleString(lang() === 'es' ? 'es-ES' : 'en-US'); }
  function put(id, text, muted) {
    var el = $(id);
    setText(el, text);
    if (muted !== undefined) el.classList.toggle('muted', !!muted);
  }
  var home = screens.inicio.st;

  // ---- Latency card ----------------------------------------------------------------------------
  var lat = { have: false, med: 0, p95: 0, mx: 0, bound: 0, n: 0, t: 0, j: 0 };
  function fresh() { return lat.have && now() - lat.t < 10000; }
  function onLatency(v) {
    if (!v || typeof v !== 'object') return;
    var whole = function (x) { return Math.trunc(num(x)); };
    lat.med = whole(v.medianUs) / 1000;
    lat.p95 = whole(v.p95Us) / 1000;
    lat.mx = whole(v.maxUs) / 1000;
    lat.bound = whole(v.rttMinUs) / 2000;
    lat.n = whole(v.samples);
    lat.j = Math.max(0, lat.p95 - lat.med);
    lat.t = now();
    lat.have = true;
    paintLatency();
  }
  function paintLatency() {
    if (fresh()) {
      put('lat-v', f1(lat.med), false);
      put('lat-p', lat.p95 ? 'p95 ' + f1(lat.p95) : '');
      put('lat-j', '±' + f1(lat.j) + ' ms', false);
      put('lat-mx', f1(lat.mx) + ' ms', false);
      put('lat-n', fint(lat.n), false);
      put('lat-note', tf('main.lat.noteMeasured', { b: f1(lat.bound) }));
      put('react-lat', tf('tools.react.trip', { med: f1(lat.med), bound: f1(lat.bound), n: fint(lat.n) }));
    } else {
      ['lat-v', 'lat-j', 'lat-mx', 'lat-n'].forEach(function (id) { put(id, '——', true); });
      put('lat-p', '');
      // Nothing measured yet reads differently from a measurement that went stale.
      put('lat-note', tt(lat.have ? 'main.lat.notePending' : 'main.lat.noteIdle'));
      put('react-lat', tt('tools.react.trip.none'));
    }
  }
  everyShown(paintLatency, 3000);

  // ---- Interval distribution -------------------------------------------------------------------
  var bars = [];
  for (var b = 0; b < 24; b++) {
    var bar = document.createElement('i');
    bar.style.height = '0';
    $('hist').appendChild(bar);
    bars.push(bar);
  }
  function marker(name, v, hi) {
    var mk = $('mk' + name);
    if (v === null) {
      mk.hidden = true;
      return;
    }
    mk.hidden = false;
    mk.style.left = Math.min(100, 100 * v / hi).toFixed(2) + '%';
    put('ip' + name, 'p' + name + ' ' + f1(v));
  }
  function paintHist() {
    var gaps = home.intervals.map(function (e) { return e[1]; }).sort(function (a, b) { return a - b; });
    var count = gaps.length;
    put('nrep', count ? fint(count) : '—', !count);
    if (count < 10) {
      bars.forEach(function (bar) { bar.style.height = '0'; });
      $('histnone').hidden = false;
      ['50', '95', '99'].forEach(function (name) { marker(name, null); });
      put('ijit', 'jitter —');
      ['hax0', 'hax1', 'hax2'].forEach(function (id) { put(id, ''); });
      put('st50', '—', true);
      put('st99', '—', true);
      return;
    }
    $('histnone').hidden = true;
    var pct = function (p) { return gaps[Math.min(count - 1, Math.floor(p * count))]; };
    var p50 = pct(0.5), p95 = pct(0.95), p99 = pct(0.99);
    // Just past p99, never narrower than the median plus 4 ms: a steady stream is one sharp peak.
    var hi = Math.max(1.3 * p99, p50 + 4, 3);
    var bins = [];
    for (var i = 0; i < 24; i++) bins.push(0);
    gaps.forEach(function (d) { bins[Math.max(0, Math.min(23, Math.floor(24 * d / hi)))]++; });
    var most = Math.max.apply(null, bins);
    bins.forEach(function (c, i) {
      bars[i].style.height = (c > 0 ? Math.max(3, Math.round(100 * c / most)) : 0) + '%';
      var centre = (i + 0.5) * hi / 24;
      // The tail is tinted by its health, never averaged away.
      bars[i].style.background = centre > p99 ? 'rgba(233,96,76,.9)' : centre > p95 ? 'rgba(229,168,61,.85)' : 'rgba(215,227,68,.6)';
    });
    marker('50', p50, hi);
    marker('95', p95, hi);
    marker('99', p99, hi);
    put('ijit', 'jitter ±' + f1(p95 - p50) + ' ms');
    put('st50', f1(p50) + ' ms', false);
    put('st99', f1(p99) + ' ms', false);
    put('hax0', '0 ms');
    put('hax1', f1(hi / 2) + ' ms');
    put('hax2', f1(hi) + ' ms');
  }
  function health(id, cls) {
    var el = $(id);
    el.classList.remove('excellent', 'fair', 'bad');
    if (cls) el.classList.add(cls);
  }
  function paintStability() {
    var s = home.stab;
    put('stb-hz', home.curHz !== null ? home.curHz + ' Hz' : '——', home.curHz === null);
    if (s.total < 3) {
      put('stb-lost', '——', true);
      put('stb-reord', '——', true);
      health('stb-lost', null);
      health('stb-reord', null);
      return;
    }
    var total = s.total + s.lost, loss = 100 * s.lost / total;
    put('stb-lost', s.lost === 0 ? '0' : fint(s.lost) + ' · ' + f2(loss) + ' %', false);
    health('stb-lost', s.lost === 0 ? 'excellent' : loss < 0.5 ? 'fair' : 'bad');
    put('stb-reord', fint(s.reord), false);
    health('stb-reord', s.reord === 0 ? 'excellent' : 'fair');
  }

  // ---- Reaction test: five rounds of reflex plus the trip from the server -----------------------
  var R = { on: false, armed: false, t0: 0, results: [], timer: null, area: null, cls: '', done: false };
  function area(textFn, cls) {
    R.area = textFn;
    R.cls = cls || '';
    var el = $('react');
    el.className = 'react' + (R.cls ? ' ' + R.cls : '');
    el.textContent = textFn();
  }
  function keyText(key) { return function () { return tt(key); }; }
  // The trip to deduct, as the estimate stands now; none when it is not fresh.
  function trip() { return fresh() ? { med: lat.med, bound: lat.bound } : null; }
  function netValue(ms, tr) { return tr ? Math.round(ms - tr.med) : Math.round(ms); }
  function resultText(ms, tr) {
    if (tr) return tf('tools.react.net', { net: Math.round(ms - tr.med), trip: f1(tr.med), bound: f1(tr.bound) });
    return Math.round(ms) + ' ms';
  }
  function paintStart() {
    var btn = $('react-start');
    setText(btn, tt(R.done ? 'tools.react.repeat' : 'tools.react.start'));
    btn.disabled = R.on || !home.attached;
    btn.title = btn.disabled ? tt('tools.react.needsPad') : '';
  }
  function clearTimer() {
    if (R.timer) clearTimeout(R.timer);
    R.timer = null;
  }
  function round() {
    R.timer = null;
    if (!R.on) return;
    if (R.results.length >= 5) {
      finish();
      return;
    }
    R.armed = false;
    area(keyText('tools.react.wait'));
    put('react-rounds', tf('tools.react.round', { n: R.results.length + 1 }));
    R.timer = setTimeout(function () {
      R.timer = null;
      if (!R.on) return;
      R.armed = true;
      R.t0 = now();
      area(keyText('tools.react.go'), 'go');
    }, 1500 + Math.random() * 2500);
  }
  function finish() {
    R.on = false;
    R.done = true;
    var results = R.results.slice();
    var median = results.slice().sort(function (a, b) { return a - b; })[2];
    // The results are read with the estimate of the moment the test ends.
    var tr = trip();
    area(function () { return tf('tools.react.doneMedian', { result: resultText(median, tr) }); });
    put('react-med', netValue(median, tr) + ' ms');
    put('react-rounds', results.map(function (ms) { return netValue(ms, tr); }).join(' · ') + ' ms');
    paintStart();
  }
  function start() {
    if (R.on || !home.attached) return;
    R.on = true;
    R.armed = false;
    R.results = [];
    put('react-med', '');
    paintStart();
    round();
  }
  function pressA() {
    if (!R.on) return;
    if (!R.armed) {
      // A false start: the same round again.
      clearTimer();
      area(keyText('tools.react.tooSoon'), 'early');
      R.timer = setTimeout(round, 1200);
      return;
    }
    var ms = now() - R.t0;
    R.results.push(ms);
    R.armed = false;
    var tr = trip();
    area(function () { return resultText(ms, tr); });
    R.timer = setTimeout(round, 900);
  }
  function stopTest() {
    if (!R.on) return;
    R.on = false;
    R.armed = false;
    clearTimer();
    area(keyText('tools.react.intro'));
    put('react-rounds', '');
    paintStart();
  }
  $('react-start').addEventListener('click', start);

  // ---- Trigger curve ---------------------------------------------------------------------------
  function newCurve() { return { act: null, max: 0, rest: null, wasOn: false, now: 0 }; }
  var curve = { l: newCurve(), r: newCurve() };
  function feedOne(c, v) {
    c.now = v;
    if (v > 0) {
      if (c.act === null || v < c.act) c.act = v;
      if (v > c.max) c.max = v;
      c.wasOn = true;
      // A trigger that does not come back fully to 0 shows where it rests.
      if (v < 0.02) c.rest = v;
    } else if (c.wasOn) {
      c.rest = v;
      c.wasOn = false;
    }
  }
  function feedCurve(lt, rt) {
    feedOne(curve.l, Math.max(0, Math.min(1, lt)));
    feedOne(curve.r, Math.max(0, Math.min(1, rt)));
  }
  function pct(v) { return f1(100 * v) + ' %'; }
  function tick(id, v) {
    var el = $(id);
    el.hidden = !(v > 0);
    if (v > 0) el.style.left = (100 * v).toFixed(1) + '%';
  }
  function paintCurve() {
    ['l', 'r'].forEach(function (side) {
      var c = curve[side];
      put('cv-' + side + 'now', Math.round(100 * c.now) + ' %');
      $('cv-' + side + 'fill').style.width = (100 * c.now).toFixed(1) + '%';
      tick('cv-' + side + 'act', c.act === null ? 0 : c.act);
      tick('cv-' + side + 'max', c.max);
      put('cv-' + side + 'a', c.act === null ? '——' : pct(c.act), c.act === null);
      put('cv-' + side + 'm', c.max > 0 ? pct(c.max) : '——', !(c.max > 0));
      put('cv-' + side + 'r', c.rest === null ? '——' : pct(c.rest), c.rest === null);
    });
  }
  $('cv-reset').addEventListener('click', function () {
    curve = { l: newCurve(), r: newCurve() };
    paintCurve();
  });

  function repaint() {
    paintStart();
    paintHist();
    paintStability();
    paintLatency();
    paintCurve();
  }
  area(keyText('tools.react.intro'));
  paintStart();
  paintLatency();
  paintCurve();

  return {
    onLatency: onLatency, pressA: pressA, feedCurve: feedCurve,
    enter: repaint,
    leave: stopTest,
    tick: function () {
      paintStart();
      if (shell.page === 'diag') repaint();
    },
    langchange: function () {
      if (R.area) $('react').textContent = R.area();
      paintStart();
      if (shell.page === 'diag') repaint();
      else paintLatency();
    }
  };
})();
