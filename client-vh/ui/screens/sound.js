// Sound screen: the speaker test. A map of the room drawn from the output's real channels; the
// program makes the sound, the page paints where it is with the program's own distribution.
var sx = {
  canales: 0, modo: 'idle', pausa: false, punto: 'movil', activo: null, encima: null, vol: 0.6,
  orbe: { x: 50, y: 34 }, arrastra: false, secuencia: null, niveles: [0, 0, 0, 0, 0, 0, 0, 0], pista: '',
  tags: null, msgKey: null, spinTimer: null, spinPhase: 0, spinStart: 0, loop: null, lastMove: -1e9,
  moveTimer: null, gainTimer: null, speakers: [], rays: {}, startSeq: 0, shown: false
};
var sxGeo = {
  '2.0': { FL: [-30, 1, 0], FR: [30, 1, 1] },
  '5.1': { C: [0, 1, 2], FL: [-30, 1, 0], FR: [30, 1, 1], SL: [-110, 1, 4], SR: [110, 1, 5], SW: [-75, 0.62, 3] },
  '7.1': { C: [0, 1, 2], FL: [-30, 1, 0], FR: [30, 1, 1], SL: [-100, 1, 6], SR: [100, 1, 7], RL: [-146, 1, 4], RR: [146, 1, 5], SW: [-75, 0.62, 3] }
};
var sxOrder = ['C', 'FL', 'FR', 'SL', 'SR', 'RL', 'RR', 'SW'];
var sxNames = { FL: 'host.room.fl', FR: 'host.room.fr', C: 'host.room.fc', SW: 'host.room.lfe', SL: 'host.room.sl', SR: 'host.room.sr', RL: 'host.room.bl', RR: 'host.room.br' };
var sxTools = [
  { id: 'sweep', seq: true }, { id: 'one', seq: true }, { id: 'move', src: 'sweep' }, { id: 'sub', src: 'sub' }, { id: 'music', src: 'file' }
];
var sxMusicKey = 'larkspool_music';

function sxClamp(v, lo, hi) { return Math.min(hi, Math.max(lo, v)); }
function sxLayout(n) { return n >= 8 ? '7.1' : n >= 6 ? '5.1' : '2.0'; }
function sxAngle(a) { return (a > 0 ? '+' : '') + a + '°'; }
function sxContinuous() { return sx.modo === 'move' || sx.modo === 'sub' || sx.modo === 'music'; }

function sxSpeakersFor(n) {
  var geo = sxGeo[sxLayout(n)];
  return sxOrder.filter(function (c) { return geo[c]; }).map(function (c) {
    var g = geo[c], a = g[0] * Math.PI / 180;
    var x = sxClamp(50 + 36 * g[1] * Math.sin(a), 8, 92), y = sxClamp(53 - 36 * g[1] * Math.cos(a), 11, 88);
    return { code: c, ang: g[0], f: g[1], ch: g[2], x: x, y: y };
  });
}

// The program's distribution of a point over the speakers (used here only to paint).
function sxGains(x, y, n, music, omni) {
  var g = [0, 0, 0, 0, 0, 0, 0, 0];
  if (n <= 0) return g;
  if (omni) {
    if (n <= 2) { g[0] = g[1] = Math.SQRT1_2; return g; }
    var spk = sx.speakers.filter(function (s) { return s.ch !== 3; });
    spk.forEach(function (s) { g[s.ch] = 1 / Math.sqrt(spk.length); });
  } else if (n <= 2) {
    var p = sxClamp(x / 100, 0, 1);
    g[0] = Math.sqrt(1 - p);
    g[1] = Math.sqrt(p);
    return g;
  } else {
    var w = sx.speakers.filter(function (s) { return s.ch !== 3; }).map(function (s) {
      var dx = (x - s.x) / 100, dy = (y - s.y) / 100;
      return { ch: s.ch, w: 1 / (dx * dx + dy * dy + 0.02) };
    });
    w.sort(function (a, b) { return b.w - a.w; });
    w = w.slice(0, 3);
    var S = Math.sqrt(w.reduce(function (t, e) { return t + e.w * e.w; }, 0));
    w.forEach(function (e) { g[e.ch] = e.w / S; });
  }
  if (n > 3 && music) g[3] = 0.45;
  return g;
}

