// Streaming-host screen: who this PC is and one row per host setting, with their help and value
// dialog; what is happening now is host_live.js, the devices and applications host_devices.js.
var hx = {
  last: null, cfg: {}, dyn: { display: null, virtual: null, audio: null }, limits: {}, built: false, sections: {}, rows: {},
  samples: null, live: null, detailOpen: false, hadSession: false, clientsN: -1, appsN: 0, pendingId: null, cols: 0, clients: null, apps: null,
  dialogRow: null, encOpen: false, events: 0, pendingEvents: 0
};

function hxLabel(o) { return o.key ? tt(o.key) : String(o.text); }
function hxLines(text) { return String(text).split('\n'); }
function hxEl(tag, cls, text) {
  var el = document.createElement(tag);
  if (cls) el.className = cls;
  if (text !== undefined) el.textContent = text;
  return el;
}
function hxCamel(key) { return key.replace(/_([a-z])/g, function (w, c) { return c.toUpperCase(); }); }

var hxIcons = {
  pantalla: 'M3 5h18v11H3zM8 20h8M12 16v4',
  imagen: 'M3 5h18v14H3zM3 15l5-5 4 4 3-3 6 6',
  sonido: 'M4 10v4h4l5 4V6L8 10zM16 9a4 4 0 0 1 0 6',
  mandos: 'M7 9h10a4 4 0 0 1 4 4l-1 4a2 2 0 0 1-3.5 1l-2-2.5h-5L7.5 18A2 2 0 0 1 4 17l-1-4a4 4 0 0 1 4-4z',
  codificador: 'M4 6h16M4 12h10M4 18h6M18 14l3 3-3 3',
  fuera: 'M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18M3 12h18M12 3c3 3 3 15 0 18M12 3c-3 3-3 15 0 18',
  aparatos: 'M7 3h10v18H7zM11 18h2',
  preparar: 'M12 8a4 4 0 1 0 0 8a4 4 0 1 0 0-8M12 2v3M12 19v3M2 12h3M19 12h3',
  power: 'M12 3v8M6.3 7a8 8 0 1 0 11.4 0'
};
function hxIcon(name) {
  var svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('class', 'hx-icon');
  svg.setAttribute('aria-hidden', 'true');
  var path = document.createElementNS('http://www.w3.org/2000/svg', 'path');
  path.setAttribute('d', hxIcons[name] || hxIcons.preparar);
  path.setAttribute('fill', 'none');
  path.setAttribute('stroke', 'currentColor');
  path.setAttribute('stroke-width', '1.6');
  path.setAttribute('stroke-linejoin', 'round');
  svg.appendChild(path);
  return svg;
}

// Sections in order, with their column for two, three and four columns.
var hxSections = [
  { id: 'pantalla', title: 'host.sect.display', col: [0, 0, 0] },
  { id: 'imagen', title: 'host.sect.video', col: [0, 0, 2] },
  { id: 'sonido', title: 'host.sect.audio', col: [0, 1, 2] },
  { id: 'mandos', title: 'host.sect.input', col: [1, 1, 1] },
  { id: 'codificador', title: 'host.sect.enc', col: [1, 2, 3], folded: true, tag: 'host.sect.enc.tag', help: 'host.sect.enc.tag.hint' },
  { id: 'fuera', title: 'host.sect.remote', col: [1, 2, 2] },
  { id: 'aparatos', title: 'host.clients.k', col: [1, 2, 3], help: 'host.clients.sect.hint' },
  { id: 'preparar', title: 'host.setup.sect', col: [1, 2, 3] }
];

