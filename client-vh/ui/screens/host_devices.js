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
    // When it paired tells apart two installs of one client, which carry the same name.
    if (Number(c.paired) > 0) {
      facts.push(tf('host.dev.paired', { when: new Date(Number(c.paired) * 1000).toLocaleString(lang() === 'es' ? 'es-ES' : 'en-GB',
        { day: 'numeric', month: 'short', year: 'numeric', hour: '2-digit', minute: '2-digit', hour12: false }) }));
    }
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
    if (c.replaces && c.replaces.id) box.appendChild(hxClaimLine(c));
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

// Devices knocking: the card lists each with its name, the paired device it claims to be, its
// address, its time and its code, each answered on its own row by its attempt number; the window
// comes forward and the card flashes once per new device.
// The devices waiting to be let in arrive with each change as a "pending" event; the page asks for
// them only when its event stream opens (what waited before) and when the host screen is refreshed.
// An answer to the ask that an event overtook is older than the event and is dropped.
function hxPending() {
  var seen = hx.pendingEvents;
  return T.call('hostPending').then(function (r) {
    if (hx.pendingEvents === seen) hxPaintPending(r);
  }, function () {});
}
// Attempts already flashed for, and those answered here whose leaving the host has not told yet.
var hxCalls = { seen: {}, answered: {}, last: null };
function hxCallItem(r) {
  var attempt = Number(r.attempt) || 0;
  var item = hxEl('div', 'hx-call-item');
  item.setAttribute('data-attempt', String(attempt));
  var words = hxEl('div', 'hx-call-l');
  // The device's own words are placed as text, its name in bold. A device that sent a paired
  // device's key says it is that device: said so, as a claim.
  var who = hxEl('p', 'who');
  String(tt(r.claims ? 'host.call.claims' : 'host.call.who')).split(/(\{device\}|\{from\}|\{claims\})/).forEach(function (part) {
    if (part === '{device}') who.appendChild(hxEl('b', '', r.name ? String(r.name) : '?'));
    else if (part === '{claims}') who.appendChild(hxEl('b', '', String(r.claims)));
    else if (part === '{from}') who.appendChild(document.createTextNode(r.from ? String(r.from) : '?'));
    else if (part) who.appendChild(document.createTextNode(part));
  });
  words.appendChild(who);
  words.appendChild(hxEl('p', 'when', tf('host.call.when', { time: hxPinTime(r.since) })));
  item.appendChild(words);
  item.appendChild(hxEl('div', 'hx-code mono', r.code ? String(r.code) : '——————'));
  var btns = hxEl('div', 'hx-call-btns');
  var yes = hxEl('button', 'btn btn-accent yes', tt('host.call.accept'));
  var no = hxEl('button', 'btn no', tt('host.call.reject'));
  yes.type = no.type = 'button';
  yes.addEventListener('click', function () { hxDecide(attempt, true); });
  no.addEventListener('click', function () { hxDecide(attempt, false); });
  btns.appendChild(yes);
  btns.appendChild(no);
  item.appendChild(btns);
  return item;
}
function hxPaintPending(r) {
  hxCalls.last = r;
  var card = $('host-call');
  var list = r && r.waiting && Array.isArray(r.requests) ? r.requests : [];
  var numbers = list.map(function (p) { return Number(p.attempt) || 0; });
  Object.keys(hxCalls.answered).forEach(function (n) { if (numbers.indexOf(Number(n)) < 0) delete hxCalls.answered[n]; });
  list = list.filter(function (p) { return !hxCalls.answered[Number(p.attempt) || 0]; });
  hx.pendingId = list.length ? numbers[0] : null;
  var box = $('host-call-list');
  box.textContent = '';
  if (!list.length) {
    card.hidden = true;
    card.classList.remove('flash');
    return;
  }
  card.hidden = false;
  var pc = hx.last && hx.last.hostname ? String(hx.last.hostname) : tt('host.title');
  $('host-call-rot').textContent = tf('host.call.rot', { pc: pc });
  list.forEach(function (p) { box.appendChild(hxCallItem(p)); });
  var fresh = list.some(function (p) { return !hxCalls.seen[Number(p.attempt) || 0]; });
  list.forEach(function (p) { hxCalls.seen[Number(p.attempt) || 0] = true; });
  if (fresh) {
    if (shell.page !== 'host') go('host');
    T.call('foreground').catch(function () {});
    card.classList.remove('flash');
    void card.offsetWidth;
    card.classList.add('flash');
    if (card.scrollIntoView) card.scrollIntoView({ block: 'nearest' });
  }
}
function hxRepaintPending() { if (hxCalls.last) hxPaintPending(hxCalls.last); }
// The answer goes to that attempt alone; its row leaves at once, the others stay.
function hxDecide(attempt, accept) {
  if (!attempt) return;
  hxCalls.answered[attempt] = true;
  var item = $('host-call-list').querySelector('[data-attempt="' + attempt + '"]');
  if (item) item.remove();
  if (!$('host-call-list').children.length) {
    $('host-call').hidden = true;
    $('host-call').classList.remove('flash');
  }
  T.call('hostDecide', { attempt: String(attempt), accept: accept ? '1' : '0' }).catch(function () {}).then(function () {
    hxLoadClients();
  });
}

