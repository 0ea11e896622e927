// Home screen: the connection chain, the controller tester (drawing, sticks, buttons and axes),
// the controller's name and alias, the device selector and the demo. The measurements kept here
// are read by the diagnostics screen; the vibration card is vibration.js.
screens.inicio = (function () {
  function now() { return performance.now(); }
  function num(v) { return typeof v === 'number' && isFinite(v) ? v : 0; }
  function fint(n) { return Number(n).toLocaleString(lang() === 'es' ? 'es-ES' : 'en-US'); }
  function pad2(n) { return (n < 10 ? '0' : '') + n; }

  var S = {
    srvOnline: false, haveMeta: false, attached: false, mode: '', sessionStart: null, sessionLive: false,
    lastFrame: 0, lastHb: 0, hbCount: -1, frames: [], intervals: [], nHist: [],
    stab: { last: null, lost: 0, reord: 0, total: 0 }, curHz: null,
    devKey: '', announced: '', announcedKey: null, metaText: '', srvName: '',
    prev: {}, presses: 0, perBit: [], prevBits: 0, curBits: 0, lastPad: null,
    devices: []
  };
  function clearCounts() {
    S.prev = {};
    S.presses = 0;
    S.perBit = [];
    for (var i = 0; i < 18; i++) S.perBit.push(0);
    S.prevBits = 0;
    S.curBits = 0;
  }
  clearCounts();

  // ---- Repaint throttle: cards at most about 15 times a second, always the last frame ---------
  var lastRepaint = -Infinity, repaintTimer = null, pendingFrame = null;
  function schedule(s) {
    pendingFrame = s;
    var since = now() - lastRepaint;
    if (since > 66) {
      if (repaintTimer) clearTimeout(repaintTimer);
      repaintTimer = null;
      repaint();
    } else if (!repaintTimer) {
      repaintTimer = setTimeout(function () {
        repaintTimer = null;
        repaint();
      }, 70 - since);
    }
  }
  function repaint() {
    lastRepaint = now();
    var s = pendingFrame;
    if (!s) return;
    ['l', 'r'].forEach(function (side) {
      padView.paintXY(side, s);
      padView.paintTrail(side);
      padView.paintDrift(side);
    });
    padView.paintRawSub(s, S.presses);
    padView.paintAxes(s.raw);
    padView.paintTiles(S.curBits, S.perBit);
    padView.paintHex(s);
  }

  // ---- Texts that follow the language ----------------------------------------------------------
  var liveLit = false;
  function setLive(key, lit) {
    shell.liveKey = key;
    liveLit = !!lit;
    $('livetxt').textContent = tt(key);
    $('livetag').classList.toggle('lit', liveLit);
  }
  function setNotice(on) { $('notice').hidden = !on; }
  function sessionClock() {
    if (S.sessionStart === null) return '—';
    var secs = Math.max(0, Math.floor((now() - S.sessionStart) / 1000));
    return Math.floor(secs / 60) + ':' + pad2(secs % 60);
  }
  function paintKickers() {
    var on = S.sessionStart !== null;
    var text = on ? tf('main.tag.sessionActive', { t: sessionClock() }) : tt('main.tag.noSession');
    ['home', 'diag'].forEach(function (p) {
      var k = $(p + '-kicker'), txt = $(p + '-kickertxt');
      if (txt) txt.textContent = text;
      if (k) k.classList.toggle('lit', on);
    });
  }
  function alias(key) {
    if (!key) return '';
    try {
      return window.localStorage.getItem('qv-alias:' + key) || '';
    } catch (e) {
      return '';
    }
  }
  function setAlias(key, value) {
    try {
      if (value) window.localStorage.setItem('qv-alias:' + key, value);
      else window.localStorage.removeItem('qv-alias:' + key);
    } catch (e) { /* storage refused: the alias is not kept */ }
  }
  function announcedName() { return S.announcedKey ? tt(S.announcedKey) : S.announced; }
  function shownName() {
    var a = S.haveMeta ? alias(S.devKey) : '';
    return a || announcedName() || tt('dev.none');
  }
  var editing = false, escaping = false;
  function paintName() { if (!editing) $('dev-name').textContent = shownName(); }
  function paintTech() {
    var el = $('dev-tech');
    if (S.haveMeta) {
      shell.devTechKey = null;
      el.textContent = S.metaText + (alias(S.devKey) ? ' · ' + announcedName() : '');
    } else {
      el.textContent = tt(shell.devTechKey || 'main.dev.waitingServer');
    }
  }
  function setTech(key) {
    if (S.haveMeta) return;
    shell.devTechKey = key;
    paintTech();
  }
  function paintSrvName() { bind('srv-name', S.srvName || '—'); }

  // ---- Connection chain ------------------------------------------------------------------------
  function node(id, cls, text, raw) {
    var el = $(id);
    el.className = 'node ' + cls;
    setText(el.querySelector('.nst'), raw ? text : text === '—' ? '—' : tt(text));
  }
  function paintChain() {
    var t = now();
    var up = typeof streamUp !== 'undefined' && streamUp;
    var active = S.lastFrame > 0 && t - S.lastFrame < 2000;
    var beat = S.lastHb > 0 && t - S.lastHb < 40000;
    if (!up) node('n-srv', 'bad', 'main.chain.srv.noBridge');
    else if (!S.srvOnline) node('n-srv', 'bad', 'main.state.offlineLow');
    else node('n-srv', 'ok', 'main.chain.srv.connected');
    if (!S.srvOnline) node('n-dev', 'none', '—');
    else if (!S.haveMeta) node('n-dev', 'warn', 'main.chain.dev.notAnnounced');
    else node('n-dev', 'ok', S.attached ? 'main.chain.dev.inUse' : 'main.chain.dev.available');
    if (!S.haveMeta) node('n-drv', 'none', '—');
    else if (S.attached) node('n-drv', 'ok', 'main.chain.drv.attached');
    else node('n-drv', 'warn', 'main.chain.drv.attaching');
    if (!S.attached) node('n-rep', 'none', '—');
    else if (active) {
      if (S.curHz !== null) node('n-rep', 'live', S.curHz + ' Hz', true);
      else node('n-rep', 'live', 'main.chain.rep.active');
    } else if (S.mode === 'announcing') node('n-rep', 'warn', 'main.chain.rep.announcing');
    else if (beat || S.sessionLive) node('n-rep', 'ok', 'main.chain.rep.idle');
    else node('n-rep', 'warn', 'main.chain.rep.mute');
    $('s1').className = 'seg' + (S.srvOnline ? ' on' : '');
    $('s2').className = 'seg' + (S.haveMeta ? ' on' : '');
    $('s3').className = 'seg' + (S.attached ? (active ? ' live' : ' on') : '');
    $('strip-d').className = 'sdot' + (S.srvOnline ? ' ok' : up ? ' bad' : '');
    maybeDemo();
  }

  // ---- Device selector -------------------------------------------------------------------------
  function deviceKey(d) { return d && d.meta ? String(d.meta) : d && d.name ? String(d.name) : ''; }
  function currentDevice() {
    for (var i = 0; i < S.devices.length; i++) if (S.devices[i] && S.devices[i].current === true) return S.devices[i];
    return null;
  }
  function paintDevsel() {
    var cur = currentDevice(), list = S.devices;
    var label;
    if (cur) label = alias(deviceKey(cur)) || (cur.name ? String(cur.name) : tt('misc.dev.default'));
    else if (!list.length && !S.haveMeta) label = tt('dev.none');
    else label = shownName();
    $('devsel-name').textContent = label;
    var sel = $('devsel');
    // A menu only when there is something to choose: with one device or none it is a label.
    var multi = list.length > 1;
    sel.classList.toggle('multi', multi);
    sel.setAttribute('aria-haspopup', multi ? 'menu' : 'false');
    if (!multi) $('devmenu').hidden = true;
    sel.setAttribute('aria-expanded', $('devmenu').hidden ? 'false' : 'true');
    sel.classList.toggle('inuse', S.attached);
    sel.classList.toggle('free', !!cur && !S.attached);
    sel.title = tt(list.length > 1 ? 'misc.devsel.chooseTitle' : 'dev.title');
    if (!$('devmenu').hidden) fillMenu();
  }
  function fillMenu() {
    var menu = $('devmenu');
    while (menu.firstChild) menu.removeChild(menu.firstChild);
    S.devices.forEach(function (d) {
      if (!d) return;
      var item = document.createElement('button');
      item.type = 'button';
      item.setAttribute('role', 'menuitem');
      var current = d.current === true, busy = d.inUse === true && !current;
      item.className = 'devitem' + (current ? ' current' : busy ? ' busy' : '');
      var name = document.createElement('span');
      name.className = 'dn';
      name.textContent = alias(deviceKey(d)) || String(d.name || '');
      var tech = document.createElement('span');
      tech.className = 'dm';
      tech.textContent = String(d.meta || '');
      var tag = document.createElement('span');
      tag.className = 'dt';
      tag.textContent = tt(current ? 'main.dev.showing' : busy ? 'main.dev.inUseByOther' : 'main.dev.freeSlot');
      item.appendChild(name);
      item.appendChild(tech);
      item.appendChild(tag);
      item.addEventListener('click', function (e) {
        e.stopPropagation();
        menu.hidden = true;
        if (current) return;
        T.call('select', { vid: d.vid, pid: d.pid }).catch(function () {});
      });
      menu.appendChild(item);
    });
  }
  $('devsel').addEventListener('click', function (e) {
    e.stopPropagation();
    var menu = $('devmenu');
    if (S.devices.length < 2) {
      menu.hidden = true;
      return;
    }
    if (menu.hidden) fillMenu();
    menu.hidden = !menu.hidden;
    $('devsel').setAttribute('aria-expanded', menu.hidden ? 'false' : 'true');
  });
  document.addEventListener('click', function (e) {
    var menu = $('devmenu');
    if (!menu.hidden && !(e.target.closest && e.target.closest('#devmenu'))) menu.hidden = true;
  });

  // ---- Rename ----------------------------------------------------------------------------------
  var nameEl = $('dev-name');
  $('dev-rename').addEventListener('click', function () {
    if (!S.haveMeta) return;
    editing = true;
    escaping = false;
    nameEl.setAttribute('contenteditable', 'true');
    nameEl.focus();
    var range = document.createRange();
    range.selectNodeContents(nameEl);
    var sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
  });
  nameEl.addEventListener('keydown', function (e) {
    if (!editing) return;
    if (e.key === 'Enter') {
      e.preventDefault();
      nameEl.blur();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      escaping = true;
      nameEl.blur();
    }
  });
  nameEl.addEventListener('blur', function () {
    if (!editing) return;
    editing = false;
    nameEl.setAttribute('contenteditable', 'false');
    if (!escaping) {
      var text = String(nameEl.textContent || '').trim();
      setAlias(S.devKey, text && text !== announcedName() ? text : '');
    }
    escaping = false;
    paintName();
    paintTech();
    paintDevsel();
  });

  // ---- Session ---------------------------------------------------------------------------------
  function startSession() {
    if (S.sessionStart !== null) return;
    S.sessionStart = now();
    S.sessionLive = false;
    clearCounts();
    padView.paintTiles(0, S.perBit);
    bind('ses', sessionClock(), false);
    paintKickers();
    vibPanel.sessionStart();
  }
  function endSession() {
    S.sessionStart = null;
    S.sessionLive = false;
    S.lastFrame = 0;
    S.lastHb = 0;
    S.hbCount = -1;
    S.frames = [];
    S.intervals = [];
    S.nHist = [];
    S.stab = { last: null, lost: 0, reord: 0, total: 0 };
    S.mode = '';
    paintEmpty();
    paintKickers();
    padView.resetDrawing();
    vibPanel.sessionEnd();
    paintChain();
  }
  function paintEmpty() {
    bind('ses', '—', true);
    bind('hz', '— Hz', true);
    S.curHz = null;
    setLive(S.attached ? 'misc.live.nodata' : 'misc.live.nosession', false);
    $('xy-l').textContent = '—';
    $('xy-r').textContent = '—';
    padView.paintRawSub(null);
  }

  // ---- Events ----------------------------------------------------------------------------------
  function onMeta(v) {
    v = v || {};
    S.haveMeta = true;
    S.announced = v.name ? String(v.name) : '';
    S.announcedKey = v.name ? null : 'misc.dev.default';
    S.metaText = v.meta ? String(v.meta) : '';
    S.devKey = S.metaText || announcedName();
    S.srvName = v.server ? String(v.server) : '';
    paintName();
    paintTech();
    paintSrvName();
    online(true);
    paintChain();
    paintDevsel();
  }
  function onStatus(v) {
    v = v || {};
    var text = v.text ? String(v.text) : '';
    var on = v.online === true;
    S.srvOnline = on;
    if (!on) {
      if (text) setSrvMeta(null, text, v);
      else setSrvMeta('main.conn.noConnection');
      setBridge(text ? 'main.bridge.retrying' : 'main.state.offlineLow');
      setTech('misc.devtech.waitingServer');
      S.attached = false;
      setNotice(false);
      endSession();
      paintDevsel();
      return;
    }
    setBridge(text ? 'main.bridge.ready' : 'main.bridge.inSession');
    if (text) {
      setSrvMeta(null, text, v);
      setTech('misc.devtech.noDevice');
      S.attached = false;
      setNotice(false);
      endSession();
    } else {
      setSrvMeta('main.conn.sessionWithPad');
      S.attached = true;
      stopDemo();
      startSession();
      setLive('misc.live.idle', false);
      setNotice(false);
      paintChain();
    }
    paintDevsel();
  }
  function onDevices(list) {
    S.devices = Array.isArray(list) ? list.filter(function (d) { return d && typeof d === 'object'; }) : [];
    paintDevsel();
  }
  function onPad(s) {
    if (!s || typeof s !== 'object') return;
    if (!shell.online) online(true);
    var wasAttached = S.attached;
    S.srvOnline = true;
    S.attached = true;
    stopDemo();
    S.mode = typeof s.mode === 'string' ? s.mode : '';
    var t = now();
    if (typeof s.hb === 'number' && s.hb !== S.hbCount) {
      if (s.hb > 0) S.lastHb = t;
      S.hbCount = s.hb;
    }
    if (!wasAttached) paintDevsel();
    if (S.mode === 'announcing') {
      setNotice(true);
      setLive('misc.live.announcing', false);
      paintChain();
      return;
    }
    if (S.mode === 'mute') {
      startSession();
      setNotice(false);
      setLive('misc.live.idle', false);
      paintChain();
      return;
    }
    if (S.mode !== 'live') {
      paintChain();
      return;
    }
    setNotice(false);
    startSession();
    if (shell.liveKey !== 'misc.live.live' || !liveLit) setLive('misc.live.live', true);

    var pressed = {};
    (Array.isArray(s.pressed) ? s.pressed : []).forEach(function (n) { pressed[String(n)] = true; });
    padView.drawStick('ls', num(s.lx), num(s.ly), pressed.l3, false);
    padView.drawStick('rs', num(s.rx), num(s.ry), pressed.r3, false);
    padView.drawTrigger('lt', num(s.lt), true);
    padView.drawTrigger('rt', num(s.rt), true);
    padView.DRAWN.forEach(function (n) { padView.drawButton(n, pressed[n]); });
    Object.keys(pressed).forEach(function (n) {
      if (!S.prev[n] && n === 'a' && screens.diag && screens.diag.pressA) screens.diag.pressA();
    });
    S.prev = pressed;

    var bits = num(s.buttons) & 0xFFFF;
    if (pressed.share) bits |= 1 << 16;
    if (pressed.guide) bits |= 1 << 17;
    if (bits & 3) padView.note('tools.buttons.unknownBits');
    S.curBits = bits;
    for (var i = 0; i < 18; i++) {
      var m = 1 << i;
      if ((bits & m) && !(S.prevBits & m)) {
        S.perBit[i]++;
        S.presses++;
      }
    }
    S.prevBits = bits;

    var wasActive = S.lastFrame > 0 && t - S.lastFrame < 2000;
    if (S.lastFrame > 0) S.intervals.push([t, t - S.lastFrame]);
    S.lastFrame = t;
    S.sessionLive = true;
    S.frames.push(t);

    if (typeof s.n === 'number') {
      S.nHist.push([t, s.n]);
      if (S.stab.last !== null) {
        var d = s.n - S.stab.last;
        if (d > 1) S.stab.lost += d - 1;
        else if (d < 0) S.stab.reord += 1;
      }
      S.stab.last = s.n;
      S.stab.total += 1;
    }

    padView.feedStick('l', num(s.lx), num(s.ly), t, true);
    padView.feedStick('r', num(s.rx), num(s.ry), t, true);
    padView.restTest(t);
    if (screens.diag && screens.diag.feedCurve) screens.diag.feedCurve(num(s.lt), num(s.rt));

    S.lastPad = s;
    padView.setLast(s);
    vibPanel.onFrame(s);
    schedule(s);
    if (!wasAttached || !wasActive) paintChain();
  }
  function onClose() {
    S.srvOnline = false;
    S.attached = false;
    endSession();
    paintDevsel();
  }

  // ---- Tick ------------------------------------------------------------------------------------
  function tick() {
    var t = now();
    while (S.frames.length && t - S.frames[0] > 1000) S.frames.shift();
    while (S.intervals.length && t - S.intervals[0][0] > 60000) S.intervals.shift();
    while (S.nHist.length && t - S.nHist[0][0] > 1100) S.nHist.shift();
    if (S.lastFrame > 0) {
      var age = t - S.lastFrame, rate = null;
      if (age < 1000) {
        var h = S.nHist, span = h.length >= 2 ? h[h.length - 1][0] - h[0][0] : 0;
        if (h.length >= 2 && span >= 700) rate = Math.round((h[h.length - 1][1] - h[0][1]) / (span / 1000));
        else rate = S.frames.length;
      }
      S.curHz = rate;
      bind('hz', rate !== null ? rate + ' Hz' : '— Hz', rate === null);
      if (age >= 2000 && S.mode === 'live' && liveLit) setLive('misc.live.idle', false);
    }
    if (S.sessionStart !== null) {
      bind('ses', sessionClock(), false);
      paintKickers();
    }
    if (screens.diag && screens.diag.tick) screens.diag.tick();
    paintChain();
    vibPanel.tick();
  }
  everyShown(tick, 1000);

  // ---- Demo ------------------------------------------------------------------------------------
  var DEMO_ORDER = ['a', 'b', 'x', 'y', 'rb', 'lb', 'up', 'right', 'down', 'left', 'r3', 'l3', 'view', 'menu'];
  var demo = { on: false, raf: 0, t0: 0 };
  function demoApplies() { return S.srvOnline && !S.attached; }
  function maybeDemo() { if (!demo.on && demoApplies()) startDemo(); }
  function startDemo() {
    demo.on = true;
    demo.t0 = now();
    setLive('misc.live.demo', true);
    vibPanel.demo(true);
    demo.raf = requestAnimationFrame(demoFrame);
  }
  function demoFrame() {
    demo.raf = 0;
    if (!demo.on) return;
    if (!demoApplies()) {
      stopDemo();
      return;
    }
    var t = (now() - demo.t0) / 1000;
    var lx = Math.cos(1.7 * t) * 0.85, ly = Math.sin(1.7 * t) * 0.85;
    var rx = Math.sin(1.3 * t) * 0.85, ry = Math.sin(2.6 * t) * 0.7;
    var lit = DEMO_ORDER[Math.floor(t / 0.36) % DEMO_ORDER.length];
    padView.drawStick('ls', lx, ly, lit === 'l3', true);
    padView.drawStick('rs', rx, ry, lit === 'r3', true);
    padView.drawTrigger('lt', 0.5 + 0.5 * Math.sin(1.1 * t), true);
    padView.drawTrigger('rt', 0.5 + 0.5 * Math.sin(1.1 * t + 2.1), true);
    padView.DRAWN.forEach(function (n) { padView.drawButton(n, n === lit); });
    padView.feedStick('l', lx, ly, 0, false);
    padView.feedStick('r', rx, ry, 0, false);
    padView.paintTrail('l');
    padView.paintTrail('r');
    padView.paintTiles(1 << padView.BITS.indexOf(lit));
    vibPanel.demoStep(t);
    demo.raf = requestAnimationFrame(demoFrame);
  }
  function stopDemo() {
    if (!demo.on) return;
    demo.on = false;
    if (demo.raf) cancelAnimationFrame(demo.raf);
    demo.raf = 0;
    padView.resetDrawing();
    padView.paintTiles(0);
    padView.clearPlots('—');
    vibPanel.demo(false);
    if (shell.liveKey === 'misc.live.demo') setLive(S.attached ? 'misc.live.nodata' : 'misc.live.nosession', false);
  }

  function langchange() {
    paintName();
    paintTech();
    paintSrvName();
    if (shell.liveKey) setLive(shell.liveKey, liveLit);
    paintKickers();
    paintChain();
    paintDevsel();
    padView.langchange();
    if (!$('devmenu').hidden) fillMenu();
    vibPanel.langchange();
  }


  // Initial texts, before any event.
  function initial() {
    paintSrvName();
    setSrvMeta('main.conn.connecting');
    setBridge('main.bridge.starting');
    paintKickers();
    paintName();
    paintTech();
    paintDevsel();
    padView.clearPlots();
  }

  return {
    st: S,
    initial: initial, paintEmpty: paintEmpty, resetDrawing: padView.resetDrawing, paintChain: paintChain,
    endSession: endSession, onClose: onClose, onMeta: onMeta, onStatus: onStatus, onDevices: onDevices, onPad: onPad,
    onHaptic: function (v) { vibPanel.onHaptic(v); },
    onAction: function (v) { vibPanel.onAction(v); },
    resetPlots: padView.resetPlots, maybeDemo: maybeDemo, langchange: langchange
  };
})();