function hxOpts(list) {
  return list.map(function (p) { return typeof p[1] === 'string' && p[1].indexOf('host.') === 0 ? { v: p[0], key: p[1] } : { v: p[0], text: p[1] }; });
}
var hxRows = [
  { sect: 'pantalla', key: 'host_display', label: 'host.video.display.k', help: 'host.video.display.hint', dyn: 'display' },
  { sect: 'pantalla', key: 'host_virtual_display', label: 'host.video.virtual.k', help: 'host.video.virtual.hint', yn: true },
  { sect: 'pantalla', key: 'host_virtual_display_device', label: 'host.video.virtual.which', help: 'host.video.virtual.which.hint', dyn: 'virtual', dep: 'host_virtual_display' },
  { sect: 'pantalla', key: 'host_match_client_resolution', label: 'host.video.match.k', help: 'host.video.match.hint', yn: true },
  { sect: 'imagen', key: 'host_hdr', label: 'host.video.hdr.k', help: 'host.video.hdr.hint', yn: true },
  { sect: 'imagen', key: 'host_max_mbps', label: 'host.video.cap.k', help: 'host.video.cap.hint',
    opts: hxOpts([[0, 'host.v.cap.0'], [10, 'host.v.cap.10'], [20, '20 Mb/s'], [30, 'host.v.cap.30'], [50, '50 Mb/s'], [100, 'host.v.cap.100']]) },
  { sect: 'sonido', key: 'host_audio_device', label: 'host.audio.dev.k', help: 'host.audio.dev.hint', dyn: 'audio' },
  { sect: 'sonido', key: 'host_audio_sink', label: 'host.audio.sink.k', help: 'host.audio.sink.hint', yn: true },
  { sect: 'mandos', key: 'host_input_mouse', label: 'host.input.mouse.k', help: 'host.input.mouse.hint', yn: true },
  { sect: 'mandos', key: 'host_input_keyboard', label: 'host.input.keyboard.k', help: 'host.input.keyboard.hint', yn: true },
  { sect: 'mandos', key: 'host_input_gamepad', label: 'host.input.gamepad.k', help: 'host.input.gamepad.hint', yn: true },
  { sect: 'mandos', key: 'host_pad_kind', label: 'host.input.padkind.k', help: 'host.input.padkind.hint', dep: 'host_input_gamepad',
    opts: hxOpts([[0, 'host.v.pad.xbox'], [1, 'host.v.pad.ps']]) },
  { sect: 'codificador', key: 'host_enc_preset', label: 'host.video.preset.k', help: 'host.video.preset.hint', enc: true,
    opts: hxOpts([[0, 'host.v.auto'], [1, 'host.v.p1'], [2, 'P2\nsuperfast'], [3, 'P3\nveryfast'], [4, 'host.v.p4'], [5, 'P5\nfast'], [6, 'P6\nmedium'], [7, 'host.v.p7']]) },
  { sect: 'codificador', key: 'host_enc_two_pass', label: 'host.video.twopass.k', help: 'host.video.twopass.hint', enc: true,
    opts: hxOpts([[0, 'host.v.auto'], [1, 'host.v.tp1'], [2, 'host.v.tp2'], [3, 'host.v.tp3']]) },
  { sect: 'codificador', key: 'host_enc_aq', label: 'host.video.aq.k', help: 'host.video.aq.hint', enc: true,
    opts: hxOpts([[0, 'host.v.auto'], [1, 'host.v.never'], [2, 'host.v.always']]) },
  { sect: 'codificador', key: 'host_enc_vbv', label: 'host.video.vbv.k', help: 'host.video.vbv.hint', enc: true,
    opts: hxOpts([[0, 'host.v.auto'], [100, 'host.v.vbv100'], [110, '110 %'], [150, '150 %'], [200, 'host.v.vbv200'], [400, '400 %']]) },
  { sect: 'codificador', key: 'host_enc_min_qp', label: 'host.video.minqp.k', help: 'host.video.minqp.hint', enc: true,
    opts: hxOpts([[0, 'host.v.qp0'], [19, 'QP 19'], [23, 'QP 23'], [28, 'QP 28'], [33, 'QP 33']]) },
  { sect: 'fuera', key: 'host_remote', label: 'host.remote.k', help: 'host.remote.hint', yn: true }
];
var hxPower = { sect: null, key: 'host_enabled', label: 'host.on.k', help: 'host.on.hint', yn: true, icon: 'power' };

