// The frame: error beacons, helpers every screen uses, the title bar, the rail, the keyboard, the
// sheet, the language overlay, the scaling, and the window messages.

// Before anything else can fail: every script error and unhandled rejection goes to the program.
var chipError = null;
function reportError(text) {
  try {
    var tr = document.qvTransport;
    var url = tr && tr.url ? tr.url('/__jserr?msg=' + encodeURIComponent(text)) : '';
    if (url) {
      var img = new Image();
      img.onerror = function () {};
      img.src = url + '&' + Date.now();
    }
  } catch (e) { /* nothing left to report with */ }
  if (chipError) chipError(text);
}
window.addEventListener('error', function (e) {
  var file = String(e.filename || '').split('/').pop();
  reportError(String(e.message) + ' @ ' + file + ':' + (e.lineno || 0));
});
window.addEventListener('unhandledrejection', function (e) {
  var r = e.reason;
  reportError('promesa sin atender: ' + (r && r.message ? r.message : String(r)));
});

var T = document.qvTransport;
T.beacon('/__jsok?page');

function $(id) { return document.getElementById(id); }
function all(sel, root) { return Array.prototype.slice.call((root || document).querySelectorAll(sel)); }
function tt(key) { return window.I18N && window.I18N.t ? window.I18N.t(key) : key; }
// A part named "<name>Key" is a key of the program's own, said in the page's language where the
// words have {<name>}, with the same parts filling its own places: so a reason from any layer, and
// the reason inside it, reads in one language.
function tf(key, values) {
  var has = function (name) { return values && Object.prototype.hasOwnProperty.call(values, name); };
  return String(tt(key)).replace(/\{([A-Za-z0-9_]+)\}/g, function (whole, name) {
    if (has(name + 'Key') && hasText(values[name + 'Key'])) {
      var inner = Object.assign({}, values);
      delete inner[name + 'Key'];
      return tf(values[name + 'Key'], inner);
    }
    return has(name) ? String(values[name]) : whole;
  });
}
// A reason the program sent as {key, values}, in the page's language; empty when the page has no
// words for its key.
function reasonWords(why) {
  return why && typeof why === 'object' && hasText(why.key) ? tf(why.key, why.values && typeof why.values === 'object' ? why.values : {}) : '';
}
// Whether the page has words of its own for a key the program sent.
function hasText(key) { return typeof key === 'string' && key !== '' && tt(key) !== key; }
// A reason the program sent: in the page's language when its key is known; else `lead` says in the
// page's language what failed, with the program's words after it.
function reasonText(key, values, text, lead) {
  if (hasText(key)) return tf(key, values && typeof values === 'object' ? values : {});
  return tf(lead, { detail: String(text == null ? '' : text) });
}
function lang() { return window.I18N && window.I18N.getLang ? window.I18N.getLang() : 'es'; }
function fmt(n, digits) {
  return Number(n).toLocaleString(lang() === 'es' ? 'es-ES' : 'en-US',
    { minimumFractionDigits: digits, maximumFractionDigits: digits, useGrouping: false });
}
function f1(n) { return fmt(n, 1); }
function f2(n) { return fmt(n, 2); }
function signed(n) { return (n < 0 ? '\u2212' : '+') + f2(Math.abs(n)); }
function post(msg) {
  try {
    if (window.ipc && window.ipc.postMessage) window.ipc.postMessage(msg);
  } catch (e) { /* no window around the page */ }
}
// Writes the text only when it differs: the once-a-second repaints then leave an unchanged page
// clean, so a page in the tray lays nothing out and wakes nobody.
function setText(el, text) {
  text = text == null ? '' : String(text);
  if (el.textContent !== text) el.textContent = text;
}

// Timers that run only while the page can be seen (the web engine makes a hidden window's page
// hidden): a window in the tray then wakes neither the engine nor the program. Shown again, each
// runs at once, so nothing shown is a period stale.
var pageTimers = [];
function pageShown() { return document.visibilityState !== 'hidden'; }
function everyShown(fn, ms) {
  var t = { fn: fn, ms: ms, id: pageShown() ? setInterval(fn, ms) : null };
  pageTimers.push(t);
  return t;
}
function stopEvery(t) {
  if (t.id !== null) clearInterval(t.id);
  t.id = null;
  var i = pageTimers.indexOf(t);
  if (i >= 0) pageTimers.splice(i, 1);
}
function followShown() {
  var shown = pageShown();
  pageTimers.slice().forEach(function (t) {
    if (!shown && t.id !== null) {
      clearInterval(t.id);
      t.id = null;
    } else if (shown && t.id === null) {
      t.id = setInterval(t.fn, t.ms);
      t.fn();
    }
  });
}
document.addEventListener('visibilitychange', followShown);

