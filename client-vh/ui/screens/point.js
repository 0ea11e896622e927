// Where a client finds this PC: the host answers on its own port, which clients never try by
// themselves, so the Streaming screen (and the home screen until a client is paired) gives the
// addresses with the port and the client's "add PC manually" step. The home screen also says when
// no phone has been named yet, rather than let the built-in address pass for the user's choice.

function hxPointAddresses(d) {
  if (!d || !d.on) return [];
  var list = Array.isArray(d.addresses) && d.addresses.length ? d.addresses : d.address ? [d.address] : [];
  return list.map(function (a) { return String(a); });
}

function hxPaintPoint(d) {
  var addresses = hxPointAddresses(d);
  // The Streaming screen: always, while the host runs.
  var box = $('host-point');
  box.textContent = '';
  box.hidden = !addresses.length;
  if (addresses.length) {
    box.appendChild(hxEl('span', 'hx-point-k', tt('host.point.k')));
    box.appendChild(hxEl('span', 'hx-point-step', tt('host.point.step')));
    var line = hxEl('span', 'hx-point-addr');
    addresses.forEach(function (a) { line.appendChild(hxEl('span', 'hx-addr mono', a)); });
    box.appendChild(line);
  }
  // The home screen: until a client is paired.
  var home = $('home-point');
  var unpaired = !!d && typeof d.clients === 'number' && d.clients === 0;
  home.hidden = !unpaired;
  if (!unpaired) return;
  var where = $('home-point-addr');
  where.textContent = '';
  if (addresses.length) {
    addresses.forEach(function (a) { where.appendChild(hxEl('span', 'hx-addr mono', a)); });
    $('home-point-off').hidden = true;
  } else {
    $('home-point-off').hidden = false;
  }
}

// The built-in phone address is tried until the user names a phone; the home screen says so.
function homePhoneNote(c) {
  var note = $('home-phone');
  var builtIn = !!(c && c.serverBuiltIn === true);
  note.hidden = !builtIn;
  if (builtIn) $('home-phone-text').textContent = tf('main.phone.builtin.text', { server: String(c.server || '') });
}
$('home-phone-go').addEventListener('click', function () { go('ajustes'); $('cfg-server').focus(); });
window.addEventListener('langchange', function () {
  if (typeof config === 'object' && config) homePhoneNote(config);
  if (hx.last) hxPaintPoint(hx.last);
});
