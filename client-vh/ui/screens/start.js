// Start: first screen, settings, the event stream, and the language in force told to all.
var streamUp = false;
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