function sxEl(tag, cls, text) {
  var el = document.createElement(tag);
  if (cls) el.className = cls;
  if (text !== undefined) el.textContent = text;
  return el;
}

// Speakers, rays and the channel list for the current count.
function sxBuildRoom() {
  sx.speakers = sx.canales >= 2 ? sxSpeakersFor(sx.canales) : [];
  var box = $('sx-altavoces');
  box.textContent = '';
  var rays = $('sx-rayos');
  rays.textContent = '';
  sx.rays = {};
  var list = $('sx-lista');
  list.textContent = '';
  sx.speakers.forEach(function (s) {
    var el = sxEl('button', 'sx-alt' + (s.code === 'SW' ? ' sub' : '') + (s.code === 'C' || s.code === 'FL' || s.code === 'FR' ? ' front' : ''));
    el.type = 'button';
    el.setAttribute('data-code', s.code);
    el.setAttribute('data-ch', String(s.ch));
    el.title = tt(sxNames[s.code]);
    el.style.left = s.x + '%';
    el.style.top = s.y + '%';
    el.style.transform = 'translate(-50%,-50%) rotate(' + (Math.atan2(53 - s.y, 50 - s.x) * 180 / Math.PI + 90) + 'deg)';
    el.appendChild(sxEl('span', '', s.code));
    el.addEventListener('click', function (e) { e.stopPropagation(); sxTestOne(s); });
    el.addEventListener('pointerdown', function (e) { e.stopPropagation(); });
    el.addEventListener('pointerenter', function () { sx.encima = s.code; });
    el.addEventListener('pointerleave', function () { if (sx.encima === s.code) sx.encima = null; });
    box.appendChild(el);
    var line = document.createElementNS('http://www.w3.org/2000/svg', 'line');
    line.setAttribute('data-code', s.code);
    line.style.display = 'none';
    rays.appendChild(line);
    sx.rays[s.code] = line;
    var item = sxEl('button', 'sx-item');
    item.type = 'button';
    item.setAttribute('data-code', s.code);
    item.appendChild(sxEl('span', 'sx-ic mono', s.code));
    item.appendChild(sxEl('span', 'sx-in', tt(sxNames[s.code])));
    item.appendChild(sxEl('span', 'sx-ia mono', sxAngle(s.ang)));
    var bar = sxEl('span', 'sx-bar');
    bar.appendChild(sxEl('i'));
    item.appendChild(bar);
    item.addEventListener('click', function () { sxTestOne(s); });
    item.addEventListener('pointerenter', function () { sx.encima = s.code; });
    item.addEventListener('pointerleave', function () { if (sx.encima === s.code) sx.encima = null; });
    list.appendChild(item);
  });
}

function sxBuildTools() {
  var box = $('sx-tools');
  box.textContent = '';
  sxTools.forEach(function (t) {
    var b = sxEl('button', 'sx-tool');
    b.type = 'button';
    b.setAttribute('data-tool', t.id);
    var l = sxEl('span', 'sx-tl');
    l.appendChild(sxEl('span', 'sx-tt', tt('host.room.t.' + t.id)));
    l.appendChild(sxEl('span', 'sx-ts', tt('host.room.t.' + t.id + '.s')));
    b.appendChild(l);
    b.appendChild(sxEl('span', 'sx-badge'));
    b.addEventListener('click', function () { sxPress(t); });
    box.appendChild(b);
  });
}

function sxSetCount(n) {
  n = Number(n) || 0;
  if (n === sx.canales) return;
  sx.canales = n;
  sxBuildRoom();
  sxPaintState();
}