function bind(name, text, muted) {
  all('[data-bind="' + name + '"]').forEach(function (el) {
    setText(el, text);
    if (muted !== undefined) el.classList.toggle('muted', !!muted);
  });
}

// Dynamic texts repainted on a language change: a key, or null when the text came from the program.
var shell = { page: 'inicio', sheetOn: null, online: false, srvMetaKey: null, bridgeKey: null, devTechKey: null, liveKey: null };
var srvMetaRaw = '', srvMetaSaid = null, bridgeRaw = '';
// `said`: a status the bridge sent ({text, key, values}), shown in the page's language and repainted with it.
function setSrvMeta(key, raw, said) {
  shell.srvMetaKey = key; srvMetaRaw = raw || ''; srvMetaSaid = said || null;
  bind('srv-meta', key ? tt(key) : srvMetaSaid ? statusText(srvMetaSaid) : srvMetaRaw);
}
function statusText(said) { return reasonText(said.key, said.values, said.text, 'main.status.other'); }
function setBridge(key, raw) { shell.bridgeKey = key; bridgeRaw = raw || ''; bind('bridge-state', key ? tt(key) : bridgeRaw); }

// Connection chip.
var chipErrorText = null;
function online(ok) {
  shell.online = !!ok;
  var chip = $('tstate');
  chip.classList.toggle('ok', !!ok);
  if (chipErrorText === null) $('tstatetxt').textContent = tt(ok ? 'misc.state.online' : 'state.offline');
  var dot = $('cfg-online');
  if (dot) dot.classList.toggle('ok', !!ok);
}
chipError = function (text) {
  chipErrorText = 'JS: ' + text;
  $('tstatetxt').textContent = chipErrorText;
  $('tstate').classList.add('err');
};

// Title bar and window buttons.
$('drag').addEventListener('mousedown', function (e) {
  if (e.button !== 0) return;
  if (e.target.closest && e.target.closest('button')) return;
  post('drag');
});
$('w-min').addEventListener('click', function () { post('min'); });
$('w-max').addEventListener('click', function () { post('max'); });
$('w-close').addEventListener('click', function () { post('close'); });

// Screens: each one registers what it does on entering and leaving.
var screens = {};
var order = ['inicio', 'diag', 'host', 'sonido', 'ajustes'];
function go(p) {
  shell.page = p;
  // A field of the screen being left keeps no focus: the suggestions the web engine shows for it
  // (the Server field's list) would stay floating over the next screen.
  var focused = document.activeElement;
  if (focused && focused.closest && focused.closest('.screen[data-page]') &&
      !focused.closest('.screen[data-page="' + p + '"]') && focused.blur) focused.blur();
  all('.screen[data-page]').forEach(function (el) { el.classList.toggle('on', el.getAttribute('data-page') === p); });
  all('.railbtn[data-p]').forEach(function (el) { el.classList.toggle('on', el.getAttribute('data-p') === p); });
  order.forEach(function (name) {
    var s = screens[name];
    if (!s) return;
    if (name === p) { if (s.enter) s.enter(); } else if (s.leave) s.leave();
  });
  if ((p === 'host' || p === 'sonido') && screens.host && screens.host.refresh) screens.host.refresh();
}
all('.railbtn[data-p]').forEach(function (el) {
  el.addEventListener('click', function () { go(el.getAttribute('data-p')); });
});
document.addEventListener('click', function (e) {
  var link = e.target.closest && e.target.closest('[data-goto]');
  if (link) go(link.getAttribute('data-goto'));
});