function hxOptions(row) {
  if (row.opts) return row.opts;
  var d = hx.dyn;
  if (row.dyn === 'display') {
    return [{ v: '', key: 'host.video.display.auto' }].concat((d.display || []).map(function (x) {
      return { v: String(x.device), text: String(x.name || x.device) + '\n' + x.width + '×' + x.height + '@' + x.refresh };
    }));
  }
  if (row.dyn === 'virtual') {
    var off = d.virtual || [];
    if (!off.length) return [{ v: '', key: 'host.video.virtual.none' }];
    return [{ v: '', key: 'host.video.virtual.auto' }].concat(off.map(function (x) {
      return { v: String(x.device), text: String(x.name || x.device) + '\n' + x.device };
    }));
  }
  return [{ v: '', key: 'host.audio.dev.auto' }].concat((d.audio || []).map(function (x) {
    var parts = [];
    var ch = Number(x.channels) || 0;
    if (ch >= 8) parts.push(tt('host.audio.dev.71'));
    else if (ch >= 6) parts.push(tt('host.audio.dev.51'));
    else if (ch === 2) parts.push(tt('host.audio.dev.20'));
    else if (ch === 1) parts.push(tt('host.audio.dev.mono'));
    if (x['default']) parts.push(tt('host.audio.dev.current'));
    return { v: String(x.id), text: String(x.name || x.id) + (parts.length ? '\n' + parts.join(' · ') : '') };
  }));
}

function hxValue(row) { return hx.cfg[hxCamel(row.key)]; }
function hxCurrent(row) {
  var v = hxValue(row);
  var opts = hxOptions(row);
  for (var i = 0; i < opts.length; i++) if (String(opts[i].v) === String(v === undefined || v === null ? '' : v)) return { opt: opts[i], i: i };
  if (v === undefined || v === null || v === '') return { opt: opts[0], i: 0 };
  return { opt: { v: v, text: String(v) }, i: -1 };
}

function hxSet(row, value) {
  // Switching the host off ends the stream that runs: that asks first.
  if (row === hxPower && value === false && hx.last && hx.last.session) {
    hxAskEnd('off', function () { hxSave(row, value); });
    return;
  }
  hxSave(row, value);
}
function hxSave(row, value) {
  var field = hxCamel(row.key);
  var local = value;
  if (typeof value !== 'boolean' && String(value) !== '' && !isNaN(Number(value))) local = Number(value);
  hx.cfg[field] = local;
  if (config && typeof config === 'object') config[field] = local;
  hxPaintRows();
  T.call('cfg', { key: row.key, value: typeof value === 'boolean' ? (value ? '1' : '0') : String(value) }).catch(function () {});
}

function hxAction(row) {
  // A switch that cannot work here reads as off; its reason beside it says what would fix it.
  if (row.yn && hxLimitText(row)) return;
  if (row.yn) hxSet(row, hxValue(row) !== true);
  else hxOpenDialog(row);
}

// A setting only the host's next start applies, saved while a session streams: it waits for the
// session's end, and its row says so.
function hxLater(row) {
  var d = hx.last;
  return !!(d && d.session && Array.isArray(d.later) && d.later.indexOf(row.key) >= 0);
}

