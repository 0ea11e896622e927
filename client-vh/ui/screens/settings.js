// Settings screen: preferences saved at once, the link's pairing code and paired phones, the
// accent, and the updater's state. It also loads the settings record for the whole page.
var config = {};
var accents = [
  { hex: 'D7E344', key: 'set.accent.lima' }, { hex: '57D7E2', key: 'set.accent.cian' },
  { hex: 'E8B84A', key: 'set.accent.ambar' }, { hex: '8FE07A', key: 'set.accent.verde' },
  { hex: 'E2748C', key: 'set.accent.rosa' }
];
var setState = { pairKey: null, pairAsked: false, update: null, updTimer: null };

function camelKey(key) { return key.replace(/_([a-z])/g, function (w, c) { return c.toUpperCase(); }); }

function applyAccent(value) {
  var hex = String(value || '').replace(/^#/, '');
  if (!hex) hex = 'D7E344';
  if (!/^[0-9a-fA-F]{6}$/.test(hex)) return;
  var r = parseInt(hex.slice(0, 2), 16), g = parseInt(hex.slice(2, 4), 16), b = parseInt(hex.slice(4, 6), 16);
  var root = document.documentElement.style;
  root.setProperty('--accent', '#' + hex.toUpperCase());
  root.setProperty('--accent-soft', 'rgba(' + r + ',' + g + ',' + b + ',.13)');
  var luminance = (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
  root.setProperty('--on-accent', luminance > 0.45 ? '#0B0C02' : '#F5F7FA');
  all('#cfg-accent .swatch').forEach(function (el) {
    el.classList.toggle('on', el.getAttribute('data-hex').toLowerCase() === hex.toLowerCase());
  });
}

function paintSwatchNames() {
  all('#cfg-accent .swatch').forEach(function (el) {
    var name = tt(el.getAttribute('data-key'));
    el.title = name;
    el.setAttribute('aria-label', tt('set.accent.aria') + ' ' + name);
  });
}

(function buildSwatches() {
  var box = $('cfg-accent');
  accents.forEach(function (a) {
    var sw = document.createElement('button');
    sw.type = 'button';
    sw.className = 'swatch';
    sw.setAttribute('data-hex', a.hex);
    sw.setAttribute('data-key', a.key);
    sw.style.background = '#' + a.hex;
    sw.addEventListener('click', function () {
      applyAccent(a.hex);
      T.call('cfg', { key: 'accent', value: a.hex }).catch(function () {});
    });
    box.appendChild(sw);
  });
  paintSwatchNames();
})();

// Switches this PC cannot honour as it is read off, with the reason beside them; the stored value
// stays and comes back once the PC can.
var setLimits = { auto_attach: false, notifications: false };
function paintSwitch(el) {
  var key = el.getAttribute('data-cfg');
  var limited = !!setLimits[key];
  el.setAttribute('aria-checked', config[camelKey(key)] === true && !limited ? 'true' : 'false');
  if (limited) el.setAttribute('aria-disabled', 'true');
  else el.removeAttribute('aria-disabled');
}
function setSwitchLimit(key, limited, note) {
  setLimits[key] = limited;
  $(note).hidden = !limited;
  all('[data-page="ajustes"] [data-cfg="' + key + '"]').forEach(paintSwitch);
}
// The pad is attached through vhci-hcd and usbip: without them nothing is attached by itself.
function padAttachLimit(setup) {
  var lacking = setup.some(function (p) { return p && (p.kind === 'vhci' || p.kind === 'vhciRights' || p.kind === 'usbip'); });
  setSwitchLimit('auto_attach', lacking, 'cfg-noattach');
}
// The window says whether the session has a notification service.
window.qvNotices = function (present) { setSwitchLimit('notifications', present === false, 'cfg-nonotify'); };

function applyConfig(c) {
  if (!c || typeof c !== 'object') return;
  config = c;
  all('[data-page="ajustes"] [data-cfg]').forEach(function (el) {
    paintSwitch(el);
  });
  var server = $('cfg-server');
  if (document.activeElement !== server) server.value = c.server ? String(c.server) : '';
  var list = $('cfg-servers');
  list.textContent = '';
  (Array.isArray(c.servers) ? c.servers : []).forEach(function (s) {
    var opt = document.createElement('option');
    opt.value = String(s);
    list.appendChild(opt);
  });
  paintServers();
  applyAccent(c.accent);
  if (screens.host && screens.host.config) screens.host.config(c);
  homePhoneNote(c);
  loadPeers();
}

// What the program did to the settings file as it read it (set it aside, read a value out of
// range as its default): said once, over every screen, until clicked.
var cfgNotes = [];
function paintCfgNotes() {
  var box = $('cfg-notes');
  box.hidden = !cfgNotes.length;
  box.textContent = cfgNotes.map(function (n) {
    if (n.kind === 'setAside') {
      var why = hasText(n.key) ? tf(n.key, n.values || {}) : String(n.detail || '');
      return tf('set.note.setAside', { file: String(n.value || ''), why: why });
    }
    return tf('set.note.outOfRange', { setting: String(n.setting || ''), value: String(n.value || ''), def: String(n.detail || '') });
  }).join('\n');
}
$('cfg-notes').addEventListener('click', function () {
  cfgNotes = [];
  paintCfgNotes();
});

function loadConfig() {
  return T.call('config').then(function (c) {
    if (c && Array.isArray(c.notes) && c.notes.length) {
      cfgNotes = cfgNotes.concat(c.notes.filter(function (n) { return n && typeof n === 'object'; }));
      paintCfgNotes();
    }
    applyConfig(c);
    return config;
  }, function () { return config; });
}
window.qvCfg = loadConfig;

// Only a tray host brings a hidden window back; without one (the window answers when asked),
// closing to the tray minimizes the window to the taskbar, and a hidden start waits for the
// program to be started again: both rows say so.
window.qvTray = function (present) {
  $('cfg-notray').hidden = present !== false;
  $('cfg-notray-start').hidden = present !== false;
};
post('tray?');

// Switches flip at once; the next settings record shows the truth.
all('[data-page="ajustes"] [data-cfg]').forEach(function (el) {
  el.addEventListener('click', function () {
    if (setLimits[el.getAttribute('data-cfg')]) return;
    var on = el.getAttribute('aria-checked') !== 'true';
    el.setAttribute('aria-checked', on ? 'true' : 'false');
    T.call('cfg', { key: el.getAttribute('data-cfg'), value: on ? '1' : '0' }).catch(function () {});
  });
});

// The servers the bridge falls back on when the current one stops answering, newest first; each
// can be forgotten here (the one in use stays in use).
function paintServers() {
  var box = $('cfg-servers-list');
  var list = Array.isArray(config.servers) ? config.servers : [];
  box.textContent = '';
  if (!list.length) {
    var none = document.createElement('span');
    none.className = 'muted';
    none.textContent = tt('set.conn.servers.none');
    box.appendChild(none);
    return;
  }
  list.forEach(function (s) {
    var chip = document.createElement('span');
    chip.className = 'set-peer mono';
    var label = document.createElement('span');
    label.textContent = String(s) + (String(s) === String(config.server) ? ' · ' + tt('set.conn.servers.current') : '');
    var x = document.createElement('button');
    x.type = 'button';
    x.className = 'set-peer-x';
    x.textContent = '×';
    x.title = tt('set.conn.servers.forget');
    x.setAttribute('aria-label', tt('set.conn.servers.forget') + ' ' + String(s));
    x.addEventListener('click', function () {
      T.call('cfg', { key: 'forgetServer', value: String(s) }).then(function (r) {
        if (r && r.config) applyConfig(r.config);
      }, function () {});
    });
    chip.appendChild(label);
    chip.appendChild(x);
    box.appendChild(chip);
  });
}

// Why the server typed was refused, beside the field, until the text changes.
var serverWhy = null;
function paintServerWhy() {
  var why = $('cfg-server-why');
  why.hidden = !serverWhy;
  why.textContent = serverWhy ? tt(serverWhy) : '';
  $('cfg-server').setAttribute('aria-invalid', serverWhy ? 'true' : 'false');
}
$('cfg-server').addEventListener('input', function () {
  if (!serverWhy) return;
  serverWhy = null;
  paintServerWhy();
});

function sendServer() {
  var text = $('cfg-server').value.trim();
  if (!text) return;
  T.call('cfg', { key: 'server', value: text }).then(function (r) {
    serverWhy = r && r.ok === false && typeof r.reason === 'string' ? r.reason : null;
    paintServerWhy();
    if (r && r.config && !serverWhy) applyConfig(r.config);
  }, function () {});
}
$('cfg-server-go').addEventListener('click', sendServer);
$('cfg-server').addEventListener('keydown', function (e) { if (e.key === 'Enter') sendServer(); });

// Pairing of the link: the phone shows a code, the user types it here. The field is always there;
// its note says whether the phone is asking now.
function pairMessage(key) {
  setState.pairKey = key;
  $('pair-hint').textContent = tt(key || (setState.pairAsked ? 'set.enc.pair.hint' : 'set.enc.pair.idle'));
}
function pairDigits(text) { return String(text).replace(/\D/g, '').slice(0, 6); }
$('pair-code').addEventListener('input', function () {
  var field = $('pair-code');
  var clean = pairDigits(field.value);
  if (field.value !== clean) field.value = clean;
});
function sendPair() {
  var code = pairDigits($('pair-code').value);
  if (code.length !== 6) { pairMessage('set.pair.msg.len'); return; }
  if (!setState.pairAsked) { pairMessage('set.pair.msg.notAsked'); return; }
  pairMessage('set.pair.msg.sending');
  T.call('pair', { code: code }).then(function (r) {
    if (r && r.ok) {
      pairMessage('set.pair.msg.sent');
      $('pair-code').value = '';
    } else {
      pairMessage('set.pair.msg.invalid');
    }
  }, function () { pairMessage('set.pair.msg.error'); });
}
$('pair-go').addEventListener('click', sendPair);
$('pair-code').addEventListener('keydown', function (e) { if (e.key === 'Enter') sendPair(); });

// Paired phones, each with its own way to be forgotten.
var peersShown = null;
function paintPeers(list) {
  peersShown = list;
  var box = $('peers-list');
  box.textContent = '';
  if (!list.length) {
    var none = document.createElement('span');
    none.className = 'muted';
    none.textContent = tt('set.peers.none');
    box.appendChild(none);
    return;
  }
  list.forEach(function (p) {
    var chip = document.createElement('span');
    chip.className = 'set-peer';
    var label = document.createElement('span');
    label.textContent = String(p.label || p.id || '');
    var x = document.createElement('button');
    x.type = 'button';
    x.className = 'set-peer-x';
    x.textContent = '×';
    x.title = tt('set.peers.forget');
    x.addEventListener('click', function () {
      T.call('forgetPeer', { id: String(p.id) }).then(loadPeers, loadPeers);
    });
    chip.appendChild(label);
    chip.appendChild(x);
    box.appendChild(chip);
  });
}
function loadPeers() {
  return T.call('peers').then(function (r) {
    if (r && Array.isArray(r.peers)) paintPeers(r.peers);
  }, function () {});
}

// Updates: asked for every 4 s while this screen is shown, so a check's progress is visible.
function paintUpdate(u) {
  if (!u || typeof u !== 'object') return;
  setState.update = u;
  $('upd-version').textContent = u.current ? String(u.current) : '—';
  var state = $('upd-state');
  var key;
  // No service on purpose (its name is one that never resolves): nothing is checked, nothing offered.
  var none = u.noService === true;
  if (none) key = 'set.update.st.none';
  else if (u.dev) key = 'set.update.st.dev';
  else if (u.checking) key = 'set.update.st.checking';
  else if (u.ready) key = u.mandatory ? 'set.update.st.required' : 'set.update.st.ready';
  else if (u.error) key = 'set.update.st.error';
  // Before any check nothing is known: "up to date" would be a guess.
  else if (!Number(u.lastCheck)) key = 'set.update.st.unchecked';
  else key = 'set.update.st.uptodate';
  state.textContent = tf(key, { v: String(u.ready || '') });
  state.classList.toggle('set-data', !u.dev && !u.checking && !!u.ready);
  state.classList.toggle('muted', key === 'set.update.st.error');
  var when;
  if (none) when = tt('set.update.when.none');
  else if (u.warn) when = reasonText(u.warnKey, u.warnValues, u.warn, 'set.update.warn.other');
  else if (u.error) when = reasonText(u.errorKey, u.errorValues, u.error, 'set.update.err.other');
  else {
    var last = Number(u.lastCheck) || 0;
    var age = Date.now() / 1000 - last;
    if (!last) when = tt('set.update.when.never');
    else if (age < 90) when = tt('set.update.when.now');
    else if (age < 5400) when = tf('set.update.when.min', { n: Math.round(age / 60) });
    else when = tf('set.update.when.hours', { n: Math.round(age / 3600) });
  }
  $('upd-when').textContent = when;
  $('upd-check').disabled = !!u.checking;
  $('upd-check').hidden = none;
  var apply = $('upd-apply');
  apply.hidden = !(u.ready && !u.dev);
  apply.disabled = !!u.session;
  apply.title = u.session ? tt('set.update.busy') : '';
}
function askUpdate(op) {
  return T.call('update', op ? { op: op } : undefined).then(paintUpdate, function () {});
}
$('upd-check').addEventListener('click', function () { askUpdate('check'); });
$('upd-apply').addEventListener('click', function () { askUpdate('apply'); });

// The cards stand in columns of their own, dealt when the screen opens, when its width calls for
// another number of columns and when the language changes: a card that grows (a line saying why a
// value was refused) pushes down only the cards below it in its column and never sends a card to
// another column, as a balanced flow would, under the pointer.
var setCols = { n: 0, cards: all('.set-cards .set-card') };
function dealSetCards(force) {
  var box = document.querySelector('.set-cards');
  var width = box.clientWidth;
  if (!width) return;  // the screen is not shown: dealt when it is
  var n = width >= 1100 ? 3 : width >= 700 ? 2 : 1;
  if (!force && n === setCols.n) return;
  setCols.n = n;
  var cols = [];
  box.textContent = '';
  for (var i = 0; i < n; i++) {
    cols.push(document.createElement('div'));
    cols[i].className = 'set-col';
    box.appendChild(cols[i]);
  }
  // Measured at the columns' width, then each card in order to the shortest column.
  setCols.cards.forEach(function (card) { cols[0].appendChild(card); });
  var heights = setCols.cards.map(function (card) { return card.offsetHeight; });
  var filled = cols.map(function () { return 0; });
  setCols.cards.forEach(function (card, i) {
    var shortest = filled.indexOf(Math.min.apply(null, filled));
    cols[shortest].appendChild(card);
    filled[shortest] += heights[i];
  });
}
window.addEventListener('resize', function () { dealSetCards(false); });

screens.ajustes = {
  enter: function () {
    dealSetCards(false);
    if (setState.updTimer !== null) return;
    askUpdate();
    setState.updTimer = everyShown(function () { askUpdate(); }, 4000);
  },
  leave: function () {
    if (setState.updTimer === null) return;
    stopEvery(setState.updTimer);
    setState.updTimer = null;
  },
  onPairing: function (v) {
    setState.pairAsked = !!(v && v.needed);
    if (setState.pairAsked) {
      $('pair-code').value = '';
      pairMessage(null);
      $('pair-code').focus();
    } else {
      if (setState.pairKey !== 'set.pair.msg.sent') pairMessage(null);
      loadPeers();
    }
  },
  langchange: function () {
    dealSetCards(true);
    paintSwatchNames();
    pairMessage(setState.pairKey);
    if (peersShown) paintPeers(peersShown);
    paintServers();
    paintServerWhy();
    paintCfgNotes();
    if (setState.update) paintUpdate(setState.update);
  }
};