// Sheet.
var sheets = { informe: 'set.info.report.k' };
function openSheet(name) {
  if (!sheets[name]) return;
  shell.sheetOn = name;
  $('sheet').classList.add('on');
  $('sheet-title').textContent = tt(sheets[name]);
  all('#sheet .pane').forEach(function (el) { el.hidden = el.getAttribute('data-pane') !== name; });
  if (name === 'informe') {
    $('sheet-copy').hidden = false;
    $('sheet-copy').textContent = tt('ui.copy');
    $('sheetpre').textContent = '…';
    // Written in the page's language, headings and the system's words alike.
    var asked = lang();
    T.call('diag', { lang: asked }).then(function (text) { if (asked === lang()) $('sheetpre').textContent = text; },
      function () { $('sheetpre').textContent = tt('main.conn.hostNotResponding'); });
  }
}
window.addEventListener('langchange', function () { if (shell.sheetOn) openSheet(shell.sheetOn); });
function closeSheet() { shell.sheetOn = null; $('sheet').classList.remove('on'); }
document.addEventListener('click', function (e) {
  var el = e.target.closest && e.target.closest('[data-sheet]');
  if (!el) return;
  var name = el.getAttribute('data-sheet');
  if (name === 'close') closeSheet(); else openSheet(name);
});
var copyTimer = null;
function copied(text) {
  var btn = $('sheet-copy');
  btn.textContent = tt(text);
  clearTimeout(copyTimer);
  if (text === 'ui.copied') copyTimer = setTimeout(function () { btn.textContent = tt('ui.copy'); }, 1500);
}
function copyBySelection() {
  try {
    var range = document.createRange();
    range.selectNodeContents($('sheetpre'));
    var sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
    if (!document.execCommand('copy')) throw new Error('copy refused');
    copied('ui.copied');
  } catch (e) {
    copied('ui.copyManual');
  }
}
$('sheet-copy').addEventListener('click', function () {
  var text = $('sheetpre').textContent;
  if (navigator.clipboard && navigator.clipboard.writeText) {
    navigator.clipboard.writeText(text).then(function () { copied('ui.copied'); }, copyBySelection);
  } else {
    copyBySelection();
  }
});

// Language overlay.
var languages = [{ code: 'es', name: 'Español' }, { code: 'en', name: 'English' }];
(function buildLangGrid() {
  var grid = $('lang-grid');
  languages.forEach(function (l) {
    var card = document.createElement('button');
    card.type = 'button';
    card.className = 'langcard';
    card.setAttribute('role', 'option');
    card.setAttribute('data-lang', l.code);
    var name = document.createElement('span');
    name.textContent = l.name;
    var check = document.createElement('span');
    check.className = 'check';
    check.textContent = '✓';
    card.appendChild(name);
    card.appendChild(check);
    var active = l.code === lang();
    card.classList.toggle('is-active', active);
    card.setAttribute('aria-selected', active ? 'true' : 'false');
    card.addEventListener('click', function () {
      if (window.I18N) window.I18N.setLang(l.code);
      closeLang();
    });
    grid.appendChild(card);
  });
})();
function openLang() { $('lang-ov').hidden = false; }
function closeLang() { $('lang-ov').hidden = true; }
$('lang-trigger').addEventListener('click', openLang);
$('lang-close').addEventListener('click', closeLang);
$('lang-ov').addEventListener('click', function (e) { if (e.target === $('lang-ov')) closeLang(); });

// Keyboard.
document.addEventListener('keydown', function (e) {
  if (e.ctrlKey && !e.altKey && e.key >= '1' && e.key <= '5' && e.key.length === 1) {
    e.preventDefault();
    go(order[Number(e.key) - 1]);
    return;
  }
  if (e.key === 'Escape') {
    if (!$('lang-ov').hidden) { closeLang(); return; }
    if (shell.sheetOn) closeSheet();
    $('devmenu').hidden = true;
    order.forEach(function (name) { if (screens[name] && screens[name].escape) screens[name].escape(); });
  }
});

// Scaling: the frame is laid out at 1500 × 800 and scaled as a whole to the window. However small
// the window, no text is drawn under 11 px: --fmin is the smallest size in the frame's own pixels
// that comes out at 11 (small texts grow within their boxes rather than shrink past reading).
var minTextPx = 11;
function scaleFrame() {
  var w = window.innerWidth, h = window.innerHeight;
  var s = Math.min(w / 1500, h / 800);
  document.documentElement.style.setProperty('--fmin', s > 0 ? (minTextPx / s).toFixed(2) + 'px' : '0px');
  var x = Math.max(0, (w - 1500 * s) / 2), y = Math.max(0, (h - 800 * s) / 2);
  $('frame').style.transform = 'translate(' + x.toFixed(1) + 'px,' + y.toFixed(1) + 'px) scale(' + s + ')';
}
window.addEventListener('resize', scaleFrame);
scaleFrame();

// Language change: what the code wrote is repainted from its stored keys, then saved and told.
window.addEventListener('langchange', function (e) {
  online(shell.online);
  if (chipErrorText !== null) $('tstatetxt').textContent = chipErrorText;
  setSrvMeta(shell.srvMetaKey, srvMetaRaw, srvMetaSaid);
  setBridge(shell.bridgeKey, bridgeRaw);
  if (shell.sheetOn) $('sheet-title').textContent = tt(sheets[shell.sheetOn]);
  order.forEach(function (name) { if (screens[name] && screens[name].langchange) screens[name].langchange(); });
  var code = e.detail && e.detail.lang;
  T.call('cfg', { key: 'language', value: code }).catch(function () {});
  post('lang:' + code);
});

window.qvNav = go;
