// Streaming-host screen, what is happening now: the host's state, and while a session runs its
// panel, the verdict on how the stream is going and the chart of the last minute.

function hxStateKey(d) {
  if (!d) return 'host.state.off';
  if (d.error) return 'host.state.error';
  if (!d.on) return 'host.state.off';
  if (d.session) return d.session.phase === 'streaming' ? 'host.state.streaming' : 'host.state.session';
  if (d.pairing) return 'host.state.pairing';
  return 'host.state.on';
}
// The error's words and its reason, in the page's language; the program's own detail is for its
// log, in the log's language, and never shown here.
function hxErrorText(err) {
  // Saving and launching share that key; in the host's state it is always a launch that failed.
  var key = String(err.key || '');
  var text = tt(key === 'host.apps.error.spawn' ? 'host.apps.error.launch' : key);
  var why = reasonWords(err.why);
  return why ? text + ' · ' + why : text;
}
// A launch the host refused or that failed to start: the host itself still answers.
function hxLaunchFailed(err) {
  var key = String((err && err.key) || '');
  return key === 'host.apps.error.spawn' || key === 'host.apps.error.launch';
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

// The session's counters as the host read them, one sample per change, each at the host's own time
// of reading (milliseconds into the stream): reports that arrive together or late still give the
// rates their counters allow. A stream that began again starts the list over.
function hxSample(s) {
  var st = s.stats || {};
  var key = String(s.client) + '|' + String(s.since);
  if (!hx.samples || hx.samples.key !== key) hx.samples = { key: key, list: [] };
  var list = hx.samples.list;
  var at = Number(st.at_ms);
  if (!(at > 0)) return;
  var sample = { t: at, frames: Number(st.frames) || 0, bytes: Number(st.bytes) || 0, repeats: Number(st.repeats) || 0,
    behind: Number(st.behind) || 0, rfi: Number(st.rfi) || 0 };
  var last = list[list.length - 1];
  if (last && (sample.t < last.t || sample.frames < last.frames || sample.bytes < last.bytes)) list.length = 0;
  else if (last && sample.t === last.t) return;
  list.push(sample);
  while (list.length > 2 && list[1].t < at - hxChartSpan) list.shift();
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
  var end = list.length ? list[list.length - 1].t : 0;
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

// How the application that ended the last session ended: its exit status and the last lines it
// wrote, until the next launch.
function hxAppEndCell(end) {
  var cell = hxEl('div', 'hx-cell hx-app-ended');
  var title = String(end.title || '');
  var code = Number(end.exit_status);
  var known = isFinite(code) && code !== 4294967295;
  cell.appendChild(hxEl('span', 'hx-ck', tt('host.live.lastLaunch')));
  cell.appendChild(hxEl('span', 'hx-cv' + (known && code === 0 ? '' : ' bad'),
    tf(known ? 'host.live.appEnded' : 'host.live.appEnded.unknown', { title: title, code: known ? code : '' })));
  var lines = Array.isArray(end.lines) ? end.lines.map(function (l) { return String(l); }) : [];
  cell.appendChild(hxEl('span', 'hx-cw', tt(lines.length ? 'host.live.appEnded.said' : 'host.live.appEnded.silent')));
  if (lines.length) cell.appendChild(hxEl('pre', 'hx-app-lines mono', lines.join('\n')));
  return cell;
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
  end.addEventListener('click', function () {
    hxAskEnd('end', function () { T.call('hostCancel').catch(function () {}); });
  });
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
    // The last launch that failed stays said until the next one starts.
    if (d && hxLaunchFailed(d.error)) {
      var failed = hxEl('div', 'hx-cell hx-launch-failed');
      failed.appendChild(hxEl('span', 'hx-ck', tt('host.live.lastLaunch')));
      failed.appendChild(hxEl('span', 'hx-cv bad', tt('host.apps.error.launch')));
      failed.appendChild(hxEl('span', 'hx-cw', reasonWords(d.error.why)));
      box.appendChild(failed);
    } else if (d && d.app_end && typeof d.app_end === 'object') {
      box.appendChild(hxAppEndCell(d.app_end));
    }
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
  var notes = ['host.live.why.noFreeXOutput', 'host.live.why.virtualSizeRefused', 'host.live.why.waylandSession'];
  var note = notes.indexOf(s.display_note) >= 0 ? s.display_note : null;
  put('how', s.width && s.height ? s.width + '×' + s.height + ' · ' + s.fps + ' · ' + String(s.codec || '') : '—', null, note);
  var rate = '—';
  var stats = s.stats || {};
  var streamed = Number(stats.at_ms) / 1000;
  if (streamed > 0) {
    rate = tf('host.live.of', { a: Math.round((Number(stats.bytes) || 0) * 8 / streamed / 1000000), b: Math.round((Number(s.bitrate_kbps) || 0) / 1000) });
  }
  // The stream's average so far, over the host's own time; the chart's legend gives the last second.
  put('rate', rate, null, streamed > 0 ? 'host.live.avg' : null);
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

// A control that would end the running stream asks first, naming the client whose stream it is.
// The question goes when that stream ends by itself: there is nothing left to end.
var hxAsk = { kind: null, name: '', session: null, yes: null, back: null };
function hxSessionKey(s) { return String(s.client) + '|' + String(s.since); }
function hxAskEnd(kind, yes) {
  var s = hx.last && hx.last.session;
  if (!s) { yes(); return; }
  hxHideBalloon();
  hxAsk.kind = kind;
  hxAsk.name = s.client ? String(s.client) : '?';
  hxAsk.session = hxSessionKey(s);
  hxAsk.yes = yes;
  hxAsk.back = document.activeElement;
  hxAskPaint();
  $('hx-ask').hidden = false;
  $('hx-ask-no').focus();
}
function hxAskPaint() {
  if (!hxAsk.kind) return;
  var k = 'host.ask.' + hxAsk.kind;
  $('hx-ask-title').textContent = tf(k, { client: hxAsk.name });
  $('hx-ask-text').textContent = tt(k + '.text');
  $('hx-ask-no').textContent = tt(k + '.no');
  $('hx-ask-yes').textContent = tt(k + '.yes');
}
function hxAskClose() {
  if ($('hx-ask').hidden) return false;
  $('hx-ask').hidden = true;
  var back = hxAsk.back;
  hxAsk.kind = hxAsk.session = hxAsk.yes = hxAsk.back = null;
  if (back && back.isConnected) back.focus({ preventScroll: true });
  return true;
}
function hxAskFollow(d) {
  if (hxAsk.session && !(d && d.session && hxSessionKey(d.session) === hxAsk.session)) hxAskClose();
}
$('hx-ask-no').addEventListener('click', hxAskClose);
$('hx-ask-yes').addEventListener('click', function () {
  var yes = hxAsk.yes;
  hxAskClose();
  if (yes) yes();
});
$('hx-ask').addEventListener('click', function (e) { if (e.target === $('hx-ask')) hxAskClose(); });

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
  if (d.error && d.on && hxLaunchFailed(d.error)) t = ['bad', tt('host.tag.launchFailed'), hxErrorText(d.error)];
  else if (d.error) t = ['bad', tt('host.tag.error'), hxErrorText(d.error)];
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
  hxRows.forEach(hxPaintLater);
  hxPaintPoint(d);
  hxPaintPin(d.pairing);
  hxPaintForget(d.forget);
  hxPaintLive(d);
  hxAskFollow(d);
  hxPaintAudioNow(d);
  if (d.session && Number(d.session.audio_channels) >= 2 && screens.sonido && screens.sonido.hostChannels) {
    screens.sonido.hostChannels(Number(d.session.audio_channels));
  }
  hxPaintSummaries();
  if (shell.page === 'host' && typeof d.clients === 'number' && d.clients !== hx.clientsN) hxLoadClients();
}