function sxPaintState() {
  var key = sx.pausa ? 'host.room.m.pause' : 'host.room.m.' + sx.modo;
  $('sx-modo').textContent = tt(key);
  var hint;
  if (sx.msgKey && sx.modo === 'idle') hint = sx.msgKey;
  else if (sx.pausa) hint = 'host.room.h.pause';
  else if (sx.punto === 'fijo' && (sx.modo === 'move' || sx.modo === 'music')) hint = 'host.room.h.fix';
  else hint = 'host.room.h.' + sx.modo;
  $('host-room-msg').textContent = tt(hint);
  var led = $('sx-led');
  led.classList.toggle('on', sx.modo !== 'idle' && !sx.pausa);
  led.classList.toggle('paused', sx.pausa);
  var src;
  if (sx.modo === 'music') {
    var title = sx.tags && sx.tags.title ? String(sx.tags.title).trim() : '';
    src = title || sx.pista.replace(/\.[A-Za-z0-9]{2,4}$/, '') || tt('host.room.s.track');
  } else if (sx.modo === 'idle') src = tt('host.room.s.none');
  else src = tt('host.room.s.gen');
  $('sx-src').textContent = src;
  var artist = sx.modo === 'music' && sx.tags && sx.tags.artist ? String(sx.tags.artist).trim() : '';
  var por = $('sx-por');
  por.hidden = !artist;
  por.textContent = artist ? tf('host.room.s.by', { a: artist }) : '';
  var stop = $('sx-stop'), again = $('sx-restart');
  stop.disabled = sx.modo === 'idle';
  stop.title = tt('host.room.stopbtn');
  again.disabled = !sxContinuous();
  again.title = tt('host.room.again');
  all('#sx-tools .sx-tool').forEach(function (b) {
    var id = b.getAttribute('data-tool');
    var running = id === sx.modo;
    var seq = id === 'sweep' || id === 'one';
    b.classList.toggle('on', running && !sx.pausa);
    b.classList.toggle('paused', running && sx.pausa);
    b.querySelector('.sx-badge').textContent = running ? tt(sx.pausa ? 'host.room.badge.pause' : 'host.room.badge.on') : '';
    b.title = running ? tt(seq ? 'host.room.tip.stop' : sx.pausa ? 'host.room.tip.resume' : 'host.room.tip.pause') : '';
  });
  all('#sx-punto [data-punto]').forEach(function (b) { b.classList.toggle('on', b.getAttribute('data-punto') === sx.punto); });
  $('sx-punto-n').textContent = tt(sx.punto === 'fijo' ? 'host.room.point.fix.n' : sx.punto === 'gira' ? 'host.room.point.spin.n' : 'host.room.point.move.n');
  var some = sx.canales >= 2;
  $('sx-layout').textContent = some ? sxLayout(sx.canales) : '—';
  $('sx-chs').textContent = some ? sx.speakers.length + ' ' + tt('host.room.chs') : '—';
  $('sx-chs2').textContent = some ? tf('host.room.nactive', { n: sx.speakers.length }) : '—';
  $('sx-escena').setAttribute('data-quieto', sx.modo === 'idle' || sx.pausa ? '1' : '0');
  $('sx-escena').setAttribute('data-punto', sx.punto);
}

function sxPaintVolume() {
  var pct = Math.round(sx.vol * 100);
  $('sx-volv').textContent = pct + ' %';
  $('sx-vol-lleno').style.width = (sx.vol * 100) + '%';
  $('sx-vol-tir').style.left = (sx.vol * 100) + '%';
}

// One step of the paint loop.
function sxFrame() {
  var fixed = sx.punto === 'fijo';
  var px = fixed ? 50 : sx.orbe.x, py = fixed ? 53 : sx.orbe.y;
  var target = [0, 0, 0, 0, 0, 0, 0, 0];
  var playing = sxContinuous() && !sx.pausa;
  if ((sx.modo === 'move' || sx.modo === 'music') && !sx.pausa) target = sxGains(px, py, sx.canales, sx.modo === 'music', fixed);
  else if (sx.modo === 'sub' && !sx.pausa) {
    if (sx.canales > 3) target[3] = 1; else { target[0] = 0.7; target[1] = 0.7; }
  } else if ((sx.modo === 'one' || sx.modo === 'sweep') && sx.activo) {
    sx.speakers.forEach(function (s) { if (s.code === sx.activo) target[s.ch] = 1; });
  }
  for (var i = 0; i < 8; i++) {
    sx.niveles[i] += (target[i] - sx.niveles[i]) * 0.18;
    if (Math.abs(sx.niveles[i] - target[i]) < 1e-4) sx.niveles[i] = target[i];
  }
  var orb = $('sx-orbe');
  orb.style.left = Math.round(px * 1000) / 1000 + '%';
  orb.style.top = Math.round(py * 1000) / 1000 + '%';
  orb.classList.toggle('live', playing && sx.modo !== 'sub');
  orb.classList.toggle('grab', sx.arrastra);
  orb.classList.toggle('dim', !(playing && sx.modo !== 'sub'));
  sx.speakers.forEach(function (s) {
    var level = sx.niveles[s.ch];
    var ray = sx.rays[s.code];
    if (ray) {
      if (level <= 0.02) ray.style.display = 'none';
      else {
        ray.style.display = '';
        ray.setAttribute('x1', px);
        ray.setAttribute('y1', py);
        ray.setAttribute('x2', s.x);
        ray.setAttribute('y2', s.y);
        ray.setAttribute('stroke-width', (0.35 + 1.25 * level).toFixed(2));
        ray.setAttribute('opacity', (0.18 + 0.62 * level).toFixed(2));
      }
    }
    var alone = sx.activo === s.code;
    var el = document.querySelector('#sx-altavoces [data-code="' + s.code + '"]');
    if (el) {
      el.classList.toggle('active', alone || level > 0.45);
      el.classList.toggle('warm', alone || level > 0.28 || sx.encima === s.code);
      el.setAttribute('data-nivel', level.toFixed(3));
    }
    var bar = document.querySelector('#sx-lista [data-code="' + s.code + '"] .sx-bar i');
    if (bar) bar.style.width = (alone ? 94 : level > 0 ? Math.round(14 + 80 * level) : sx.encima === s.code ? 28 : 9) + '%';
  });
  var act = null;
  sx.speakers.forEach(function (s) { if (s.code === sx.activo) act = s; });
  $('sx-activo').textContent = act ? tf('host.room.active', { ch: act.code + ' ' + sxAngle(act.ang) }) : tt('host.room.noactive');
}
function sxLoop() {
  sxFrame();
  sx.loop = requestAnimationFrame(sxLoop);
}

