// Start: first screen, settings, the event stream, and the language in force told to all.
var streamUp = false;
// What this PC lacks for the phone's pad, as the program found it: each problem is one line saying
// what is missing and the one-time fix, in the page's language.
var padSetup = null;
function paintPadSetup() {
  if (padSetup === null) return;
  var keys = { uinput: 'main.pad.uinput', vhci: 'main.pad.vhci', vhciRights: 'main.pad.vhciRights', usbip: 'main.pad.usbip' };
  var known = padSetup.filter(function (p) { return p && keys[p.kind]; });
  // The system's reason by its key, so it reads in the page's language.
  var words = function (p) { return { path: String(p.path || ''), why: String(p.why || ''), whyKey: String(p.whyKey || '') }; };
  var lines = known.map(function (p) { return tf(keys[p.kind], words(p)); });
  bind('pad-setup', lines.length ? lines.join('\n') : tt('main.pad.ready'));
  all('.padsetup').forEach(function (el) { el.classList.toggle('warn', lines.length > 0); });
  // The home screen carries the fix itself: what is missing and the commands, to copy.
  $('pad-help').hidden = !lines.length;
  $('pad-help-lines').textContent = lines.join('\n');
  // Settings → Information: each piece as it is found now.
  var found = {};
  known.forEach(function (p) { found[p.kind === 'vhciRights' ? 'vhci' : p.kind] = p; });
  var rows = [['uinput', 'uinput'], ['vhci', 'vhci-hcd'], ['usbip', 'usbip']].map(function (d) {
    var p = found[d[0]];
    var key = !p ? 'set.info.drv.ready' : 'set.info.drv.' + p.kind;
    var said = p ? words(p) : { why: '' };
    said.name = d[1];
    return tf(key, said);
  });
  var drv = $('drv-state');
  drv.textContent = rows.join('\n');
  drv.classList.toggle('warn', known.length > 0);
  padAttachLimit(known);
}
$('pad-help-copy').addEventListener('click', function () {
  var text = $('pad-help-cmds').textContent;
  var said = function (key) { $('pad-help-copied').textContent = tt(key); };
  // The window's web view may refuse the clipboard API; a selection copy works there.
  var bySelection = function () {
    var range = document.createRange();
    range.selectNodeContents($('pad-help-cmds'));
    var selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    said(document.execCommand && document.execCommand('copy') ? 'main.pad.help.copied' : 'main.pad.help.select');
  };
  if (navigator.clipboard && navigator.clipboard.writeText) {
    navigator.clipboard.writeText(text).then(function () { said('main.pad.help.copied'); }, bySelection);
  } else {
    bySelection();
  }
});
window.addEventListener('langchange', paintPadSetup);
// Loaded again after its web process ended (the window marks the address): said once, until tapped.
if (location.hash === '#vista-recargada') {
  $('reloaded').hidden = false;
  $('reloaded').addEventListener('click', function () { $('reloaded').hidden = true; });
  history.replaceState(null, '', location.pathname + location.search);
}
// Opened in a browser over TCP the page has no token, and the program answers none of its calls:
// it says where it works, and asks nothing, rather than showing a bridge and host that do not answer.
if (!(document.querySelector('meta[name="larkspool-token"]') || {}).content) {
  $('outside').hidden = false;
  $('frame').hidden = true;
  return;
}
go('inicio');
screens.inicio.initial();
screens.inicio.paintEmpty();
screens.inicio.resetDrawing();
screens.inicio.paintChain();
loadConfig();
T.connect({
  onOpen: function () {
    streamUp = true;
    screens.inicio.paintChain();
    screens.host.streamOpen();
  },
  onClose: function () {
    streamUp = false;
    online(false);
    setSrvMeta('main.conn.hostNotResponding');
    setBridge('main.bridge.notResponding');
    screens.inicio.onClose();
  },
  onInfo: function (info) {
    info = info || {};
    bind('srv-addr', info.addr ? String(info.addr) : '—');
    bind('usbip', info.usbipPort ? '127.0.0.1:' + info.usbipPort : '—');
    padSetup = Array.isArray(info.padSetup) ? info.padSetup : [];
    paintPadSetup();
    // A Wayland desktop: the streaming host needs an X session (the notes' text says how to pick one).
    all('[data-xnote]').forEach(function (el) { el.hidden = info.wayland !== true; });
  },
  onMeta: function (v) { screens.inicio.onMeta(v); },
  onStatus: function (v) {
    online(!!(v && v.online));
    screens.inicio.onStatus(v);
  },
  onDevices: function (v) { screens.inicio.onDevices(v); },
  onPad: function (v) { screens.inicio.onPad(v); },
  onHaptic: function (v) { screens.inicio.onHaptic(v); },
  onAction: function (v) { screens.inicio.onAction(v); },
  onLatency: function (v) { screens.diag.onLatency(v); },
  onHost: function (v) { screens.host.onHost(v); },
  onPending: function (v) { screens.host.onPending(v); },
  onPairing: function (v) { screens.ajustes.onPairing(v); }
});
T.call('cfg', { key: 'language', value: lang() }).catch(function () {});
post('lang:' + lang());
