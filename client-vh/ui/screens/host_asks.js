// Streaming-host screen, what only the person decides about paired devices: a client that asked to
// be forgotten without its certificate (anyone may send that ask, so nothing goes until the person
// says so), and a newcomer that says it is a paired device by that device's key.

// A text with the client's own words in it: each placed as isolated text, so a name cannot turn the
// words around it.
function hxAskWords(el, key, values) {
  String(tt(key)).split(/(\{[A-Za-z]+\})/).forEach(function (part) {
    var name = /^\{([A-Za-z]+)\}$/.exec(part);
    if (name && Object.prototype.hasOwnProperty.call(values, name[1])) el.appendChild(hxEl('bdi', name[1], values[name[1]]));
    else if (part) el.appendChild(document.createTextNode(part));
  });
  return el;
}

// The asks to be forgotten, as the host status lists them: each with Forget and Keep.
function hxPaintForget(list) {
  var asks = Array.isArray(list) ? list : [];
  var card = $('host-forget');
  var box = $('host-forget-list');
  box.textContent = '';
  card.hidden = asks.length === 0;
  asks.forEach(function (a) {
    var id = String(a.id || '');
    var item = hxEl('div', 'hx-call-item hx-forget-item');
    item.setAttribute('data-id', id);
    var words = hxEl('div', 'hx-call-l');
    words.appendChild(hxAskWords(hxEl('p', 'who'), 'host.forget.ask',
      { name: String(a.name || id || '?'), from: String(a.from || '?') }));
    words.appendChild(hxEl('p', 'when', tf('host.call.when', { time: hxPinTime(a.since) })));
    item.appendChild(words);
    var btns = hxEl('div', 'hx-call-btns');
    var forget = hxEl('button', 'btn btn-danger forget', tt('host.forget.yes'));
    var keep = hxEl('button', 'btn keep', tt('host.forget.keep'));
    forget.type = keep.type = 'button';
    var answer = function (route) {
      item.remove();
      if (!box.children.length) card.hidden = true;
      T.call(route, { id: id }).catch(function () {}).then(hxLoadClients);
    };
    forget.addEventListener('click', function () { answer('hostForget'); });
    keep.addEventListener('click', function () { answer('hostForgetKeep'); });
    btns.appendChild(forget);
    btns.appendChild(keep);
    item.appendChild(btns);
    box.appendChild(item);
  });
}

// Under a paired client that says it is another by that one's device key: it started untrusted,
// and the other goes only when the person says so here.
function hxClaimLine(c) {
  var old = c.replaces;
  var line = hxEl('div', 'hx-claim');
  line.setAttribute('data-id', String(c.id));
  line.appendChild(hxAskWords(hxEl('p', 'hx-rs'), 'host.dev.claims', { name: String(old.name || old.id || '?') }));
  var forget = hxEl('button', 'btn btn-danger forget-old');
  hxAskWords(forget, 'host.dev.claims.forget', { name: String(old.name || old.id || '?') });
  var keep = hxEl('button', 'btn keep-both', tt('host.dev.claims.keep'));
  forget.type = keep.type = 'button';
  forget.addEventListener('click', function () {
    T.call('hostForget', { id: String(old.id) }).then(hxLoadClients, hxLoadClients);
  });
  keep.addEventListener('click', function () {
    T.call('hostKeepBoth', { id: String(c.id) }).then(hxLoadClients, hxLoadClients);
  });
  line.appendChild(forget);
  line.appendChild(keep);
  return line;
}