// The stage takes its orders one at a time, in the order they were given: a pause pressed while the
// start is still on its way reaches the PC after it, not before.
var sxStageQueue = Promise.resolve();
function sxStage(params) {
  var sent = sxStageQueue.then(function () { return T.call('hostStage', params); });
  sxStageQueue = sent.catch(function () {});
  return sent;
}

function sxCancelSequence() {
  if (sx.secuencia !== null) { clearTimeout(sx.secuencia); sx.secuencia = null; }
}
function sxCovers(path) {
  all('.sx-cover').forEach(function (el) { el.remove(); });
  if (!path) return;
  var cover = path.replace(/\.[^./\\]*$/, '') + '.jpg';
  var url = T.url('/__host/cover?img=' + encodeURIComponent(cover) + '&path=' + encodeURIComponent(path));
  if (!url) return;
  [['sx-cover sx-cover-s', $('sx-now-pic')], ['sx-cover sx-cover-b', $('sx-mapa')]].forEach(function (p) {
    var img = new Image();
    img.className = p[0];
    img.alt = '';
    img.onerror = function () { img.remove(); };
    img.src = url;
    p[1].insertBefore(img, p[1].firstChild);
  });
}

function sxStop() {
  sxCancelSequence();
  var was = sxContinuous();
  sx.startSeq++;
  if (was) sxStage({ op: 'stop' }).catch(function () {});
  sx.modo = 'idle';
  sx.pausa = false;
  sx.activo = null;
  sx.pista = '';
  sx.tags = null;
  sxCovers('');
  sxPaintState();
}

function sxTestOne(s) {
  sxStop();
  sx.msgKey = null;
  sx.modo = 'one';
  sx.activo = s.code;
  sxPaintState();
  T.call('hostTone', { ch: String(s.ch), ms: '1100' }).catch(function () {});
  sx.secuencia = setTimeout(function () {
    sx.secuencia = null;
    if (sx.activo === s.code) {
      sx.activo = null;
      sx.modo = 'idle';
      sxPaintState();
    }
  }, 1160);
}

function sxSweep() {
  sxStop();
  sx.msgKey = null;
  sx.modo = 'sweep';
  var list = sx.speakers.slice();
  var step = function (i) {
    if (i >= list.length) {
      sx.secuencia = null;
      sx.activo = null;
      sx.modo = 'idle';
      sxPaintState();
      return;
    }
    sx.activo = list[i].code;
    sxPaintState();
    T.call('hostTone', { ch: String(list[i].ch), ms: '900' }).catch(function () {});
    sx.secuencia = setTimeout(function () { step(i + 1); }, 1050);
  };
  step(0);
}