function hxMakeRow(row) {
  var el = hxEl('div', 'hx-row');
  el.tabIndex = 0;
  el.setAttribute('role', 'button');
  el.setAttribute('data-key', row.key);
  var label = hxEl('span', 'hx-rl', tt(row.label));
  label.appendChild(hxEl('span', 'hx-why'));
  label.appendChild(hxEl('span', 'hx-later'));
  el.appendChild(label);
  var ctl;
  if (row.yn) {
    ctl = hxEl('span', 'hx-yn');
    [['0', 'host.v.no'], ['1', 'host.v.si']].forEach(function (h) {
      var half = hxEl('span', 'hx-half', tt(h[1]));
      half.setAttribute('data-v', h[0]);
      half.addEventListener('click', function (e) {
        e.stopPropagation();
        if (hxLimitText(row)) return;
        var want = h[0] === '1';
        if ((hxValue(row) === true) !== want) hxSet(row, want);
      });
      ctl.appendChild(half);
    });
  } else {
    ctl = hxEl('span', 'hx-val');
    ctl.appendChild(hxEl('span', 'hx-vt'));
    ctl.appendChild(hxEl('span', 'hx-chev', '›'));
  }
  el.appendChild(ctl);
  el.addEventListener('click', function () { hxAction(row); });
  el.addEventListener('keydown', function (e) {
    var dirs = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
    if (dirs[e.key]) { e.preventDefault(); hxMoveFocus(el, dirs[e.key]); return; }
    if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); hxAction(row); }
  });
  hxHelp(el, row.label, row.help);
  row.el = el;
  return el;
}

// Why a switch cannot work on this PC as it is, and what would make it work; empty when it can.
function hxLimitText(row) {
  var l = hx.limits || {};
  if (row.key === 'host_virtual_display' && l.noVirtualOutput) return tt('host.limit.virtual');
  if (row.key === 'host_hdr' && l.noHdr) return tt('host.limit.hdr');
  if (row.key === 'host_remote' && l.remoteNeverResolves) return tf('host.limit.remote', { server: String(l.remoteNeverResolves) });
  if (row.key === 'host_input_gamepad' && l.padUnwritable) return tf('host.limit.gamepad', { path: String(l.padUnwritable) });
  return '';
}

function hxPaintRow(row) {
  var el = row.el;
  if (!el) return;
  var why = el.querySelector('.hx-why');
  var limit = hxLimitText(row);
  if (why) {
    why.textContent = limit;
    el.classList.toggle('hx-limited', !!limit);
  }
  hxPaintLater(row);
  if (row.yn) {
    var on = hxValue(row) === true && !limit;
    el.querySelectorAll('.hx-half').forEach(function (h) { h.classList.toggle('on', (h.getAttribute('data-v') === '1') === on); });
  } else {
    var vt = el.querySelector('.hx-vt');
    vt.textContent = '';
    hxLines(hxLabel(hxCurrent(row).opt)).slice(0, 2).forEach(function (line, i) { vt.appendChild(hxEl('span', i ? 'hx-l2' : 'hx-l1', line)); });
    vt.classList.remove('hx-pop');
    void vt.offsetWidth;
    vt.classList.add('hx-pop');
  }
  if (row.dep) el.classList.toggle('dim', hx.cfg[hxCamel(row.dep)] !== true);
}

function hxPaintLater(row) {
  var later = row.el && row.el.querySelector('.hx-later');
  if (!later) return;
  var text = hxLater(row) ? tt('host.later') : '';
  if (later.textContent !== text) later.textContent = text;
  row.el.classList.toggle('hx-waits', !!text);
}

function hxPaintRows() {
  hxRows.forEach(hxPaintRow);
  hxPaintRow(hxPower);
  hxPaintSummaries();
}

// Focus moves to the row the arrow points at: an aligned row wins over a merely close one.
function hxMoveFocus(from, dir) {
  var a = from.getBoundingClientRect();
  var ax = a.left + a.width / 2, ay = a.top + a.height / 2;
  var best = null, bestScore = Infinity;
  all('#hostx .hx-row').forEach(function (el) {
    if (el === from || !el.offsetParent) return;
    var b = el.getBoundingClientRect();
    var bx = b.left + b.width / 2, by = b.top + b.height / 2;
    var advance = (bx - ax) * dir[0] + (by - ay) * dir[1];
    var deviation = Math.abs((bx - ax) * dir[1]) + Math.abs((by - ay) * dir[0]);
    if (advance <= 2) return;
    var score = advance + 3 * deviation;
    if (score < bestScore) { bestScore = score; best = el; }
  });
  if (best) best.focus();
}

