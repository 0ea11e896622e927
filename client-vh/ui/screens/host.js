// Streaming-host screen: who this PC is, what is happening now, one row per host setting, the
// paired devices, the applications, PIN pairing and the admission of a device that knocks.
var hx = {
  last: null, cfg: {}, dyn: { display: null, virtual: null, audio: null }, limits: {}, built: false, sections: {}, rows: {},
  samples: null, live: null, detailOpen: false, hadSession: false, clientsN: -1, appsN: 0, pendingId: null, cols: 0, clients: null, apps: null,
  dialogRow: null, encOpen: false, events: 0, pendingEvents: 0, pinAttempt: 0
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
  var field = hxCamel(row.key);
  var local = value;
  if (typeof value !== 'boolean' && String(value) !== '' && !isNaN(Number(value))) local = Number(value);
  hx.cfg[field] = local;
  if (config && typeof config === 'object') config[field] = local;
  hxPaintRows();
  T.call('cfg', { key: row.key, value: typeof value === 'boolean' ? (value ? '1' : '0') : String(value) }).catch(function () {});
}

function hxAction(row) {
  if (row.yn) hxSet(row, hxValue(row) !== true);
  else hxOpenDialog(row);
}

function hxMakeRow(row) {
  var el = hxEl('div', 'hx-row');
  el.tabIndex = 0;
  el.setAttribute('role', 'button');
  el.setAttribute('data-key', row.key);
  var label = hxEl('span', 'hx-rl', tt(row.label));
  label.appendChild(hxEl('span', 'hx-why'));
  el.appendChild(label);
  var ctl;
  if (row.yn) {
    ctl = hxEl('span', 'hx-yn');
    [['0', 'host.v.no'], ['1', 'host.v.si']].forEach(function (h) {
      var half = hxEl('span', 'hx-half', tt(h[1]));
      half.setAttribute('data-v', h[0]);
      half.addEventListener('click', function (e) {
        e.stopPropagation();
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
  return '';
}

function hxPaintRow(row) {
  var el = row.el;
  if (!el) return;
  var why = el.querySelector('.hx-why');
  if (why) {
    why.textContent = hxLimitText(row);
    el.classList.toggle('hx-limited', !!why.textContent);
  }
  if (row.yn) {
    var on = hxValue(row) === true;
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

function hxStateKey(d) {
  if (!d) return 'host.state.off';
  if (d.error) return 'host.state.error';
  if (!d.on) return 'host.state.off';
  if (d.session) return d.session.phase === 'streaming' ? 'host.state.streaming' : 'host.state.session';
  if (d.pairing) return 'host.state.pairing';
  return 'host.state.on';
}
function hxErrorText(err) {
  // Saving and launching share that key; in the host's state it is always a launch that failed.
  var key = String(err.key || '');
  var text = tt(key === 'host.apps.error.spawn' ? 'host.apps.error.launch' : key);
  if (err.detail) text += ' · ' + String(err.detail);
  return text;
}
function hxMinutes(since) {
  if (!since) return null;
  return Math.max(0, Math.floor((Date.now() / 1000 - Number(since)) / 60));
}

// How the stream is going over the last few seconds, from the host's counters at the start of that
// stretch (a) and now (b). A repeat is a frame sent again for a screen that had not changed: no sign
// of the PC falling behind. Only frames the PC let pass while the screen changed are, and a few of
// them (a hiccup) say nothing: it takes more than one in twenty of the frames the screen needed.
var hxGood = ['host.live.good', 'good', null];
function hxVerdict(a, b, control) {
  if (control === false) return ['host.live.waiting', 'warn', 'host.live.why.waiting'];
  if (!a || !b) return hxGood;
  var d = function (k) { return Math.max(0, (Number(b[k]) || 0) - (Number(a[k]) || 0)); };
  if (d('rfi') > 0) return ['host.live.losing', 'bad', 'host.live.why.losing'];
  var behind = d('behind'), needed = Math.max(0, d('frames') - d('repeats')) + behind;
  if (behind >= 3 && behind * 20 > needed) return ['host.live.tight', 'warn', 'host.live.why.tight'];
  return hxGood;
}
var hxVerdictSpan = 3000, hxChartSpan = 60000;

// The session's counters as they came, one sample per change, for the verdict and the chart.
function hxSample(s) {
  var st = s.stats || {};
  var key = String(s.client) + '|' + String(s.since);
  if (!hx.samples || hx.samples.key !== key) hx.samples = { key: key, list: [] };
  var list = hx.samples.list;
  var now = Date.now();
  var sample = { t: now, frames: Number(st.frames) || 0, bytes: Number(st.bytes) || 0, repeats: Number(st.repeats) || 0,
    behind: Number(st.behind) || 0, rfi: Number(st.rfi) || 0 };
  var last = list[list.length - 1];
  if (!last || last.frames !== sample.frames || last.bytes !== sample.bytes || last.rfi !== sample.rfi) list.push(sample);
  while (list.length > 2 && list[1].t < now - hxChartSpan) list.shift();
}
// The oldest sample of the verdict's stretch, beside the newest.
function hxStretch() {
  var list = hx.samples ? hx.samples.list : [];
  if (list.length < 2) return [null, null];
  var b = list[list.length - 1];
  var a = null;
  for (var i = 0; i < list.length - 1; i++) if (list[i].t >= b.t - hxVerdictSpan) { a = list[i]; break; }
  return [a || list[list.length - 2], b];
}

// Frame rate and bit rate over the last minute, between each two samples.
var svgNs = 'http://www.w3.org/2000/svg';
function hxPaintChart(box, s) {
  var list = hx.samples ? hx.samples.list : [];
  var points = [];
  for (var i = 1; i < list.length; i++) {
    var dt = (list[i].t - list[i - 1].t) / 1000;
    if (dt <= 0) continue;
    points.push({ t: list[i].t, fps: (list[i].frames - list[i - 1].frames) / dt, mbps: (list[i].bytes - list[i - 1].bytes) * 8 / dt / 1e6 });
  }
  var end = list.length ? list[list.length - 1].t : Date.now();
  var fpsTop = Math.max(Number(s.fps) || 0, 1), mbpsTop = Math.max((Number(s.bitrate_kbps) || 0) / 1000, 1);
  points.forEach(function (p) { fpsTop = Math.max(fpsTop, p.fps); mbpsTop = Math.max(mbpsTop, p.mbps); });
  var line = function (cls, pick, top) {
    var el = box.querySelector('polyline.' + cls);
    el.setAttribute('points', points.map(function (p) {
      var x = 300 - (end - p.t) / hxChartSpan * 300;
      return x.toFixed(1) + ',' + (38 - Math.max(0, pick(p)) / top * 36).toFixed(1);
    }).join(' '));
  };
  line('fps', function (p) { return p.fps; }, fpsTop);
  line('mbps', function (p) { return p.mbps; }, mbpsTop);
  var lastPoint = points[points.length - 1];
  box.querySelector('.hx-chart-fps').textContent = tf('host.live.chart.fps', { n: lastPoint ? f1(lastPoint.fps) : '—' });
  box.querySelector('.hx-chart-mbps').textContent = tf('host.live.chart.mbps', { n: lastPoint ? f1(lastPoint.mbps) : '—' });
}

// The panel while a session runs: built once per session and language, its texts changed in place,
// so nothing moves under the pointer and an open detail stays open.
function hxBuildLive(box) {
  box.textContent = '';
  box.classList.add('on');
  var live = { cells: {} };
  ['who', 'how', 'rate', 'state'].forEach(function (k) {
    var c = hxEl('div', 'hx-cell');
    c.appendChild(hxEl('span', 'hx-ck', tt('host.live.' + k)));
    var v = hxEl('span', 'hx-cv');
    c.appendChild(v);
    var w = hxEl('span', 'hx-cw');
    c.appendChild(w);
    box.appendChild(c);
    live.cells[k] = { cell: c, v: v, w: w };
  });
  live.cells.state.cell.id = 'hx-live-state';
  var chart = hxEl('div', 'hx-chart');
  var svg = document.createElementNS(svgNs, 'svg');
  svg.setAttribute('viewBox', '0 0 300 40');
  svg.setAttribute('preserveAspectRatio', 'none');
  ['fps', 'mbps'].forEach(function (cls) {
    var pl = document.createElementNS(svgNs, 'polyline');
    pl.setAttribute('class', cls);
    svg.appendChild(pl);
  });
  chart.appendChild(svg);
  var legend = hxEl('div', 'hx-chart-legend');
  legend.appendChild(hxEl('span', 'hx-ck', tt('host.live.chart')));
  legend.appendChild(hxEl('span', 'hx-chart-fps'));
  legend.appendChild(hxEl('span', 'hx-chart-mbps'));
  chart.appendChild(legend);
  box.appendChild(chart);
  var btns = hxEl('div', 'hx-live-btns');
  var detail = hxEl('button', 'btn', tt('host.live.detail'));
  detail.type = 'button';
  detail.setAttribute('aria-expanded', hx.detailOpen ? 'true' : 'false');
  var end = hxEl('button', 'btn btn-danger', tt('host.session.end'));
  end.type = 'button';
  end.addEventListener('click', function () { T.call('hostCancel').catch(function () {}); });
  btns.appendChild(detail);
  btns.appendChild(end);
  box.appendChild(btns);
  live.detail = hxEl('div', 'hx-detail mono');
  live.detail.hidden = !hx.detailOpen;
  detail.addEventListener('click', function () {
    hx.detailOpen = live.detail.hidden;
    live.detail.hidden = !hx.detailOpen;
    detail.setAttribute('aria-expanded', hx.detailOpen ? 'true' : 'false');
  });
  box.appendChild(live.detail);
  live.chart = chart;
  return live;
}

function hxPaintLive(d) {
  var box = $('host-live-in');
  var s = d && d.session;
  if (!s) {
    hx.samples = null;
    hx.live = null;
    box.textContent = '';
    box.classList.remove('on');
    var free = hxEl('div', 'hx-cell');
    free.appendChild(hxEl('span', 'hx-ck', tt('host.live.free')));
    free.appendChild(hxEl('span', 'hx-cv muted', tt('host.live.nobody')));
    free.appendChild(hxEl('span', 'hx-cw', tt('host.live.willshow')));
    box.appendChild(free);
    return;
  }
  if (!hx.live || hx.live.lang !== lang() || !box.contains(hx.live.detail)) {
    hx.live = hxBuildLive(box);
    hx.live.lang = lang();
  }
  var live = hx.live;
  var put = function (k, value, cls, why) {
    var c = live.cells[k];
    c.v.textContent = value;
    c.v.title = value;
    c.v.className = 'hx-cv' + (cls ? ' ' + cls : '');
    c.w.textContent = why ? tt(why) : '';
    c.w.title = c.w.textContent;
  };
  hxSample(s);
  var mins = hxMinutes(s.since);
  // How long goes on the line below the name: a long name never hides it.
  put('who', s.client ? String(s.client) : '—');
  live.cells.who.w.textContent = mins !== null ? tf('host.live.since', { n: mins }) : '';
  // What the PC's display could not do for the session (a key the host names; none is shown unless known).
  var notes = ['host.live.why.noFreeXOutput', 'host.live.why.waylandSession'];
  var note = notes.indexOf(s.display_note) >= 0 ? s.display_note : null;
  put('how', s.width && s.height ? s.width + '×' + s.height + ' · ' + s.fps + ' · ' + String(s.codec || '') : '—', null, note);
  var rate = '—';
  var stats = s.stats || {};
  if (s.since) {
    var e = Math.max(1, Date.now() / 1000 - Number(s.since));
    rate = tf('host.live.of', { a: Math.round((Number(stats.bytes) || 0) * 8 / e / 1000000), b: Math.round((Number(s.bitrate_kbps) || 0) / 1000) });
  }
  put('rate', rate);
  var stretch = hxStretch();
  var state = hxVerdict(stretch[0], stretch[1], s.control);
  put('state', tt(state[0]), state[1], state[2]);
  hxPaintChart(live.chart, s);
  var n = function (v) { return (Number(v) || 0).toLocaleString(lang() === 'es' ? 'es-ES' : 'en-US'); };
  live.detail.textContent = tt('host.session.frames') + ' ' + n(stats.frames) + ' · IDR ' + n(stats.idr) + ' · ' +
    tt('host.session.repeats') + ' ' + n(stats.repeats) + ' · ' + tt('host.session.behind') + ' ' + n(stats.behind) + ' · ' +
    tt('host.session.audio') + ' ' + n(stats.audio_frames) + ' · ' +
    tt('host.session.first') + ' ' + (s.first_frame_ms !== undefined && s.first_frame_ms !== null ? s.first_frame_ms + ' ms' : '—');
}

function hxPaintAudioNow(d) {
  var row = hx.audioNow;
  if (!row) return;
  var s = d && d.session;
  row.textContent = '';
  row.hidden = !s;
  if (!s) return;
  var key = s.host_audio === 'muted' ? 'host.audio.now.muted' : s.host_audio === 'no_device' ? 'host.audio.now.nodevice' : 'host.audio.now.playing';
  var l = hxEl('span', 'hx-rl');
  l.appendChild(hxEl('span', '', tt('host.audio.now.k')));
  if (s.host_audio === 'no_device') l.appendChild(hxEl('span', 'hx-rs', tt('host.audio.now.why')));
  row.appendChild(l);
  var v = hxEl('span', 'hx-vt' + (s.host_audio === 'muted' ? '' : ' fair'));
  hxLines(tt(key)).forEach(function (line, i) { v.appendChild(hxEl('span', i ? 'hx-l2' : 'hx-l1', line)); });
  row.appendChild(v);
}

function paintHost(d) {
  if (!d || typeof d !== 'object') return;
  hx.last = d;
  var session = !!d.session;
  if (session !== hx.hadSession) {
    hx.hadSession = session;
    post(session ? 'win:session' : 'win:restore');
  }
  if (!hx.built) hxBuild();
  $('hostx').setAttribute('data-hstate', hxStateKey(d).replace('host.state.', ''));
  $('host-pcname').textContent = d.hostname ? String(d.hostname) : tt('host.title');
  var meta = $('host-meta');
  meta.textContent = '';
  if (d.on && d.address) {
    meta.appendChild(hxEl('span', 'hx-addr mono', String(d.address)));
    meta.appendChild(document.createTextNode(' · ' + tt('host.meta.host')));
    // The address the rendezvous server (or an echo service) saw: where a phone away from home comes from.
    if (d['public']) {
      meta.appendChild(document.createTextNode(' · ' + tt('host.meta.public') + ' '));
      meta.appendChild(hxEl('span', 'hx-addr hx-public mono', String(d['public'])));
    }
  } else {
    meta.textContent = tt('host.meta.off');
  }
  var tag = $('host-tag');
  var t;
  if (d.error) t = ['bad', tt('host.tag.error'), hxErrorText(d.error)];
  else if (!d.on) t = ['neutral', tt('host.tag.off'), ''];
  else if (d.session) {
    if (d.session.phase === 'streaming') {
      var m = hxMinutes(d.session.since);
      t = ['live', m === null ? tt('host.tag.streaming') : tf('host.tag.streaming.min', { n: m }), ''];
    } else t = ['warn', tt('host.tag.launching'), ''];
  } else if (!Number(d.clients)) t = ['warn', tt('host.tag.unpaired'), ''];
  else t = ['live', tt('host.tag.ready'), ''];
  tag.className = 'hx-tag ' + t[0];
  tag.textContent = t[1];
  tag.title = t[2];
  tag.hidden = false;
  hxPaintRow(hxPower);
  hxPaintPin(d.pairing);
  hxPaintLive(d);
  hxPaintAudioNow(d);
  if (d.session && Number(d.session.audio_channels) >= 2 && screens.sonido && screens.sonido.hostChannels) {
    screens.sonido.hostChannels(Number(d.session.audio_channels));
  }
  hxPaintSummaries();
  if (shell.page === 'host' && typeof d.clients === 'number' && d.clients !== hx.clientsN) hxLoadClients();
}

// Paired devices.
function hxPaintClients(list) {
  hx.clients = list;
  hx.clientsN = list.length;
  if (!hx.built) return;
  var box = hx.sections.aparatos.querySelector('.hx-clients');
  box.textContent = '';
  if (!list.length) {
    var none = hxEl('div', 'hx-row hx-ro');
    none.appendChild(hxEl('span', 'hx-rl muted', tt('host.clients.none')));
    box.appendChild(none);
  }
  list.forEach(function (c) {
    var row = hxEl('div', 'hx-client');
    var l = hxEl('span', 'hx-rl');
    l.appendChild(hxEl('span', 'hx-cname', String(c.name || c.id || '')));
    var facts = [];
    if (c.trusted) facts.push(tt('host.dev.trusted'));
    if (c.seen) {
      var days = Math.floor((Date.now() / 1000 - Number(c.seen)) / 86400);
      facts.push(days <= 0 ? tt('host.dev.today') : tf('host.dev.days', { n: days }));
    }
    l.appendChild(hxEl('span', 'hx-rs', facts.join(' · ')));
    row.appendChild(l);
    var trust = hxEl('button', 'btn' + (c.trusted ? ' btn-filled' : ''), tt(c.trusted ? 'host.dev.untrust' : 'host.dev.trust'));
    trust.type = 'button';
    trust.addEventListener('click', function () {
      T.call('hostTrust', { id: String(c.id), on: c.trusted ? '0' : '1' }).then(hxLoadClients, hxLoadClients);
    });
    hxHelp(trust, c.trusted ? 'host.dev.untrust' : 'host.dev.trust', c.trusted ? 'host.dev.untrust.hint' : 'host.dev.trust.hint');
    var forget = hxEl('button', 'btn btn-danger', tt('host.clients.forget'));
    forget.type = 'button';
    forget.addEventListener('click', function () {
      T.call('hostForget', { id: String(c.id) }).then(hxLoadClients, hxLoadClients);
    });
    hxHelp(forget, 'host.clients.forget', 'host.clients.forget.hint');
    row.appendChild(trust);
    row.appendChild(forget);
    box.appendChild(row);
  });
  hxPaintSummaries();
}
function hxLoadClients() {
  return T.call('hostClients').then(function (r) {
    if (r && Array.isArray(r.clients)) hxPaintClients(r.clients);
  }, function () {});
}
function hxLoadLists() {
  T.call('hostAudioDevices').then(function (r) {
    if (r && Array.isArray(r.devices)) { hx.dyn.audio = r.devices; hxPaintRows(); }
  }, function () {});
  T.call('hostDisplays').then(function (r) {
    if (!r) return;
    if (Array.isArray(r.displays)) hx.dyn.display = r.displays;
    if (Array.isArray(r.off)) hx.dyn.virtual = r.off;
    if (r.limits && typeof r.limits === 'object') hx.limits = r.limits;
    hxPaintRows();
  }, function () {});
}

// A device knocking: the card, the window forward, a flash per new device.
// The device waiting to be let in arrives with each change as a "pending" event; the page asks for
// it only when its event stream opens (what waited before) and when the host screen is refreshed.
// An answer to the ask that an event overtook is older than the event and is dropped.
function hxPending() {
  var seen = hx.pendingEvents;
  return T.call('hostPending').then(function (r) {
    if (hx.pendingEvents === seen) hxPaintPending(r);
  }, function () {});
}
function hxPaintPending(r) {
  var card = $('host-call');
  if (!r || !r.waiting) {
    card.hidden = true;
    card.classList.remove('flash');
    hx.pendingId = null;
    return;
  }
  card.hidden = false;
  if (r.id !== hx.pendingId) {
    hx.pendingId = r.id;
    if (shell.page !== 'host') go('host');
    T.call('foreground').catch(function () {});
    card.classList.remove('flash');
    void card.offsetWidth;
    card.classList.add('flash');
    if (card.scrollIntoView) card.scrollIntoView({ block: 'nearest' });
  }
  var pc = hx.last && hx.last.hostname ? String(hx.last.hostname) : tt('host.title');
  $('host-call-rot').textContent = tf('host.call.rot', { pc: pc });
  $('host-call-code').textContent = r.code ? String(r.code) : '——————';
  // The two values are the device's own words: placed as text, the name in bold.
  var who = $('host-call-who');
  who.textContent = '';
  String(tt('host.call.who')).split(/(\{device\}|\{from\})/).forEach(function (part) {
    if (part === '{device}') who.appendChild(hxEl('b', '', r.name ? String(r.name) : '?'));
    else if (part === '{from}') who.appendChild(document.createTextNode(r.from ? String(r.from) : '?'));
    else if (part) who.appendChild(document.createTextNode(part));
  });
}
function hxDecide(accept) {
  if (hx.pendingId === null) return;
  var id = hx.pendingId;
  T.call('hostDecide', { id: String(id), accept: accept ? '1' : '0' }).catch(function () {}).then(function () {
    hxLoadClients();
  });
  hx.pendingId = null;
  $('host-call').hidden = true;
  $('host-call').classList.remove('flash');
}
$('host-call-yes').addEventListener('click', function () { hxDecide(true); });
$('host-call-no').addEventListener('click', function () { hxDecide(false); });

// PIN pairing of compatible clients. The box shows the one attempt that waits, with its address
// and time; a PIN goes to that attempt by its number and to no other, and digits typed while
// another attempt was shown are cleared.
function hxPinMessage(key) { $('host-pin-msg').textContent = tt(key); $('host-pin-msg').setAttribute('data-i18n', key); }
function hxPinTime(since) {
  if (!since) return '?';
  return new Date(Number(since) * 1000).toLocaleTimeString(lang() === 'es' ? 'es-ES' : 'en-US', { hour12: false });
}
function hxPaintPin(p) {
  var box = $('host-pin-box');
  if (!p) {
    box.hidden = true;
    hx.pinAttempt = 0;
    return;
  }
  box.hidden = false;
  $('host-pin-who').textContent = tf('host.pair.who', { device: String(p.device || p.id || '?') });
  $('host-pin-from').textContent = tf('host.pair.from', { from: String(p.from || '?'), time: hxPinTime(p.since) });
  var field = $('host-pin');
  var attempt = Number(p.attempt) || 0;
  if (attempt !== hx.pinAttempt) {
    if (hx.pinAttempt && field.value) hxPinMessage('host.pair.msg.changed');
    hx.pinAttempt = attempt;
    field.value = '';
  }
  if (document.activeElement !== field) {
    field.value = '';
    field.focus();
  }
}
function hxSendPin() {
  var code = $('host-pin').value.replace(/\D/g, '').slice(0, 4);
  if (code.length !== 4) { hxPinMessage('host.pair.msg.len'); return; }
  hxPinMessage('host.pair.msg.sending');
  T.call('hostPin', { code: code, attempt: hx.pinAttempt }).then(function (r) {
    if (r && r.ok) { hxPinMessage('host.pair.msg.sent'); $('host-pin').value = ''; } else hxPinMessage('host.pair.msg.invalid');
  }, function () { hxPinMessage('host.pair.msg.error'); });
}
$('host-pin-go').addEventListener('click', hxSendPin);
// A client the person does not know: its request ends, its certificate is refused from now on and
// its address for a while.
$('host-pin-no').addEventListener('click', function () {
  T.call('hostPinRefuse', { attempt: hx.pinAttempt }).then(function (r) {
    hxPinMessage(r && r.ok ? 'host.pair.msg.refused' : 'host.pair.msg.invalid');
  }, function () { hxPinMessage('host.pair.msg.error'); });
});
$('host-pin').addEventListener('keydown', function (e) { if (e.key === 'Enter') hxSendPin(); });

// Set-up sheet: the host's name and the applications.
function hxOpenSetup() {
  hxHideBalloon();
  $('hx-setup').hidden = false;
  hxLoadApps();
  $('hx-name').focus();
}
function hxCloseSetup() {
  if ($('hx-setup').hidden) return false;
  $('hx-setup').hidden = true;
  if (hx.setupRow) hx.setupRow.focus();
  return true;
}
$('hx-setup-close').addEventListener('click', hxCloseSetup);
$('hx-setup-done').addEventListener('click', hxCloseSetup);
$('hx-setup').addEventListener('click', function (e) { if (e.target === $('hx-setup')) hxCloseSetup(); });
function hxSaveName() {
  T.call('cfg', { key: 'host_name', value: $('hx-name').value.trim() }).then(function () { return loadConfig(); }, function () {});
}
$('hx-name-go').addEventListener('click', hxSaveName);
$('hx-name').addEventListener('keydown', function (e) { if (e.key === 'Enter') hxSaveName(); });

function hxPaintApps(list) {
  hx.apps = list;
  hx.appsN = list.length;
  var box = $('hx-apps');
  box.textContent = '';
  list.forEach(function (a) {
    var row = hxEl('div', 'hx-app');
    row.appendChild(hxEl('span', 'hx-mark', a.desktop ? '▭' : '▶'));
    var l = hxEl('span', 'hx-rl');
    l.appendChild(hxEl('span', 'hx-aname', String(a.title || '')));
    if (!a.desktop) l.appendChild(hxEl('span', 'hx-rs mono', String(a.target || '')));
    row.appendChild(l);
    if (!a.desktop) {
      var x = hxEl('button', 'wbtn hx-x', '×');
      x.type = 'button';
      x.title = tt('host.clients.forget');
      x.addEventListener('click', function () {
        T.call('hostAppRemove', { id: String(a.id) }).then(hxLoadApps, hxLoadApps);
      });
      row.appendChild(x);
    }
    box.appendChild(row);
  });
  hxPaintSummaries();
}
function hxLoadApps() {
  return T.call('hostApps').then(function (r) {
    if (r && Array.isArray(r.apps)) hxPaintApps(r.apps);
  }, function () {});
}
var hxAppMsgKey = null;
function hxAppMessage(key) { hxAppMsgKey = key; $('hx-app-msg').textContent = key ? tt(key) : ''; }
$('hx-app-add').addEventListener('click', function () {
  var title = $('hx-app-title').value.trim();
  if (!title) { hxAppMessage('host.apps.error.badTitle'); return; }
  hxAppMessage('host.pair.msg.sending');
  T.call('hostAppSave', {
    title: title, target: $('hx-app-target').value.trim(), image: $('hx-app-image').value.trim(),
    close: $('hx-app-close').checked ? '1' : '0', args: '', dir: '', id: '0'
  }).then(function (r) {
    if (r && r.ok) {
      hxAppMessage(null);
      ['hx-app-title', 'hx-app-target', 'hx-app-image'].forEach(function (id) { $(id).value = ''; });
      $('hx-app-close').checked = false;
      hxLoadApps();
    } else {
      hxAppMessage(r && typeof r.error === 'string' && r.error.indexOf('host.apps.error.') === 0 ? r.error : 'host.apps.error.spawn');
    }
  }, function () { hxAppMessage('host.apps.error.spawn'); });
});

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
    if (hxCloseDialog()) return;
    hxCloseSetup();
  },
  leave: function () { hxHideBalloon(); },
  langchange: function () {
    hxHideBalloon();
    if (hx.built) hxBuild();
    if (hx.last) paintHost(hx.last);
    if (hx.apps) hxPaintApps(hx.apps);
    if (hxAppMsgKey) hxAppMessage(hxAppMsgKey);
    var pinKey = $('host-pin-msg').getAttribute('data-i18n');
    if (pinKey) hxPinMessage(pinKey);
    if (shell.page === 'host') hostRefresh();
  }
};