function sxStart(tool) {
  sxCancelSequence();
  sx.msgKey = null;
  sx.modo = tool.id;
  sx.pausa = false;
  sx.activo = null;
  sx.tags = null;
  var path = $('sx-ruta').value.trim();
  if (tool.id === 'music') {
    sx.pista = path.split(/[\\/]/).pop();
    sxCovers(path);
    T.call('hostTags', { path: path }).then(function (r) {
      if (r && r.ok && sx.modo === 'music') { sx.tags = { title: r.title, artist: r.artist }; sxPaintState(); }
    }, function () {});
  } else {
    sx.pista = '';
    sxCovers('');
  }
  sxPaintState();
  var seq = ++sx.startSeq;
  var params = { op: 'start', src: tool.src, gain: sx.vol.toFixed(2), point: sx.punto === 'fijo' ? 'fixed' : 'move' };
  if (tool.id === 'music') params.path = path;
  var failed = function (key) {
    if (seq !== sx.startSeq) return;
    sx.modo = 'idle';
    sx.pausa = false;
    sx.pista = '';
    sx.tags = null;
    sxCovers('');
    sx.msgKey = key;
    sxPaintState();
  };
  sxStage(params).then(function (r) {
    if (!r || !r.ok) { failed(r && r.error === 'audio.error.unsupportedFormat' ? 'host.room.nofile' : 'host.room.nodev'); return; }
    if (seq === sx.startSeq) sxSendMove(true);
  }, function () { failed(null); });
}

function sxPause() {
  sx.pausa = !sx.pausa;
  sxPaintState();
  var seq = sx.startSeq;
  sxStage({ op: 'pause', v: sx.pausa ? '1' : '0' }).then(function (r) {
    if (seq !== sx.startSeq) return;
    if (!r || !r.ok) { sxStop(); return; }
    if (typeof r.paused === 'boolean' && r.paused !== sx.pausa) { sx.pausa = r.paused; sxPaintState(); }
  }, function () {});
}

function sxPress(tool) {
  if (tool.id === sx.modo) {
    if (tool.seq) sxStop(); else sxPause();
    return;
  }
  if (tool.id === 'sweep') sxSweep();
  else if (tool.id === 'one') { sxStop(); sx.msgKey = null; sx.modo = 'one'; sxPaintState(); }
  else sxStart(tool);
}

$('sx-stop').addEventListener('click', sxStop);
$('sx-restart').addEventListener('click', function () {
  if (!sxContinuous()) return;
  sx.pausa = false;
  sxPaintState();
  var seq = sx.startSeq;
  sxStage({ op: 'rewind' }).then(function (r) { if (seq === sx.startSeq && (!r || !r.ok)) sxStop(); }, function () {});
});

// The sound point.
function sxSendMove(forced) {
  if (sx.punto === 'fijo' || !sxContinuous()) return;
  var now = Date.now();
  var send = function () {
    sx.lastMove = Date.now();
    sxStage({ op: 'move', x: (sx.orbe.x / 100).toFixed(3), y: (sx.orbe.y / 100).toFixed(3) }).catch(function () {});
  };
  if (forced || now - sx.lastMove >= 45) {
    clearTimeout(sx.moveTimer);
    sx.moveTimer = null;
    send();
  } else if (sx.moveTimer === null) {
    sx.moveTimer = setTimeout(function () { sx.moveTimer = null; send(); }, 45 - (now - sx.lastMove));
  }
}
function sxSetPoint(x, y, forced) {
  sx.orbe.x = sxClamp(x, 4, 96);
  sx.orbe.y = sxClamp(y, 4, 96);
  sxSendMove(forced);
}
function sxPointerAt(e) {
  var r = $('sx-lienzo').getBoundingClientRect();
  return [(e.clientX - r.left) / r.width * 100, (e.clientY - r.top) / r.height * 100];
}
var scene = $('sx-escena');
scene.addEventListener('pointermove', function (e) {
  if (sx.punto !== 'movil') return;
  if (e.pointerType !== 'mouse' && !sx.arrastra) return;
  var p = sxPointerAt(e);
  sxSetPoint(p[0], p[1], false);
});
scene.addEventListener('pointerdown', function (e) {
  if (sx.punto !== 'movil') return;
  if (e.target.closest && e.target.closest('.sx-alt')) return;
  try { scene.setPointerCapture(e.pointerId); } catch (err) { /* capture is a nicety */ }
  sx.arrastra = true;
  var p = sxPointerAt(e);
  sxSetPoint(p[0], p[1], true);
});
['pointerup', 'pointercancel'].forEach(function (ev) { scene.addEventListener(ev, function () { sx.arrastra = false; }); });