// Help balloon.
var hxBalloon = { timer: null, target: null };
function hxHideBalloon() {
  clearTimeout(hxBalloon.timer);
  hxBalloon.target = null;
  $('hx-balloon').hidden = true;
}
function hxShowBalloon(el, title, help) {
  var b = $('hx-balloon');
  b.textContent = '';
  b.appendChild(hxEl('strong', 'hx-bt', tt(title)));
  b.appendChild(hxEl('span', 'hx-bh', tt(help)));
  var arrow = hxEl('span', 'hx-ba');
  b.appendChild(arrow);
  b.hidden = false;
  var r = el.getBoundingClientRect();
  var w = b.offsetWidth, h = b.offsetHeight;
  var above = r.top - 10 - 8 > h;
  var top = above ? r.top - 10 - h : r.bottom + 10;
  var left = Math.min(Math.max(8, r.left + r.width / 2 - w / 2), window.innerWidth - 8 - w);
  b.style.left = left + 'px';
  b.style.top = top + 'px';
  b.classList.toggle('below', !above);
  arrow.style.left = Math.min(Math.max(12, r.left + r.width / 2 - left), w - 12) + 'px';
}
function hxHelp(el, title, help) {
  if (!help) return;
  var arm = function (ms) {
    clearTimeout(hxBalloon.timer);
    hxBalloon.target = el;
    hxBalloon.timer = setTimeout(function () {
      if (hxBalloon.target === el && el.isConnected) hxShowBalloon(el, title, help);
    }, ms);
  };
  var disarm = function () { if (hxBalloon.target === el) hxHideBalloon(); };
  el.addEventListener('pointerenter', function () { arm(1000); });
  el.addEventListener('pointerleave', disarm);
  el.addEventListener('focus', function () { arm(350); });
  el.addEventListener('blur', disarm);
}
window.addEventListener('scroll', hxHideBalloon, true);
window.addEventListener('resize', hxHideBalloon);

// Value dialog.
function hxOpenDialog(row) {
  hxHideBalloon();
  hx.dialogRow = row;
  var dlg = $('hx-dialog');
  var head = $('hx-dlg-icon');
  head.textContent = '';
  head.appendChild(hxIcon(row.sect || 'power'));
  $('hx-dlg-title').textContent = tt(row.label);
  $('hx-dlg-help').textContent = tt(row.help);
  var list = $('hx-dlg-list');
  list.textContent = '';
  var cur = hxCurrent(row);
  var focus = null;
  hxOptions(row).forEach(function (o, i) {
    var b = hxEl('button', 'hx-opt');
    b.type = 'button';
    b.setAttribute('role', 'radio');
    b.setAttribute('aria-checked', i === cur.i ? 'true' : 'false');
    b.appendChild(hxEl('span', 'hx-check', '✓'));
    var lines = hxLines(hxLabel(o));
    var txt = hxEl('span', 'hx-ot');
    txt.appendChild(hxEl('b', '', lines[0]));
    if (lines[1]) txt.appendChild(hxEl('span', 'hx-os', lines[1]));
    b.appendChild(txt);
    b.addEventListener('click', function () {
      hxCloseDialog();
      if (String(o.v) !== String(hxValue(row) === undefined ? '' : hxValue(row)) || cur.i < 0) hxSet(row, o.v);
    });
    list.appendChild(b);
    if (i === cur.i) focus = b;
  });
  hxPaintLayout(row);
  dlg.hidden = false;
  (focus || list.firstChild).focus();
}
function hxCloseDialog() {
  if ($('hx-dialog').hidden) return false;
  $('hx-dialog').hidden = true;
  var row = hx.dialogRow;
  hx.dialogRow = null;
  if (row && row.el && row.el.isConnected) row.el.focus();
  return true;
}
$('hx-dlg-close').addEventListener('click', hxCloseDialog);
$('hx-dialog').addEventListener('click', function (e) { if (e.target === $('hx-dialog')) hxCloseDialog(); });
$('hx-dlg-list').addEventListener('keydown', function (e) {
  if (e.key !== 'ArrowUp' && e.key !== 'ArrowDown') return;
  e.preventDefault();
  var opts = all('#hx-dlg-list .hx-opt');
  var i = opts.indexOf(document.activeElement);
  var n = opts.length;
  opts[((i < 0 ? 0 : i) + (e.key === 'ArrowDown' ? 1 : -1) + n) % n].focus();
});

