// Settings screen: the settings record and the pairing events (the screen itself comes later).
var config = {};
function loadConfig() {
  return T.call('config').then(function (c) {
    config = c || {};
    return config;
  }, function () { return config; });
}
window.qvCfg = loadConfig;
screens.ajustes = { onPairing: function () {} };
