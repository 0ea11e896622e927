// Streaming-host screen, the devices: the paired ones, the admission of a device that knocks, PIN
// pairing of compatible clients, and the set-up sheet with the host's name and applications.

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
    // Forgetting asks first, naming the client: it would have to pair again.
    forget.addEventListener('click', function () { hxAskForget(row, c); });
    hxHelp(forget, 'host.clients.forget', 'host.clients.forget.hint');
    row.appendChild(trust);
    row.appendChild(forget);
    box.appendChild(row);
  });
  hxPaintSummaries();
}
function hxAskForget(row, c) {
  hxHideBalloon();
  var name = String(c.name || c.id || '');
  row.textContent = '';
  row.classList.add('hx-asking');
  row.appendChild(hxEl('span', 'hx-confirm', tf('host.clients.forget.ask', { name: name })));
  var yes = hxEl('button', 'btn btn-danger hx-forget-yes', tt('host.clients.forget.yes'));
  yes.type = 'button';
  yes.addEventListener('click', function () {
    T.call('hostForget', { id: String(c.id) }).then(hxLoadClients, hxLoadClients);
  });
  var no = hxEl('button', 'btn hx-forget-no', tt('host.clients.forget.no'));
  no.type = 'button';
  no.addEventListener('click', function () { hxPaintClients(hx.clients || []); });
  row.appendChild(no);
  row.appendChild(yes);
  no.focus();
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
// A click beside the sheet closes it as Done does: what was typed is saved or its refusal said.
$('hx-setup').addEventListener('click', function (e) { if (e.target === $('hx-setup')) hxSetupDone(); });

// The name: saved by its button, by Enter, and by Done; a refusal is said with its reason.
function hxNameTyped() { return $('hx-name').value.trim() !== String(hx.cfg.hostName || '').trim(); }
function hxSaveName() {
  var typed = $('hx-name').value.trim();
  return T.call('cfg', { key: 'host_name', value: typed }).then(function (r) {
    if (r && r.ok === false) {
      hxSetupMessage('host.setup.msg.name', { text: String(r.error || '') });
      return false;
    }
    hxSetupMessage(null);
    return loadConfig().then(function () { return true; });
  }, function () { hxSetupMessage('host.setup.msg.name', { key: 'host.pair.msg.error' }); return false; });
}
$('hx-name-go').addEventListener('click', hxSaveName);
$('hx-name').addEventListener('keydown', function (e) { if (e.key === 'Enter') { e.preventDefault(); hxSaveName(); } });

// The sheet's message; `why` is the reason as a key of its own (painted in the language of the
// moment) or as the program's text.
var hxSetupMsg = null;
function hxSetupMessage(key, why) {
  hxSetupMsg = key ? { key: key, why: why || null } : null;
  var reason = !why ? '' : why.key ? tf(why.key, why.values || {}) : String(why.text || '');
  $('hx-setup-msg').textContent = key ? tf(key, { why: reason }) : '';
}

// Done keeps nothing typed from being lost: it saves the name and the application being typed,
// and closes only when both were taken; otherwise it says what was refused and why.
function hxSetupDone() {
  var steps = [];
  if (hxNameTyped()) steps.push(hxSaveName);
  if (hxAppTyped()) steps.push(function () {
    return hxAppSubmit().then(function (r) {
      if (r.ok) return true;
      hxSetupMessage('host.setup.msg.app', { key: r.error, values: { path: String(r.detail || '?') } });
      return false;
    });
  });
  if (!steps.length) { hxCloseSetup(); return Promise.resolve(true); }
  hxSetupMessage('host.setup.msg.saving');
  var all = true;
  return steps.reduce(function (p, step) {
    return p.then(function () { return step().then(function (ok) { all = all && ok; }); });
  }, Promise.resolve()).then(function () {
    if (all) { hxSetupMessage(null); hxCloseSetup(); }
    return all;
  });
}
$('hx-setup-done').addEventListener('click', hxSetupDone);

function hxPaintApps(list) {
  hx.apps = list;
  hx.appsN = list.length;
  var box = $('hx-apps');
  box.textContent = '';
  list.forEach(function (a) {
    var row = hxEl('div', 'hx-app' + (hx.editId && Number(a.id) === hx.editId ? ' editing' : ''));
    row.appendChild(hxEl('span', 'hx-mark', a.desktop ? '▭' : '▶'));
    var l = hxEl('span', 'hx-rl');
    l.appendChild(hxEl('span', 'hx-aname', String(a.title || '')));
    if (!a.desktop) {
      var what = String(a.target || '') + (a.args ? ' ' + String(a.args) : '');
      l.appendChild(hxEl('span', 'hx-rs mono', what));
      if (a.workingDir) l.appendChild(hxEl('span', 'hx-rs mono', String(a.workingDir)));
    }
    row.appendChild(l);
    if (!a.desktop) {
      var edit = hxEl('button', 'wbtn hx-edit', '✎');
      edit.type = 'button';
      edit.title = tt('host.apps.edit');
      edit.setAttribute('aria-label', tt('host.apps.edit') + ' ' + String(a.title || ''));
      edit.addEventListener('click', function () { hxEditApp(a); });
      row.appendChild(edit);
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
var hxAppMsgKey = null, hxAppMsgValues = null;
function hxAppMessage(key, values) {
  hxAppMsgKey = key;
  hxAppMsgValues = values || null;
  $('hx-app-msg').textContent = key ? tf(key, values || {}) : '';
}

// The editor: a new application, or a listed one loaded into the same fields to change.
var hxAppFields = ['hx-app-title', 'hx-app-target', 'hx-app-args', 'hx-app-dir', 'hx-app-image'];
function hxAppTyped() {
  return hxAppFields.some(function (id) { return $(id).value.trim() !== ''; }) && !hxAppUnchanged();
}
function hxAppUnchanged() {
  if (!hx.editId || !hx.editing) return false;
  var a = hx.editing;
  return $('hx-app-title').value.trim() === String(a.title || '') && $('hx-app-target').value.trim() === String(a.target || '') &&
    $('hx-app-args').value.trim() === String(a.args || '') && $('hx-app-dir').value.trim() === String(a.workingDir || '') &&
    $('hx-app-image').value.trim() === String(a.image || '') && $('hx-app-close').checked === !!a.closeWithSession;
}
function hxClearAppForm() {
  hxAppFields.forEach(function (id) { $(id).value = ''; });
  $('hx-app-close').checked = false;
  hx.editId = 0;
  hx.editing = null;
  $('hx-app-add').textContent = tt('host.apps.f.add');
  $('hx-app-add').setAttribute('data-i18n', 'host.apps.f.add');
  $('hx-app-cancel').hidden = true;
}
function hxEditApp(a) {
  hx.editId = Number(a.id) || 0;
  hx.editing = a;
  $('hx-app-title').value = String(a.title || '');
  $('hx-app-target').value = String(a.target || '');
  $('hx-app-args').value = String(a.args || '');
  $('hx-app-dir').value = String(a.workingDir || '');
  $('hx-app-image').value = String(a.image || '');
  $('hx-app-close').checked = !!a.closeWithSession;
  $('hx-app-add').textContent = tt('host.apps.f.save');
  $('hx-app-add').setAttribute('data-i18n', 'host.apps.f.save');
  $('hx-app-cancel').hidden = false;
  hxAppMessage(null);
  if (hx.apps) hxPaintApps(hx.apps);
  $('hx-app-title').focus();
}
$('hx-app-cancel').addEventListener('click', function () {
  hxClearAppForm();
  hxAppMessage(null);
  if (hx.apps) hxPaintApps(hx.apps);
});
// Saves what the editor holds; resolves with the route's answer ({ok:false,error} when refused).
function hxAppSubmit() {
  var title = $('hx-app-title').value.trim();
  if (!title) {
    hxAppMessage('host.apps.error.badTitle');
    return Promise.resolve({ ok: false, error: 'host.apps.error.badTitle' });
  }
  hxAppMessage('host.pair.msg.sending');
  return T.call('hostAppSave', {
    title: title, target: $('hx-app-target').value.trim(), image: $('hx-app-image').value.trim(),
    close: $('hx-app-close').checked ? '1' : '0', args: $('hx-app-args').value.trim(), dir: $('hx-app-dir').value.trim(),
    id: String(hx.editId || 0)
  }).then(function (r) {
    if (r && r.ok) {
      hxAppMessage(null);
      hxClearAppForm();
      hxLoadApps();
      return r;
    }
    var answer = r && typeof r === 'object' ? r : { ok: false, error: 'host.apps.error.spawn' };
    var key = typeof answer.error === 'string' && answer.error.indexOf('host.apps.error.') === 0 ? answer.error : 'host.apps.error.spawn';
    hxAppMessage(key, { path: String(answer.detail || '?') });
    return { ok: false, error: key, detail: answer.detail };
  }, function () {
    hxAppMessage('host.apps.error.spawn');
    return { ok: false, error: 'host.apps.error.spawn' };
  });
}
$('hx-app-add').addEventListener('click', function () { hxAppSubmit(); });
// Enter in any of the editor's fields saves it, as its button does.
hxAppFields.forEach(function (id) {
  $(id).addEventListener('keydown', function (e) {
    if (e.key === 'Enter') { e.preventDefault(); hxAppSubmit(); }
  });
});