// Building the view: sections, rows and the power row; rebuilt on a language change.
function hxBuild() {
  var box = $('host-cols');
  box.textContent = '';
  hx.sections = {};
  hx.cols = 0;
  hxSections.forEach(function (s) {
    var sec = hxEl('section', 'hx-sect' + (s.folded ? ' folded' : ''));
    sec.setAttribute('data-sect', s.id);
    var head = hxEl(s.folded ? 'button' : 'div', 'hx-sh');
    if (s.folded) {
      head.type = 'button';
      head.addEventListener('click', function () {
        hx.encOpen = !hx.encOpen;
        sec.classList.toggle('open', hx.encOpen);
      });
      sec.classList.toggle('open', hx.encOpen);
    }
    head.appendChild(hxIcon(s.id));
    var title = hxEl('span', 'hx-st', tt(s.title));
    head.appendChild(title);
    if (s.tag) head.appendChild(hxEl('span', 'hx-stag', tt(s.tag)));
    head.appendChild(hxEl('span', 'hx-rule'));
    head.appendChild(hxEl('span', 'hx-sum'));
    if (s.help) hxHelp(title, s.title, s.help);
    sec.appendChild(head);
    sec.appendChild(hxEl('div', 'hx-body'));
    hx.sections[s.id] = sec;
  });
  hxRows.forEach(function (row) { hx.sections[row.sect].querySelector('.hx-body').appendChild(hxMakeRow(row)); });
  var audioNow = hxEl('div', 'hx-now');
  hx.audioNow = audioNow;
  audioNow.id = 'hx-audio-now';
  audioNow.hidden = true;
  hx.sections.sonido.querySelector('.hx-body').appendChild(audioNow);
  hx.sections.aparatos.querySelector('.hx-body').appendChild(hxEl('div', 'hx-clients'));
  var setup = hxEl('div', 'hx-row hx-action');
  setup.id = 'hx-setup-row';
  setup.tabIndex = 0;
  setup.setAttribute('role', 'button');
  var sl = hxEl('span', 'hx-rl');
  sl.appendChild(hxEl('span', '', tt('host.setup.k')));
  sl.appendChild(hxEl('span', 'hx-rs'));
  setup.appendChild(sl);
  setup.appendChild(hxEl('span', 'hx-chev', '›'));
  setup.addEventListener('click', hxOpenSetup);
  setup.addEventListener('keydown', function (e) {
    var dirs = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
    if (dirs[e.key]) { e.preventDefault(); hxMoveFocus(setup, dirs[e.key]); return; }
    if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); hxOpenSetup(); }
  });
  hxHelp(setup, 'host.setup.k', 'host.setup.hint');
  hx.sections.preparar.querySelector('.hx-body').appendChild(setup);
  hx.setupRow = setup;
  var power = $('host-power');
  power.textContent = '';
  power.appendChild(hxMakeRow(hxPower));
  hx.built = true;
  hxLayout();
  hxPaintRows();
  if (hx.clients) hxPaintClients(hx.clients);
}