// PIN pairing of compatible clients. Every attempt that waits for its PIN is listed with its name,
// address and time, in a box on the Streaming screen and one on Home; the PIN typed goes to the
// attempt the person picked, by its number, and to no other. With one attempt it is picked at
// once; when the picked one leaves, the pick and the digits typed for it go too. How the attempt
// whose PIN was typed ended (paired, or its PIN did not match) stays said under the PIN field.
var pinBox = { list: [], pick: 0, msg: {}, endShown: 0, endVisible: false, endTimer: null, gone: {}, painted: false };
var pinBoxes = ['host', 'home'];

function hxPinEls(prefix) {
  return { box: $(prefix + '-pin-box'), list: $(prefix + '-pin-list'), field: $(prefix + '-pin'),
    go: $(prefix + '-pin-go'), no: $(prefix + '-pin-no'), msg: $(prefix + '-pin-msg'),
    many: $(prefix + '-pin-many'), others: $(prefix + '-pin-others') };
}
// The same message in both boxes; `values` fills its {names}, `bad` paints it as a failure.
function hxPinMessage(key, values, bad) {
  pinBox.msg = { key: key, values: values || null, bad: !!bad };
  pinBoxes.forEach(function (prefix) {
    var el = hxPinEls(prefix).msg;
    el.textContent = values ? tf(key, values) : tt(key);
    el.setAttribute('data-i18n', key);
    el.classList.toggle('bad', !!bad);
  });
}
function hxPinRepaintMessage() {
  if (pinBox.msg.key) hxPinMessage(pinBox.msg.key, pinBox.msg.values, pinBox.msg.bad);
}
function hxPinTime(since) {
  if (!since) return '?';
  return new Date(Number(since) * 1000).toLocaleTimeString(lang() === 'es' ? 'es-ES' : 'en-US', { hour12: false });
}
function hxPinDigits(text) { return String(text).replace(/\D/g, '').slice(0, 4); }
function hxPinClear() { pinBoxes.forEach(function (prefix) { hxPinEls(prefix).field.value = ''; }); }

