// The home screen's vibration card: the probe of haptic output, test patterns on one motor, the
// triggers driving the motors, every motor's real level in the card and the drawing, and the
// panel state the phone mirrors.
var vibPanel = (function () {
  function now() { return performance.now(); }
  function num(v) { return typeof v === 'number' && isFinite(v) ? v : 0; }
  var MOTORS = ['lt', 'lm', 'rm', 'rt'];          // the card's order
  var LEVEL_AT = { lt: 0, rt: 1, lm: 2, rm: 3 };   // levels travel as (lt, rt, lm, rm)
  var PATTERNS = {
    fuerte: [[1, 600]], suave: [[0.35, 600]], rafaga: [[1, 120]],
    pulso: [[1, 100], [0, 100], [1, 100], [0, 100], [1, 100], [0, 100], [1, 100]]
  };

  var V = {
    ok: false, via: '', motor: 'lm', mode: 'off', busy: false, probeAt: -Infinity, published: false,
    last: [0, 0, 0, 0], at: -Infinity, inFlight: false, pending: null, timer: null,
    levels: [0, 0, 0, 0], demo: false, why: { key: 'tools.vib.waiting' }, msg: null, anim: null
  };

  // A text kept as a key with values, so a language change can write it again; a value that is
  // itself { key } is a text of the table too.
  function render(spec) {
    if (!spec) return '';
    var vals = {};
    Object.keys(spec.vals || {}).forEach(function (k) {
      var v = spec.vals[k];
      vals[k] = v && typeof v === 'object' ? tt(v.key) : v;
    });
    return tf(spec.key, vals);
  }
  // A reason the program gave: by its text key when it sent one, so it follows the page's language;
  // a failure the system put in its own words is shown as said.
  function reasonOf(r, text, fallback) {
    if (r && typeof r.key === 'string' && r.key.indexOf('tools.vib.') === 0) return { key: r.key };
    return text ? String(text) : fallback;
  }
  function paintWhy() { setText($('vib-why'), V.demo ? tt('tools.vib.demo') : render(V.why)); }
  function setMsg(spec) {
    V.msg = spec;
    $('vib-msg').textContent = render(spec);
  }
  function patternButtons() {
    all('#vib [data-pattern]').forEach(function (b) { b.disabled = !(V.ok && !V.busy); });
  }

  function publish() {
    V.published = V.ok;
    var s = 'vibration.motor=' + V.motor + ';vibration.mode=' + V.mode + ';vibration.available=' + (V.ok ? 1 : 0) +
      ';vibration.via=' + (V.via || 'bridge');
    T.call('uistate', { s: s }).catch(function () {});
  }
  function setAvailable(ok, why) {
    V.ok = !!ok;
    V.why = why || null;
    var card = $('vib');
    card.classList.toggle('off', !V.ok);
    card.setAttribute('aria-disabled', V.ok ? 'false' : 'true');
    paintWhy();
    patternButtons();
    if (V.ok !== V.published) publish();
  }

  function probe(force) {
    var home = screens.inicio.st;
    if (!home.attached) {
      setAvailable(false, { key: 'tools.vib.waiting' });
      return;
    }
    if (!force && now() - V.probeAt < 5000) return;
    V.probeAt = now();
    T.call('haptics').then(function (r) {
      if (!screens.inicio.st.attached) return;
      if (r && r.available === true) {
        V.via = r.via ? String(r.via) : '';
        setAvailable(true, null);
      } else {
        var reason = reasonOf(r, r && r.reason, { key: 'tools.vib.noHaptic' });
        setAvailable(false, { key: 'tools.vib.unavailable', vals: { reason: reason } });
      }
    }, function () {
      if (screens.inicio.st.attached) setAvailable(false, { key: 'tools.vib.hostSilent' });
    });
  }

  // ---- Levels shown: the card's bars and the drawing's glows, ripples and shake ---------------
  var bars = {};
  all('#vib .vbar').forEach(function (b) {
    bars[b.getAttribute('data-motor')] = { fill: b.querySelector('i'), value: b.querySelector('.vlv') };
  });
  function paintLevels(levels) {
    V.levels = levels.slice();
    MOTORS.forEach(function (m) {
      var level = Math.max(0, Math.min(100, levels[LEVEL_AT[m]]));
      if (bars[m]) {
        bars[m].fill.style.height = level + '%';
        bars[m].value.textContent = String(level);
      }
      var glow = $('glow-' + m);
      if (glow) glow.setAttribute('opacity', Math.pow(level / 100, 0.7).toFixed(2));
      var rip = $('rip-' + m);
      if (rip) {
        rip.classList.toggle('on', level > 0);
        rip.style.setProperty('--rip-period', Number((1.25 - 0.85 * level / 100).toFixed(3)) + 's');
        rip.style.setProperty('--rip-opacity', String(Number((0.25 + 0.55 * level / 100).toFixed(3))));
      }
    });
    ['lt', 'rt'].forEach(function (m) {
      var g = $(m + '-g');
      if (g) g.classList.toggle('vib', levels[LEVEL_AT[m]] > 0);
    });
    var any = levels.some(function (v) { return v > 0; });
    $('vib-icon').classList.toggle('lit', any);
    if (any) startShake();
  }
  var shakeRaf = 0;
  function jitter(a) { return ((Math.random() * 2 - 1) * a).toFixed(2); }
  function shakeFrame() {
    shakeRaf = 0;
    var l = V.levels;
    var body = Math.max(l[2], l[3]) / 100 * 2.4;
    if (!l.some(function (v) { return v > 0; })) {
      ['shake', 'lt-g', 'rt-g'].forEach(function (id) { var el = $(id); if (el) el.removeAttribute('transform'); });
      return;
    }
    var shake = $('shake');
    if (shake) shake.setAttribute('transform', 'translate(' + jitter(body) + ' ' + jitter(body) + ')');
    ['lt', 'rt'].forEach(function (m) {
      var g = $(m + '-g'), a = l[LEVEL_AT[m]] / 100 * 2.6;
      if (g) g.setAttribute('transform', 'translate(' + jitter(a) + ' ' + jitter(a) + ')');
    });
    shakeRaf = requestAnimationFrame(shakeFrame);
  }
  function startShake() { if (!shakeRaf) shakeRaf = requestAnimationFrame(shakeFrame); }

  // ---- Rumble from the triggers: one call in flight, the newest levels pending ----------------
  function differs(a, b) {
    for (var i = 0; i < 4; i++) if (a[i] !== b[i]) return true;
    return false;
  }
  function allZero(a) { return !a.some(function (v) { return v !== 0; }); }
  function send(levels) {
    if (V.inFlight) {
      V.pending = levels;
      return;
    }
    V.inFlight = true;
    $('vib').setAttribute('aria-busy', 'true');
    V.at = now();
    V.last = levels.slice();
    V.pending = null;
    T.call('rumble', { lt: levels[0], rt: levels[1], lm: levels[2], rm: levels[3] }).then(function (r) {
      if (r && r.ok === false) setMsg({ key: 'tools.vib.sendFail', vals: { error: reasonOf(r, r.error, 'error') } });
    }, function () {
      setMsg({ key: 'tools.vib.sendFail.host' });
    }).then(function () {
      V.inFlight = false;
      $('vib').setAttribute('aria-busy', 'false');
      // The newest levels are never lost: a dropped zero would leave the motor running.
      if (V.pending && differs(V.pending, V.last)) send(V.pending);
      else V.pending = null;
    });
  }
  function flush() {
    V.timer = null;
    if (V.pending && !V.inFlight && differs(V.pending, V.last)) send(V.pending);
  }
  function onFrame(s) {
    if (V.mode === 'off' || !V.ok) return;
    var l = Math.round(100 * num(s.lt)), r = Math.round(100 * num(s.rt));
    var levels = V.mode === 'trig' ? [l, r, 0, 0] : [0, 0, l, r];
    var zero = allZero(levels);
    var changed = levels.some(function (v, i) { return Math.abs(v - V.last[i]) >= 2; }) ||
      (zero && V.last.some(function (v) { return v > 0; }));
    if (!changed) {
      if (zero) V.pending = null;
      return;
    }
    if (zero || now() - V.at > 50) {
      send(levels);
    } else {
      V.pending = levels;
      if (!V.timer) V.timer = setTimeout(flush, 60);
    }
  }
  function guard() {
    if (V.mode === 'off' || V.inFlight || !V.last.some(function (v) { return v > 0; })) return;
    var s = screens.inicio.st.lastPad;
    if (s && num(s.lt) < 0.005 && num(s.rt) < 0.005) send([0, 0, 0, 0]);
  }

  // ---- Selectors and patterns ------------------------------------------------------------------
  function markMotor(m) {
    all('#vib-sel [data-motor]').forEach(function (b) { b.classList.toggle('on', b.getAttribute('data-motor') === m); });
  }
  function selectMotor(m, byUser) {
    if (MOTORS.indexOf(m) < 0) return;
    V.motor = m;
    if (!V.demo) markMotor(m);
    if (byUser) publish();
  }
  function selectMode(m, byUser) {
    if (m !== 'off' && m !== 'trig' && m !== 'main') return;
    V.mode = m;
    all('#vib-mode [data-mode]').forEach(function (b) { b.classList.toggle('on', b.getAttribute('data-mode') === m); });
    setMsg(m === 'off' ? null : { key: m === 'trig' ? 'tools.vib.modeMsg.trig' : 'tools.vib.modeMsg.main' });
    if (m === 'off' && V.last.some(function (v) { return v > 0; })) send([0, 0, 0, 0]);
    if (byUser) publish();
  }
  all('#vib-sel [data-motor]').forEach(function (b) {
    b.addEventListener('click', function () { selectMotor(b.getAttribute('data-motor'), true); });
  });
  all('#vib-mode [data-mode]').forEach(function (b) {
    b.addEventListener('click', function () { selectMode(b.getAttribute('data-mode'), true); });
  });
  all('#vib [data-pattern]').forEach(function (b) {
    b.addEventListener('click', function () {
      if (!V.ok || V.busy) return;
      V.busy = true;
      patternButtons();
      setMsg(null);
      T.call('vibrate', { motor: V.motor, pattern: b.getAttribute('data-pattern') }).then(function (r) {
        if (r && r.ok === false) setMsg({ key: 'tools.vib.sendFail', vals: { error: reasonOf(r, r.error, 'error') } });
      }, function () {
        setMsg({ key: 'tools.vib.sendFail.host' });
      }).then(function () {
        V.busy = false;
        patternButtons();
      });
    });
  });
  // The phone played a pattern: the card animates it on the selected motor.
  function animate(name) {
    var steps = PATTERNS[name];
    if (!steps) return;
    if (V.anim) clearTimeout(V.anim);
    var at = LEVEL_AT[V.motor], i = 0;
    function step() {
      var levels = [0, 0, 0, 0];
      if (i < steps.length) {
        levels[at] = Math.round(steps[i][0] * 100);
        paintLevels(levels);
        V.anim = setTimeout(step, steps[i][1]);
        i++;
      } else {
        V.anim = null;
        paintLevels(levels);
      }
    }
    step();
  }

  function onAction(a) {
    if (!a || typeof a !== 'object') return;
    if (typeof a.motor === 'string') selectMotor(a.motor, false);
    if (typeof a.mode === 'string') selectMode(a.mode, false);
    if (typeof a.pattern === 'string') {
      animate(a.pattern);
      setMsg({ key: 'tools.vib.fromPhone' });
    }
    if (a.reset) screens.inicio.resetPlots();
  }
  function onHaptic(h) {
    if (!h || typeof h !== 'object') return;
    paintLevels([h.lt, h.rt, h.lm, h.rm].map(function (v) { return Math.max(0, Math.min(100, Math.round(num(v)))); }));
  }

  function demo(on) {
    V.demo = !!on;
    $('vib').classList.toggle('demo', V.demo);
    if (V.demo) paintLevels([0, 0, 0, 0]);
    else markMotor(V.motor);
    paintWhy();
  }
  function demoStep(t) { markMotor(MOTORS[Math.floor(t / 0.6) % 4]); }

  return {
    sessionStart: function () { probe(true); },
    sessionEnd: function () { setAvailable(false, { key: 'tools.vib.waiting.windows' }); },
    tick: function () {
      probe(false);
      guard();
    },
    onFrame: onFrame, onHaptic: onHaptic, onAction: onAction, demo: demo, demoStep: demoStep,
    langchange: function () {
      paintWhy();
      $('vib-msg').textContent = render(V.msg);
    },
    state: V
  };
})();
