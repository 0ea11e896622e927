// The page's one road to the program: data calls over HTTP and live events over an event stream,
// both to the local interface server; or, inside an embedding host, its native object.
(function () {
  'use strict';
  var base = 'http://127.0.0.1:__UIPORT__';
  var routes = {
    haptics: '/haptics', vibrate: '/vibrate', rumble: '/rumble', note: '/note', select: '/select',
    uistate: '/uistate', config: '/config', cfg: '/config/set', diag: '/__diag', update: '/__update',
    pair: '/__pair', peers: '/__peers', forgetPeer: '/__peers/forget', host: '/__host',
    hostPin: '/__host/pin', hostClients: '/__host/clients', hostForget: '/__host/forget',
    hostPinRefuse: '/__host/pin/refuse', hostPinRefuseOthers: '/__host/pin/refuse-others',
    hostForgetKeep: '/__host/forget-keep', hostKeepBoth: '/__host/keep-both',
    hostCancel: '/__host/cancel', hostAudioDevices: '/__host/audio-devices', hostDisplays: '/__host/displays',
    hostApps: '/__host/apps', hostAppSave: '/__host/apps/save', hostAppRemove: '/__host/apps/remove',
    hostPending: '/__host/pending', hostDecide: '/__host/decide', hostTrust: '/__host/trust',
    hostTone: '/__host/tone', hostSpeakers: '/__host/speakers', hostStage: '/__host/stage',
    hostTags: '/__host/tags', foreground: '/__activate'
  };
  var events = ['info', 'meta', 'status', 'pad', 'haptic', 'devices', 'latency', 'action', 'trace', 'pairing', 'host', 'pending'];

  function handlerName(ev) { return 'on' + ev.charAt(0).toUpperCase() + ev.slice(1); }
  function unknown(name) { return Promise.reject(new Error('llamada desconocida: ' + name)); }

  // This start's token travels with every request as a bare query piece.
  function token() {
    var meta = document.querySelector('meta[name="larkspool-token"]');
    return meta ? meta.getAttribute('content') || '' : '';
  }
  function withToken(path) {
    var tk = token();
    if (!tk) return path;
    return path + (path.indexOf('?') < 0 ? '?' : '&') + tk;
  }

  function query(params) {
    var parts = [];
    if (params) {
      Object.keys(params).forEach(function (k) {
        parts.push(k + '=' + encodeURIComponent(String(params[k])));
      });
    }
    return parts.join('&');
  }

  var http = {
    name: 'http',
    connect: function (h) {
      h = h || {};
      var open = function () {
        var source = new EventSource(base + withToken('/stream'));
        source.onopen = function () { if (h.onOpen) h.onOpen(); };
        events.forEach(function (ev) {
          source.addEventListener(ev, function (e) {
            var value;
            try {
              value = JSON.parse(e.data);
            } catch (err) {
              return;
            }
            var fn = h[handlerName(ev)];
            if (fn) fn(value);
          });
        });
        source.onerror = function () {
          source.close();
          if (h.onClose) h.onClose();
          setTimeout(open, 2000);
        };
      };
      open();
    },
    call: function (name, params) {
      if (!Object.prototype.hasOwnProperty.call(routes, name)) return unknown(name);
      var q = query(params);
      return fetch(base + withToken(routes[name] + (q ? '?' + q : ''))).then(function (r) {
        return name === 'diag' ? r.text() : r.json();
      });
    },
    beacon: function (path) {
      var img = new Image();
      img.onerror = function () {};
      img.src = base + withToken(path) + '&' + Date.now();
    },
    url: function (path) { return base + withToken(path); }
  };

  var host = window.qvHost;
  var embedded = host && typeof host.call === 'function' ? {
    name: 'android',
    connect: function (h) {
      h = h || {};
      window.addEventListener('message', function (e) {
        var port = e.ports && e.ports[0];
        if (!port) return;
        port.onmessage = function (m) {
          var msg = m.data;
          if (typeof msg === 'string') {
            try {
              msg = JSON.parse(msg);
            } catch (err) {
              return;
            }
          }
          if (!msg || typeof msg.ev !== 'string') return;
          var fn = h[handlerName(msg.ev)];
          if (fn) fn(msg.data);
        };
        if (h.onOpen) h.onOpen();
      });
    },
    call: function (name, params) {
      if (!Object.prototype.hasOwnProperty.call(routes, name)) return unknown(name);
      try {
        var text = host.call(JSON.stringify({ name: name, params: params || {} }));
        var value;
        try {
          value = JSON.parse(text);
        } catch (err) {
          if (name === 'diag') return Promise.resolve(text);
          return Promise.resolve({ ok: false, error: 'respuesta no válida' });
        }
        if (name === 'diag') return Promise.resolve(value && typeof value.text === 'string' ? value.text : text);
        return Promise.resolve(value);
      } catch (err) {
        return Promise.reject(err);
      }
    },
    beacon: function () {},
    url: function () { return ''; }
  } : null;

  Object.defineProperty(document, 'qvTransport', {
    value: embedded || http, configurable: true, writable: false, enumerable: false
  });
})();