// One row per attempt: its name with its address beside it, when it asked, and the paired device
// it claims to be. The name is the client's own text: isolated and clipped in a column of its own,
// it can neither reach the address nor turn it round nor pass for one.
function hxPinItem(prefix, p) {
  var attempt = Number(p.attempt) || 0;
  var item = hxEl('label', 'hx-pin-item' + (attempt === pinBox.pick ? ' on' : ''));
  item.setAttribute('data-attempt', String(attempt));
  var radio = hxEl('input');
  radio.type = 'radio';
  radio.name = prefix + '-pin-pick';
  radio.value = String(attempt);
  radio.checked = attempt === pinBox.pick;
  radio.addEventListener('change', function () { hxPinPick(attempt); });
  item.appendChild(radio);
  var words = hxEl('div', 'hx-pin-words');
  var line = hxEl('div', 'hx-pin-line');
  var who = hxEl('p', 'who');
  String(tt('host.pair.who')).split(/(\{device\})/).forEach(function (part) {
    if (part === '{device}') who.appendChild(hxEl('bdi', 'name', String(p.device || p.id || '?')));
    else if (part) who.appendChild(document.createTextNode(part));
  });
  line.appendChild(who);
  line.appendChild(hxEl('span', 'addr mono', String(p.from || '?')));
  words.appendChild(line);
  words.appendChild(hxEl('p', 'from', tf('host.pair.from', { from: String(p.from || '?'), time: hxPinTime(p.since) })));
  if (p.claims) words.appendChild(hxEl('p', 'claims', tf('host.pair.claims', { claims: String(p.claims) })));
  item.appendChild(words);
  return item;
}
function hxPinPick(attempt) {
  if (attempt === pinBox.pick) return;
  if (pinBox.pick) hxPinClear();
  pinBox.pick = attempt;
  hxPinRender();
  var field = hxPinEls(shell.page === 'inicio' ? 'home' : 'host').field;
  if (field.focus) field.focus();
}
// The PIN box shrinks or leaves only while the pointer is off the screens that show it: every
// row below it would move up under the pointer, and a click aimed at one switch land on another.
function hxWhenPointerAway(fn) {
  var boxes = pinBoxes.map(function (prefix) { return hxPinEls(prefix).box.closest('.screen'); });
  var over = boxes.filter(function (el) { return el && el.matches(':hover'); });
  if (!over.length) { fn(); return; }
  over[0].addEventListener('pointerleave', function () { hxWhenPointerAway(fn); }, { once: true });
}
function hxPinRender() {
  var showEnd = pinBox.endVisible;
  pinBoxes.forEach(function (prefix) {
    var els = hxPinEls(prefix);
    els.box.hidden = pinBox.list.length === 0 && !showEnd;
    els.list.textContent = '';
    pinBox.list.forEach(function (p) { els.list.appendChild(hxPinItem(prefix, p)); });
    // The attempt that just ended stays a moment, struck through, so its leaving is seen.
    Object.keys(pinBox.gone).forEach(function (n) {
      var item = hxPinItem(prefix, pinBox.gone[n]);
      item.classList.add('gone');
      item.querySelector('input').disabled = true;
      els.list.appendChild(item);
    });
    var none = pinBox.list.length === 0;
    els.field.disabled = none;
    els.go.disabled = none;
    els.no.disabled = none || !pinBox.pick;
    // A crowd: how many wait, a list that scrolls, and one button for all but the picked one.
    var many = pinBox.list.length > 3;
    els.many.hidden = !many;
    if (many) els.many.textContent = tf('host.pair.many', { n: pinBox.list.length });
    els.list.classList.toggle('many', many);
    els.others.hidden = pinBox.list.length < 2;
    els.others.disabled = !pinBox.pick;
  });
}
function hxPaintPin(list) {
  var attempts = Array.isArray(list) ? list : (list ? [list] : []);
  var before = pinBox.list;
  pinBox.list = attempts;
  var numbers = attempts.map(function (p) { return Number(p.attempt) || 0; });
  // Attempts that left: each shown struck through for a few seconds.
  before.forEach(function (p) {
    var n = Number(p.attempt) || 0;
    if (numbers.indexOf(n) >= 0 || pinBox.gone[n]) return;
    pinBox.gone[n] = p;
    setTimeout(function () { hxWhenPointerAway(function () { delete pinBox.gone[n]; hxPinRender(); }); }, 4000);
  });
  if (pinBox.pick && numbers.indexOf(pinBox.pick) < 0) {
    // The picked attempt ended: its digits go, and nothing is sent to another one unseen.
    var typed = pinBoxes.some(function (prefix) { return hxPinEls(prefix).field.value; });
    pinBox.pick = 0;
    hxPinClear();
    if (typed && attempts.length) hxPinMessage('host.pair.msg.changed');
  }
  if (!pinBox.pick && attempts.length === 1) pinBox.pick = numbers[0];
  var end = hx.last && hx.last.pairing_end;
  // An end the first status already held came before this page was opened: old news.
  if (!pinBox.painted && end) pinBox.endShown = Number(end.attempt) || 0;
  pinBox.painted = true;
  if (end && Number(end.attempt) && Number(end.attempt) !== pinBox.endShown) {
    pinBox.endShown = Number(end.attempt);
    // Said for a minute even when no other attempt waits, so the person sees how it went.
    pinBox.endVisible = true;
    if (pinBox.endTimer !== null) clearTimeout(pinBox.endTimer);
    var ended = pinBox.endShown;
    pinBox.endTimer = setTimeout(function () {
      pinBox.endTimer = null;
      // A later end, said meanwhile, keeps the box for its own minute.
      hxWhenPointerAway(function () { if (pinBox.endShown === ended) { pinBox.endVisible = false; hxPinRender(); } });
    }, 60000);
    if (end.paired) hxPinMessage('host.pair.msg.paired', { device: String(end.device || '?') });
    else hxPinMessage('host.pair.msg.wrong', { device: String(end.device || '?') }, true);
  } else if (attempts.length && !before.length && !pinBox.endVisible) {
    hxPinMessage('host.pair.hint');
  }
  hxPinRender();
  var field = hxPinEls(shell.page === 'inicio' ? 'home' : 'host').field;
  if (attempts.length && numbers.length > before.length && document.activeElement !== field &&
      !(document.activeElement && document.activeElement.tagName === 'INPUT')) {
    if (field.focus) field.focus();
  }
}
function hxSendPin(prefix) {
  var code = hxPinDigits(hxPinEls(prefix).field.value);
  if (!pinBox.pick) { hxPinMessage('host.pair.msg.pick'); return; }
  if (code.length !== 4) { hxPinMessage('host.pair.msg.len'); return; }
  hxPinMessage('host.pair.msg.sending');
  var sending = pinBox.msg;
  // How the attempt ended may be told before this reply lands: it is not written over.
  var answer = function (key) { if (pinBox.msg === sending) hxPinMessage(key); };
  T.call('hostPin', { code: code, attempt: pinBox.pick }).then(function (r) {
    if (r && r.ok) hxPinClear();
    answer(r && r.ok ? 'host.pair.msg.sent' : 'host.pair.msg.invalid');
  }, function () { answer('host.pair.msg.error'); });
}
// A client the person does not know: its request ends and its certificate is refused from now on.
function hxRefusePin() {
  if (!pinBox.pick) { hxPinMessage('host.pair.msg.pick'); return; }
  T.call('hostPinRefuse', { attempt: pinBox.pick }).then(function (r) {
    hxPinMessage(r && r.ok ? 'host.pair.msg.refused' : 'host.pair.msg.invalid');
  }, function () { hxPinMessage('host.pair.msg.error'); });
}
// Every other attempt waiting for its PIN is refused at once; the picked one keeps waiting.
function hxRefuseOthers() {
  if (!pinBox.pick) { hxPinMessage('host.pair.msg.pick'); return; }
  T.call('hostPinRefuseOthers', { attempt: pinBox.pick }).then(function (r) {
    hxPinMessage('host.pair.msg.refusedOthers', { n: r && r.refused ? Number(r.refused) : 0 });
  }, function () { hxPinMessage('host.pair.msg.error'); });
}
pinBoxes.forEach(function (prefix) {
  var els = hxPinEls(prefix);
  els.go.addEventListener('click', function () { hxSendPin(prefix); });
  els.no.addEventListener('click', hxRefusePin);
  els.others.addEventListener('click', hxRefuseOthers);
  // Digits only, as they are typed or pasted.
  els.field.addEventListener('input', function () {
    var clean = hxPinDigits(els.field.value);
    if (els.field.value !== clean) els.field.value = clean;
  });
  els.field.addEventListener('keydown', function (e) { if (e.key === 'Enter') hxSendPin(prefix); });
});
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
      // The save's reason in the page's language when its key is known; else as the program said it.
      hxSetupMessage('host.setup.msg.name', hasText(r.key) ? { key: r.key, values: r.values || {} } : { text: String(r.error || '') });
      return false;
    }
    hxFieldError('hx-name', '');
    // An application refused in the same Done keeps its message.
    if (!hxSetupMsg || hxSetupMsg.key !== 'host.setup.msg.app') hxSetupMessage(null);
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
  if (key === 'host.setup.msg.name') hxFieldError('hx-name', reason);
}

