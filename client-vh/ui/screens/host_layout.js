// Streaming-host screen, the drawing above the display picker's list: the PC's displays where they
// lie on the desktop and as large as they are (as X places them), the one the client will see
// marked; a click on one sends it, as its line in the list does.
function hxPaintLayout(row) {
  var box = $('hx-dlg-layout');
  box.textContent = '';
  var lit = row.dyn !== 'display' ? [] : (hx.dyn.display || []).filter(function (d) {
    return Number(d.width) > 0 && Number(d.height) > 0;
  });
  box.hidden = !lit.length;
  if (!lit.length) return;
  var place = function (d) {
    var x = Number(d.x) || 0, y = Number(d.y) || 0;
    return { x: x, y: y, r: x + Number(d.width), b: y + Number(d.height) };
  };
  var places = lit.map(place);
  var minX = Math.min.apply(null, places.map(function (p) { return p.x; }));
  var minY = Math.min.apply(null, places.map(function (p) { return p.y; }));
  var w = Math.max.apply(null, places.map(function (p) { return p.r; })) - minX;
  var h = Math.max.apply(null, places.map(function (p) { return p.b; })) - minY;
  // Automatic sends the primary one.
  var chosen = String(hxValue(row) === undefined || hxValue(row) === null ? '' : hxValue(row));
  var sent = chosen;
  if (!sent) {
    var primary = lit.filter(function (d) { return d.primary; })[0] || lit[0];
    sent = String(primary.device);
  }
  // A wide desktop fills the dialog's width; a tall one keeps to a fixed height.
  var desk = hxEl('div', 'hx-desk ' + (w / h > 3 ? 'wide' : 'tall'));
  desk.style.aspectRatio = w + ' / ' + h;
  desk.setAttribute('role', 'group');
  desk.setAttribute('aria-label', tt('host.video.display.layout'));
  var pct = function (v, whole) { return (v / whole * 100).toFixed(3) + '%'; };
  lit.forEach(function (d, i) {
    var p = places[i];
    var m = hxEl('button', 'hx-mon');
    m.type = 'button';
    m.dataset.device = String(d.device);
    m.style.left = 'calc(' + pct(p.x - minX, w) + ' + 2px)';
    m.style.top = 'calc(' + pct(p.y - minY, h) + ' + 2px)';
    m.style.width = 'calc(' + pct(p.r - p.x, w) + ' - 4px)';
    m.style.height = 'calc(' + pct(p.b - p.y, h) + ' - 4px)';
    var name = String(d.name || d.device);
    var size = d.width + '×' + d.height + (d.primary ? ' · ' + tt('host.video.display.primary') : '');
    m.appendChild(hxEl('b', '', name));
    m.appendChild(hxEl('span', '', size));
    m.title = name + '\n' + size;
    m.setAttribute('aria-pressed', String(d.device) === sent ? 'true' : 'false');
    m.addEventListener('click', function () {
      // The list's own line for that display chooses it, closing the dialog.
      var opts = hxOptions(row);
      for (var k = 0; k < opts.length; k++) {
        if (String(opts[k].v) === String(d.device)) { $('hx-dlg-list').children[k].click(); return; }
      }
    });
    desk.appendChild(m);
  });
  box.appendChild(desk);
}