// Columns from the container's width; a section keeps its column for a given count.
function hxLayout() {
  var x = $('hostx');
  var width = x.clientWidth;
  // Hidden, the sections still sit in the document; the first real width places them.
  var count = width ? Math.max(1, Math.min(4, Math.floor((width + 24) / (350 + 24)))) : 1;
  x.setAttribute('data-w', ['n', 'n', 'w2', 'w3', 'w4'][count]);
  x.setAttribute('data-stack', width / count < 330 ? '1' : '0');
  if (width && count === hx.cols) return;
  hx.cols = width ? count : 0;
  var box = $('host-cols');
  var focused = document.activeElement;
  var colEls = [];
  for (var i = 0; i < count; i++) colEls.push(hxEl('div', 'hx-col'));
  hxSections.forEach(function (s) {
    var c = count === 1 ? 0 : s.col[count - 2];
    colEls[c].appendChild(hx.sections[s.id]);
  });
  all('.hx-col', box).forEach(function (c) { c.remove(); });
  colEls.forEach(function (c) { box.appendChild(c); });
  // Moving an element takes its focus away; the user should not notice the move.
  if (focused && focused !== document.activeElement && box.contains(focused)) focused.focus({ preventScroll: true });
}
var hxLayoutPending = false;
if (window.ResizeObserver) {
  new ResizeObserver(function () {
    if (hxLayoutPending) return;
    hxLayoutPending = true;
    requestAnimationFrame(function () { hxLayoutPending = false; if (hx.built) hxLayout(); });
  }).observe($('hostx'));
}

function hxPaintSummaries() {
  if (!hx.built) return;
  var labels = [];
  hxRows.forEach(function (row) {
    if (!row.enc) return;
    var v = Number(hxValue(row)) || 0;
    if (v !== 0) labels.push(hxLabel(hxCurrent(row).opt).replace(/\n/g, ' '));
  });
  hx.sections.codificador.querySelector('.hx-sum').textContent = labels.length ? labels.join(' · ') : tt('host.enc.auto');
  var name = String(hx.cfg.hostName || '').trim() || (hx.last && hx.last.hostname ? String(hx.last.hostname) : '');
  var parts = [];
  if (name) parts.push(name);
  parts.push(tf(hx.appsN === 1 ? 'host.setup.apps.one' : 'host.setup.apps', { n: hx.appsN }));
  hx.setupRow.querySelector('.hx-rs').textContent = parts.join(' · ');
  hx.sections.aparatos.querySelector('.hx-sum').textContent = hx.clientsN > 0 ? String(hx.clientsN) : '';
}

function hostRefresh() {
  // A reply older than an event that came meanwhile would paint the past.
  var seen = hx.events;
  T.call('host').then(function (d) { if (hx.events === seen) paintHost(d); }, function () {});
  hxLoadClients();
  hxLoadLists();
  hxLoadApps();
  hxPending();
}

screens.host = {
  refresh: hostRefresh,
  onHost: function (d) { hx.events++; paintHost(d); },
  onPending: function (r) { hx.pendingEvents++; hxPaintPending(r); },
  streamOpen: function () { hxPending(); },
  config: function (c) {
    hx.cfg = {};
    Object.keys(c).forEach(function (k) { hx.cfg[k] = c[k]; });
    var name = $('hx-name');
    if (document.activeElement !== name) name.value = c.hostName ? String(c.hostName) : '';
    if (!hx.built) hxBuild();
    hxPaintRows();
  },
  escape: function () {
    if (hxAskClose()) return;
    if (hxCloseDialog()) return;
    hxCloseSetup();
  },
  leave: function () { hxHideBalloon(); },
  langchange: function () {
    hxHideBalloon();
    hxAskPaint();
    if (hx.built) hxBuild();
    if (hx.last) paintHost(hx.last);
    if (hx.apps) hxPaintApps(hx.apps);
    if (hxAppMsgKey) hxAppMessage(hxAppMsgKey, hxAppMsgValues);
    if (hxSetupMsg) hxSetupMessage(hxSetupMsg.key, hxSetupMsg.why);
    hxPinRepaintMessage();
    hxPinRender();
    hxRepaintPending();
    if (shell.page === 'host') hostRefresh();
  }
};