// Done keeps nothing typed from being lost: it saves the name and the application being typed,
// and closes only when both were taken; otherwise it says what was refused and why.
// The application goes first: a new name starts the host again, and while it starts there is no
// host to take the list.
function hxSetupDone() {
  var steps = [];
  if (hxAppTyped()) steps.push(function () {
    return hxAppSubmit().then(function (r) {
      if (r.ok) return true;
      hxSetupMessage('host.setup.msg.app', { key: r.error, values: { path: String(r.detail || '?') } });
      return false;
    });
  });
  if (hxNameTyped()) steps.push(hxSaveName);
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
// The field each refusal is about: its reason is said beside that field, which is marked. A reason
// of no one field (the host off, a write that failed) goes under the editor.
var hxErrorField = {
  'host.apps.error.badTitle': 'hx-app-title', 'host.apps.error.duplicateTitle': 'hx-app-title',
  'host.apps.error.relative': 'hx-app-target', 'host.apps.error.missing': 'hx-app-target',
  'host.apps.error.notOnPath': 'hx-app-target', 'host.apps.error.notExecutable': 'hx-app-target',
  'host.apps.error.othersWrite': 'hx-app-target', 'host.apps.error.othersWriteFolder': 'hx-app-target',
  'host.apps.error.interpreter': 'hx-app-target',
  'host.apps.error.badArgs': 'hx-app-args', 'host.apps.error.badDir': 'hx-app-dir', 'host.apps.error.badImage': 'hx-app-image'
};
function hxFieldError(id, text) {
  $(id + '-err').textContent = text || '';
  if (text) $(id).setAttribute('aria-invalid', 'true');
  else $(id).removeAttribute('aria-invalid');
}
var hxAppMsgKey = null, hxAppMsgValues = null;
function hxAppMessage(key, values) {
  hxAppMsgKey = key;
  hxAppMsgValues = values || null;
  var field = key ? hxErrorField[key] : null;
  hxAppFields.forEach(function (id) { hxFieldError(id, id === field ? tf(key, values || {}) : ''); });
  $('hx-app-msg').textContent = key && !field ? tf(key, values || {}) : '';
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
    // No host to take the list: it is off, or starting again after a change of its settings.
    if (answer.error === 'host.error.bind') answer = { ok: false, error: 'host.apps.error.hostOff' };
    var key = typeof answer.error === 'string' && answer.error.indexOf('host.apps.error.') === 0 ? answer.error : 'host.apps.error.spawn';
    hxAppMessage(key, { path: String(answer.detail || '?') });
    return { ok: false, error: key, detail: answer.detail };
  }, function () {
    hxAppMessage('host.apps.error.spawn');
    return { ok: false, error: 'host.apps.error.spawn' };
  });
}
$('hx-app-add').addEventListener('click', function () { hxAppSubmit(); });
// Typing in a field that was refused takes its mark away.
hxAppFields.forEach(function (id) {
  $(id).addEventListener('input', function () { if (hxAppMsgKey && hxErrorField[hxAppMsgKey] === id) hxAppMessage(null); });
});
// Enter in any of the editor's fields saves it, as its button does.
hxAppFields.forEach(function (id) {
  $(id).addEventListener('keydown', function (e) {
    if (e.key === 'Enter') { e.preventDefault(); hxAppSubmit(); }
  });
});