// Spin: the point circles the listener with the radar's own sweep.
function sxRadarPhase() {
  var radar = $('sx-radar');
  var anims = radar.getAnimations ? radar.getAnimations() : [];
  if (!anims.length || anims[0].currentTime === null) return null;
  var dur = Number(anims[0].effect.getTiming().duration) || 12000;
  return Number(anims[0].currentTime) % dur;
}
function sxSpinStep() {
  var phase = sxRadarPhase();
  if (phase === null) phase = (sx.spinBase + Date.now() - sx.spinStart) % 12000;
  sx.spinPhase = phase;
  var a = 2 * Math.PI * phase / 12000;
  sxSetPoint(50 + 30 * Math.sin(a), 53 - 30 * Math.cos(a), true);
}
function sxSpin(on) {
  if (sx.spinTimer !== null) { clearInterval(sx.spinTimer); sx.spinTimer = null; }
  if (!on) return;
  sx.spinStart = Date.now();
  sx.spinBase = sx.spinPhase;
  sx.spinTimer = setInterval(sxSpinStep, 60);
}
function sxSetPunto(v) {
  if (v !== 'fijo' && v !== 'movil' && v !== 'gira') return;
  sx.punto = v;
  sxSpin(v === 'gira' && sx.shown);
  sxPaintState();
  if (sxContinuous()) {
    sxStage({ op: 'point', v: v === 'fijo' ? 'fixed' : 'move' }).catch(function () {});
    if (v === 'movil') sxSendMove(true);
  }
}
all('#sx-punto [data-punto]').forEach(function (b) {
  b.addEventListener('click', function () { sxSetPunto(b.getAttribute('data-punto')); });
});

// Volume: the new gain goes 60 ms after the last change, the source keeps playing.
function sxSetVol(v) {
  sx.vol = sxClamp(v, 0.05, 1);
  sxPaintVolume();
  if (!sxContinuous()) return;
  clearTimeout(sx.gainTimer);
  sx.gainTimer = setTimeout(function () {
    sxStage({ op: 'gain', v: sx.vol.toFixed(3) }).catch(function () {});
  }, 60);
}
var slider = $('sx-slider'), sliding = false;
function sxSliderAt(e) {
  var r = slider.getBoundingClientRect();
  sxSetVol((e.clientX - r.left) / r.width);
}
slider.addEventListener('pointerdown', function (e) {
  sliding = true;
  try { slider.setPointerCapture(e.pointerId); } catch (err) { /* capture is a nicety */ }
  sxSliderAt(e);
});
slider.addEventListener('pointermove', function (e) { if (sliding) sxSliderAt(e); });
['pointerup', 'pointercancel'].forEach(function (ev) { slider.addEventListener(ev, function () { sliding = false; }); });

// The music file's path is typed here and kept for the next time.
(function () {
  var field = $('sx-ruta');
  try { field.value = window.localStorage.getItem(sxMusicKey) || ''; } catch (e) { /* no storage: typed afresh */ }
  field.addEventListener('input', function () {
    try { window.localStorage.setItem(sxMusicKey, field.value); } catch (e) { /* no storage */ }
  });
})();

sxBuildTools();
sxBuildRoom();
sxPaintState();
sxPaintVolume();

screens.sonido = {
  enter: function () {
    sx.shown = true;
    T.call('hostSpeakers').then(function (r) {
      var s = hx.last && hx.last.session;
      var n = s && Number(s.audio_channels) >= 2 ? Number(s.audio_channels) : r && Number(r.channels);
      sxSetCount(n || 0);
    }, function () {});
    if (sx.loop === null) sx.loop = requestAnimationFrame(sxLoop);
    sxSpin(sx.punto === 'gira');
  },
  leave: function () {
    if (!sx.shown) return;
    sx.shown = false;
    if (sx.loop !== null) { cancelAnimationFrame(sx.loop); sx.loop = null; }
    sxSpin(false);
    if (sx.modo !== 'idle') sxStop();
  },
  hostChannels: function (n) { sxSetCount(n); },
  langchange: function () {
    sxBuildTools();
    sxBuildRoom();
    sxPaintState();
  }
};
