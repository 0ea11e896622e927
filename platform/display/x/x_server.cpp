// The XRandR backend's reads of the X server, its record on the root window, and the passes that
// hold the display layer's one connection to each display.
#include "platform/display/detail/x_server.h"

#include <X11/Xatom.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/display/detail/cvt_timing.h"

namespace larkspool::platform::detail {

namespace {

// One connection per display for the display layer's passes; this mutex keeps threads of one
// process off it together. Never destroyed: the process's last X calls may come after static
// destructors have run.
std::mutex& x_mutex = *new std::mutex;
std::map<std::string, std::unique_ptr<XConnection>>& x_connections =
    *new std::map<std::string, std::unique_ptr<XConnection>>;

// The open connection to that display, or none; a lost one is opened again.
XConnection* connection_for(const std::string& display) {
  // A display not asked for before gets an empty entry here, which the lines below fill. Callers
  // hold x_mutex, as the map has no lock of its own.
  auto& held = x_connections[display];
  if (held && held->lost()) held.reset();
  if (!held) held = XConnection::open(display);
  return held.get();
}

constexpr const char* record_atom_name = "_LARKSPOOL_DISPLAYS";
constexpr std::uint32_t largest_size = 32767;  // X's coordinates are 16-bit

// Xlib keeps the screen's size (millimetres included) as it last heard of it: the changes other
// clients made since reach it as events, read here before the size is used.
void catch_up_screen_size(Display* d) {
  // The order matters: select the event, wait for the server so that what it already sent is
  // queued, then drain the queue. XRRUpdateConfiguration is what changes the numbers DisplayWidth
  // and its siblings return.
  XRRSelectInput(d, DefaultRootWindow(d), RRScreenChangeNotifyMask);
  XSync(d, False);
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    XRRUpdateConfiguration(&event);
  }
}

// Rebuilds the view from nothing. On false it may be partly filled, so it must not be used.
bool read_view(Display* d, XServerView& view) {
  view = {};
  catch_up_screen_size(d);
  Window root = DefaultRootWindow(d);
  int screen = DefaultScreen(d);
  int min_w = 0, min_h = 0, max_w = 0, max_h = 0;
  if (!XRRGetScreenSizeRange(d, root, &min_w, &min_h, &max_w, &max_h)) return false;
  view.min_width = static_cast<std::uint32_t>(std::max(0, min_w));
  view.min_height = static_cast<std::uint32_t>(std::max(0, min_h));
  view.max_width = static_cast<std::uint32_t>(std::max(0, max_w));
  view.max_height = static_cast<std::uint32_t>(std::max(0, max_h));
  view.width = static_cast<std::uint32_t>(std::max(0, DisplayWidth(d, screen)));
  view.height = static_cast<std::uint32_t>(std::max(0, DisplayHeight(d, screen)));
  view.mm_width = static_cast<std::uint32_t>(std::max(0, DisplayWidthMM(d, screen)));
  view.mm_height = static_cast<std::uint32_t>(std::max(0, DisplayHeightMM(d, screen)));
  // Reads the configuration the server already holds without probing the outputs, which can be
  // slow.
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
  if (res == nullptr) return false;
  for (int i = 0; i < res->nmode; ++i) {
    const auto& m = res->modes[i];
    view.modes.push_back({m.id, std::string(m.name, m.nameLength), m.width, m.height, mode_refresh(m)});
  }
  struct Shown {
    RRMode mode;
    std::int32_t x, y;
    std::uint32_t width, height;
  };
  // CRTCs are read before outputs, so that each output can look up the mode and place of the CRTC
  // that drives it.
  std::map<RRCrtc, Shown> shown;
  for (int c = 0; c < res->ncrtc; ++c) {
    XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, res->crtcs[c]);
    if (crtc == nullptr) continue;
    // Only a CRTC with no output at all counts as idle. One that has outputs but no mode is
    // neither idle nor shown.
    if (crtc->noutput == 0)
      view.idle_crtcs.push_back(res->crtcs[c]);
    else if (crtc->mode != None)
      shown[res->crtcs[c]] = {crtc->mode, crtc->x, crtc->y, crtc->width, crtc->height};
    XRRFreeCrtcInfo(crtc);
  }
  for (int o = 0; o < res->noutput; ++o) {
    XRROutputInfo* info = XRRGetOutputInfo(d, res, res->outputs[o]);
    if (info == nullptr) continue;
    XOutputEntry output;
    output.id = res->outputs[o];
    output.name.assign(info->name, static_cast<std::size_t>(info->nameLen));
    output.connected = info->connection == RR_Connected;
    output.crtcs.assign(info->crtcs, info->crtcs + info->ncrtc);
    output.modes.assign(info->modes, info->modes + info->nmode);
    // An output gets a CRTC, place and size only if its CRTC was read above with a mode; otherwise
    // those fields keep their defaults. The refresh comes from the view's mode list, which is
    // already filled by now.
    if (auto found = shown.find(info->crtc); info->crtc != None && found != shown.end()) {
      output.crtc = info->crtc;
      output.mode = found->second.mode;
      output.x = found->second.x;
      output.y = found->second.y;
      output.width = found->second.width;
      output.height = found->second.height;
      if (const auto* mode = view.mode(output.mode)) output.refresh = mode->refresh;
    }
    view.outputs.push_back(std::move(output));
    XRRFreeOutputInfo(info);
  }
  XRRFreeScreenResources(res);
  view.primary = XRRGetOutputPrimary(d, root);
  return true;
}

XRecord read_record(Display* d) {
  Atom atom = XInternAtom(d, record_atom_name, False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  XRecord record;
  // The length is counted in 32-bit units, so 16384 reads up to 64 KiB of text. A missing
  // property, or one of another type or format, gives a default record.
  if (XGetWindowProperty(d, DefaultRootWindow(d), atom, 0, 16384, False, XA_STRING, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    if (type == XA_STRING && format == 8)
      record = parse_x_record(std::string_view(reinterpret_cast<const char*>(data), count));
    XFree(data);
  }
  return record;
}

// A record with nothing to say removes the property instead of leaving an empty one on the root
// window.
void write_record(Display* d, const XRecord& record) {
  Atom atom = XInternAtom(d, record_atom_name, False);
  auto text = x_record_text(record);
  if (text.empty())
    XDeleteProperty(d, DefaultRootWindow(d), atom);
  else
    XChangeProperty(d, DefaultRootWindow(d), atom, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
}

// Millimetres for a size in pixels at the screen's dots per inch at rest (96 without one).
std::uint32_t millimetres(std::uint32_t pixels, std::uint32_t rest_pixels, std::uint32_t rest_mm) {
  // At 96 dots per inch, 1920 pixels give 1920 × 25.4 / 96 = 508 mm. The floor of 1 keeps a tiny
  // size from rounding to zero.
  if (rest_pixels == 0 || rest_mm == 0)
    return std::max(1u, static_cast<std::uint32_t>(std::lround(pixels * 25.4 / 96.0)));
  // Scales in proportion: a screen at rest with 1920 pixels over 500 mm gives 667 mm for 2560
  // pixels.
  return std::max(1u, static_cast<std::uint32_t>(std::lround(double(pixels) * rest_mm / rest_pixels)));
}

void set_screen_size(Display* d, const XScreenRest& rest, std::uint32_t w, std::uint32_t h) {
  // Back at the rest size, the recorded millimetres are used as they are, so the screen regains
  // its exact physical size and not a rounded one.
  bool at_rest = w == rest.width && h == rest.height && rest.mm_width > 0 && rest.mm_height > 0;
  auto mm_w = at_rest ? rest.mm_width : millimetres(w, rest.width, rest.mm_width);
  auto mm_h = at_rest ? rest.mm_height : millimetres(h, rest.height, rest.mm_height);
  XRRSetScreenSize(d, DefaultRootWindow(d), static_cast<int>(w), static_cast<int>(h), static_cast<int>(mm_w),
                   static_cast<int>(mm_h));
}

std::string size_text(std::uint32_t width, std::uint32_t height) { return fmt::format("{}×{}", width, height); }

// The whole text must be the number: "12a" and an empty text both fail. `value` may have been
// written even when the range check fails, so use it only on true.
bool parse_number(std::string_view text, std::int64_t low, std::int64_t high, std::int64_t& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

// The words of a line; the last field takes the rest of the line, so an output's name may hold spaces.
std::vector<std::string_view> fields(std::string_view line, std::size_t count) {
  // With a count of 3, "0 0 HDMI 1" gives "0", "0" and "HDMI 1". A short line gives fewer fields,
  // which is why callers check the size before indexing. The views point into the caller's text.
  std::vector<std::string_view> out;
  while (out.size() + 1 < count) {
    auto space = line.find(' ');
    if (space == std::string_view::npos) break;
    out.push_back(line.substr(0, space));
    line.remove_prefix(space + 1);
  }
  out.push_back(line);
  return out;
}

}  // namespace

const XOutputEntry* XServerView::output(std::string_view name) const {
  for (const auto& o : outputs)
    if (o.name == name) return &o;
  return nullptr;
}

const XModeEntry* XServerView::mode(RRMode id) const {
  for (const auto& m : modes)
    if (m.id == id) return &m;
  return nullptr;
}

const XModeEntry* XServerView::mode_named(std::string_view name) const {
  for (const auto& m : modes)
    if (m.name == name) return &m;
  return nullptr;
}

// The size must match exactly, the refresh need not. An exact refresh wins; otherwise the highest
// one at that size is taken, so asking for 75 where 60 and 144 are listed gives 144. A refresh of
// 0 asks for the highest. Null when no mode has the size.
const XModeEntry* XServerView::listed_mode(const XOutputEntry& output, std::uint32_t width, std::uint32_t height,
                                           std::uint32_t refresh) const {
  const XModeEntry* chosen = nullptr;
  for (RRMode id : output.modes) {
    const auto* m = mode(id);
    if (m == nullptr || m->width != width || m->height != height) continue;
    if (m->refresh == refresh && refresh != 0) return m;
    if (chosen == nullptr || m->refresh > chosen->refresh) chosen = m;
  }
  return chosen;
}

// One line per fact, keyword first, in the form parse_x_record reads back; change the two
// together. Names go last on their line because they may hold spaces. A default record gives an
// empty text, which write_record takes as the sign to delete the property.
std::string x_record_text(const XRecord& record) {
  std::string text;
  auto mode = [](const DisplayMode& m) { return fmt::format("{} {} {}", m.width, m.height, m.refresh); };
  if (!record.virtual_output.empty()) text += fmt::format("virtual {}\n", record.virtual_output);
  if (record.virtual_on) text += "on\n";
  if (record.virtual_connected) text += "connected\n";
  if (record.virtual_size.width != 0) text += fmt::format("size {}\n", mode(record.virtual_size));
  for (const auto& k : record.kept) text += fmt::format("kept {} {} {}\n", mode(k.back), mode(k.set), k.output);
  for (const auto& p : record.parked) text += fmt::format("parked {} {} {} {}\n", mode(p.mode), p.x, p.y, p.output);
  for (const auto& m : record.made) text += fmt::format("made {}\n", m);
  if (record.rest)
    text += fmt::format("rest {} {} {} {}\n", record.rest->width, record.rest->height, record.rest->mm_width,
                        record.rest->mm_height);
  return text;
}

XRecord parse_x_record(std::string_view text) {
  XRecord record;
  // Sizes and positions within X's 16-bit coordinates; a line out of range or short is skipped.
  auto size = [](std::string_view w, std::string_view h, std::string_view r, DisplayMode& out) {
    std::int64_t width = 0, height = 0, refresh = 0;
    if (!parse_number(w, 1, largest_size, width) || !parse_number(h, 1, largest_size, height) ||
        !parse_number(r, 0, 1000, refresh))
      return false;
    out = DisplayMode{std::uint32_t(width), std::uint32_t(height), std::uint32_t(refresh), 32};
    return true;
  };
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    // A last line without a newline uses up the rest of the text, so the loop ends.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    auto space = line.find(' ');
    auto key = line.substr(0, space);
    auto rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (key == "virtual" && !rest.empty()) {
      record.virtual_output = std::string(rest);
    } else if (key == "on") {
      record.virtual_on = true;
    } else if (key == "connected") {
      record.virtual_connected = true;
    } else if (key == "size") {
      auto f = fields(rest, 3);
      DisplayMode m;
      if (f.size() == 3 && size(f[0], f[1], f[2], m)) record.virtual_size = m;
    } else if (key == "kept") {
      // Seven fields: three numbers for the mode to go back to, three for the mode set, then the
      // output's name.
      auto f = fields(rest, 7);
      XRecord::Kept k;
      if (f.size() == 7 && size(f[0], f[1], f[2], k.back) && size(f[3], f[4], f[5], k.set) && !f[6].empty()) {
        k.output = std::string(f[6]);
        record.kept.push_back(std::move(k));
      }
    } else if (key == "parked") {
      // Six fields: three for the mode, two for the position, then the output's name. Negative
      // positions are refused, in line with push(), which shifts a layout so that it starts at 0.
      auto f = fields(rest, 6);
      XRecord::Parked p;
      std::int64_t x = 0, y = 0;
      if (f.size() == 6 && size(f[0], f[1], f[2], p.mode) && parse_number(f[3], 0, largest_size, x) &&
          parse_number(f[4], 0, largest_size, y) && !f[5].empty()) {
        p.x = std::int32_t(x);
        p.y = std::int32_t(y);
        p.output = std::string(f[5]);
        record.parked.push_back(std::move(p));
      }
    } else if (key == "made" && !rest.empty()) {
      record.made.emplace_back(rest);
    } else if (key == "rest") {
      auto f = fields(rest, 4);
      std::int64_t v[4] = {};
      // Pixels must be at least 1, but millimetres may be 0, since a screen can report no physical
      // size; millimetres() then falls back to 96 dots per inch.
      if (f.size() == 4 && parse_number(f[0], 1, largest_size, v[0]) && parse_number(f[1], 1, largest_size, v[1]) &&
          parse_number(f[2], 0, 100000, v[2]) && parse_number(f[3], 0, 100000, v[3]))
        record.rest = XScreenRest{std::uint32_t(v[0]), std::uint32_t(v[1]), std::uint32_t(v[2]), std::uint32_t(v[3])};
    }
  }
  return record;
}

// Frames per second are the pixel clock over the pixels of a whole frame, blanking included:
// 148500000 / (2200 × 1125) = 60. A mode without a clock or totals gives 0.
std::uint32_t mode_refresh(const XRRModeInfo& mode) {
  double total = double(mode.hTotal) * double(mode.vTotal);
  if (mode.dotClock == 0 || total == 0) return 0;
  // Double scan draws each line twice and so halves the rate. Interlace sends half the lines per
  // field and so doubles it: 74250000 over 2200 × 1125 is 30 frames, reported as 60.
  if ((mode.modeFlags & RR_DoubleScan) != 0) total *= 2;
  if ((mode.modeFlags & RR_Interlace) != 0) total /= 2;
  return static_cast<std::uint32_t>(std::lround(double(mode.dotClock) / total));
}

// The name carries the size but no refresh, so a mode made once for a size is found again whatever
// refresh is asked for.
std::string virtual_mode_name(std::uint32_t width, std::uint32_t height) {
  return fmt::format("larkspool-{}x{}", width, height);
}

// A pass that changes things grabs the server from before its first read until its end, so no
// other client can alter the outputs or the record in between.
XPass::XPass(XConnection& connection, bool changes) : connection_(connection) {
  if (changes) {
    XGrabServer(display());
    grabbed_ = true;
  }
}

XPass::~XPass() {
  // The record is written before the grab is released, so another client's pass cannot read the
  // old one after the change. The sync sends the release at once instead of leaving it in Xlib's
  // buffer, where it would keep other clients waiting. A pass without changes drops whatever was
  // done to its record.
  if (grabbed_ && !connection_.lost()) {
    if (!(record_ == record_read_)) write_record(display(), record_);
    XUngrabServer(display());
    XSync(display(), False);
  }
  connection_.take_error();
}

bool XPass::reread() {
  // Checked again after reading, because a connection lost midway may leave a view that looks
  // complete.
  if (connection_.lost() || !read_view(display(), view_)) return false;
  return !connection_.lost();
}

// The primary is left unset; apply() fills it in for the layout it may have to restore.
XLayout XPass::layout() const {
  XLayout layout;
  for (const auto& o : view_.outputs)
    if (o.lit()) layout.lit.push_back({o.name, o.mode, o.x, o.y, o.width, o.height});
  return layout;
}

std::optional<std::string> XPass::apply(XLayout wanted) {
  // Taken before anything changes, as this is the state to go back to. The view is read again
  // after each push, because push() works out idle CRTCs and unchanged outputs from it; restoring
  // against the old view would skip outputs that had in fact moved.
  auto before = layout();
  for (const auto& o : view_.outputs)
    if (o.lit() && o.id == view_.primary) before.primary = o.name;
  auto why = push(wanted);
  (void)reread();
  if (!why) return std::nullopt;
  // Whatever part was taken goes back, so the server shows what it showed before.
  (void)push(before);
  (void)reread();
  return why;
}

// Works in a fixed order: check the size, turn off what is left out, grow the screen, set the
// CRTCs, then cut the screen down. Returns the reason on failure and undoes nothing itself;
// apply() does that.
std::optional<std::string> XPass::push(const XLayout& asked) {
  Display* d = display();
  Window root = DefaultRootWindow(d);
  XLayout wanted = asked;
  // Never without a lit output: a screen shown on nothing is a dark PC.
  if (wanted.lit.empty()) return std::string("el escritorio se quedaría sin ninguna pantalla encendida");
  // The layout is shifted so that its top left corner is at 0,0. Outputs at x -1280 and 0 become 0
  // and 1280, and if only an output at 1920 remains, it moves to 0. The extents are measured after
  // the shift.
  std::int64_t min_x = wanted.lit.front().x, min_y = wanted.lit.front().y, max_x = 0, max_y = 0;
  for (const auto& lit : wanted.lit) {
    min_x = std::min<std::int64_t>(min_x, lit.x);
    min_y = std::min<std::int64_t>(min_y, lit.y);
  }
  for (auto& lit : wanted.lit) {
    lit.x = static_cast<std::int32_t>(lit.x - min_x);
    lit.y = static_cast<std::int32_t>(lit.y - min_y);
    max_x = std::max<std::int64_t>(max_x, std::int64_t{lit.x} + lit.width);
    max_y = std::max<std::int64_t>(max_y, std::int64_t{lit.y} + lit.height);
  }
  if (max_x > view_.max_width || max_y > view_.max_height)
    return fmt::format("el servidor X admite una pantalla de {} como mucho y harían falta {}",
                       size_text(view_.max_width, view_.max_height),
                       size_text(std::uint32_t(max_x), std::uint32_t(max_y)));
  // The screen may be larger than its outputs need, as the server sets a least size too.
  const auto width = static_cast<std::uint32_t>(std::max<std::int64_t>(max_x, view_.min_width));
  const auto height = static_cast<std::uint32_t>(std::max<std::int64_t>(max_y, view_.min_height));
  connection_.take_error();

  const std::uint32_t old_w = view_.width, old_h = view_.height;
  // Recorded only at the first change away from the present size and kept through later ones, so
  // the physical size can still be restored after several passes.
  if (!record_.rest && (width != old_w || height != old_h))
    record_.rest = XScreenRest{old_w, old_h, view_.mm_width, view_.mm_height};
  const XScreenRest rest = record_.rest.value_or(XScreenRest{old_w, old_h, view_.mm_width, view_.mm_height});

  auto wants = [&](const std::string& name) {
    return std::any_of(wanted.lit.begin(), wanted.lit.end(), [&](const XLit& l) { return l.output == name; });
  };
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
  if (res == nullptr) return std::string("no se pudo leer el servidor X");
  std::vector<RRCrtc> idle = view_.idle_crtcs;
  // Turned off first, for two reasons: their CRTCs become available to outputs still to be lit,
  // and they no longer reach into an area the screen may lose.
  for (const auto& o : view_.outputs) {
    if (!o.lit() || wants(o.name)) continue;
    if (XRRSetCrtcConfig(d, res, o.crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0) != RRSetConfigSuccess) {
      XRRFreeScreenResources(res);
      return fmt::format("el servidor X no apagó {}", o.name);
    }
    idle.push_back(o.crtc);
  }
  XRRFreeScreenResources(res);
  // Grown first so every CRTC fits while it moves, cut to size at the end.
  const std::uint32_t grown_w = std::max(old_w, width), grown_h = std::max(old_h, height);
  // Going from 1920×1080 to 1280×1440 passes through 1920×1440, which holds both the old and the
  // new layout.
  if (grown_w != old_w || grown_h != old_h) set_screen_size(d, rest, grown_w, grown_h);
  // X reports errors later than the request that caused them, so the connection is synced here
  // before going on.
  if (auto error = connection_.sync_error(); error != 0)
    return fmt::format("el servidor X no dejó la pantalla en {} (error {})", size_text(grown_w, grown_h), error);

  // Read after the resize: a CRTC change carries the configuration's time stamp.
  res = XRRGetScreenResourcesCurrent(d, root);
  if (res == nullptr) return std::string("no se pudo leer el servidor X");
  // CRTCs given out in this loop. Without it, two outputs lit together could both pick the same
  // idle one.
  std::vector<RRCrtc> taken;
  RROutput primary = None;
  std::optional<std::string> refused;
  for (const auto& lit : wanted.lit) {
    const auto* o = view_.output(lit.output);
    if (o == nullptr) {
      refused = fmt::format("la salida {} ya no está en el servidor X", lit.output);
      break;
    }
    if (lit.output == wanted.primary) primary = o->id;
    // An output already lit keeps its CRTC; a dark one takes the first idle CRTC it can use that
    // is not taken yet.
    RRCrtc crtc = o->crtc;
    for (RRCrtc candidate : o->crtcs) {
      if (crtc != None) break;
      if (std::find(idle.begin(), idle.end(), candidate) != idle.end() &&
          std::find(taken.begin(), taken.end(), candidate) == taken.end())
        crtc = candidate;
    }
    if (crtc == None) {
      refused = fmt::format("no queda ningún CRTC libre para la salida {}", lit.output);
      break;
    }
    taken.push_back(crtc);
    // An output whose CRTC, mode and place stay the same is left alone, so it isn't set again when
    // only a neighbour changes.
    bool same = o->crtc == crtc && o->mode == lit.mode && o->x == lit.x && o->y == lit.y;
    RROutput id = o->id;
    if (!same && XRRSetCrtcConfig(d, res, crtc, CurrentTime, lit.x, lit.y, lit.mode, RR_Rotate_0, &id, 1) !=
                     RRSetConfigSuccess) {
      refused = fmt::format("el servidor X no aceptó {} en la salida {}", size_text(lit.width, lit.height), lit.output);
      break;
    }
  }
  XRRFreeScreenResources(res);
  if (refused) return refused;
  // With no primary named in the layout, the server's choice stays untouched.
  if (primary != None && primary != XRRGetOutputPrimary(d, root)) XRRSetOutputPrimary(d, root, primary);
  // Xlib's own figures must catch up with the resize above before the millimetres are compared
  // below.
  catch_up_screen_size(d);
  int screen = DefaultScreen(d);
  // The pixels can be back at rest while the millimetres are not. The size is then set once more,
  // just to restore them.
  bool mm_off = width == rest.width && height == rest.height &&
                (DisplayWidthMM(d, screen) != int(rest.mm_width) || DisplayHeightMM(d, screen) != int(rest.mm_height));
  if (width != grown_w || height != grown_h || mm_off) set_screen_size(d, rest, width, height);
  if (auto error = connection_.sync_error(); error != 0 || connection_.lost())
    return fmt::format("el servidor X rechazó el cambio (error {})", error);
  // Back at rest, the record is done with: the next change starts from what the screen has then.
  if (width == rest.width && height == rest.height) record_.rest.reset();
  return std::nullopt;
}

// Tries three sources in turn: a mode the output already lists, a mode of the right name known to
// the server, and a newly made one. The last two are then added to the output. None means failure,
// with the reason in `why` if one was given.
RRMode XPass::mode_for_virtual(const XOutputEntry& output, std::uint32_t width, std::uint32_t height,
                               std::uint32_t refresh, std::string* why) {
  if (const auto* listed = view_.listed_mode(output, width, height, refresh)) return listed->id;
  Display* d = display();
  connection_.take_error();
  auto name = virtual_mode_name(width, height);
  RRMode mode = None;
  // Modes belong to the whole server, so one made earlier may exist without this output listing
  // it. It has to be reused, as the server refuses a second mode with the same name.
  if (const auto* made = view_.mode_named(name)) mode = made->id;
  if (mode == None) {
    // A made mode is timed for 60 Hz whatever refresh was asked for; `refresh` only guides the
    // search among listed modes.
    auto timing = cvt_timing(width, height, 60);
    XRRModeInfo info{};
    info.width = width;
    info.height = height;
    info.dotClock = timing.clock_hz;
    info.hSyncStart = timing.h_sync_start;
    info.hSyncEnd = timing.h_sync_end;
    info.hTotal = timing.h_total;
    info.vSyncStart = timing.v_sync_start;
    info.vSyncEnd = timing.v_sync_end;
    info.vTotal = timing.v_total;
    info.name = name.data();
    info.nameLength = static_cast<unsigned>(name.size());
    // These are the sync polarities of standard CVT timings.
    info.modeFlags = RR_HSyncNegative | RR_VSyncPositive;
    mode = XRRCreateMode(d, DefaultRootWindow(d), &info);
    if (auto error = connection_.sync_error(); error != 0 || mode == None) {
      if (why != nullptr) *why = fmt::format("el servidor X no creó el modo {} (error {})", name, error);
      return None;
    }
  }
  // Noted before the mode is added to the output, so that a mode whose adding fails is still on
  // the list for remove_unused_made_modes().
  if (std::find(record_.made.begin(), record_.made.end(), name) == record_.made.end()) record_.made.push_back(name);
  XRRAddOutputMode(d, output.id, mode);
  if (auto error = connection_.sync_error(); error != 0) {
    if (why != nullptr)
      *why = fmt::format("el servidor X no dio el modo {} a la salida {} (error {})", name, output.name, error);
    return None;
  }
  (void)reread();
  return mode;
}

// Goes by the view, so that must be current: a mode still lit there is kept on the list, and one
// the server no longer has is dropped from it.
void XPass::remove_unused_made_modes() {
  Display* d = display();
  std::vector<std::string> left;
  bool removed = false;
  for (const auto& name : record_.made) {
    const auto* mode = view_.mode_named(name);
    if (mode == nullptr) continue;  // gone already
    bool shown = std::any_of(view_.outputs.begin(), view_.outputs.end(),
                             [&](const XOutputEntry& o) { return o.lit() && o.mode == mode->id; });
    if (shown) {
      left.push_back(name);
      continue;
    }
    connection_.take_error();
    // A mode must be taken off each output listing it first, as the server refuses to destroy one
    // still in use.
    for (const auto& o : view_.outputs)
      if (std::find(o.modes.begin(), o.modes.end(), mode->id) != o.modes.end()) XRRDeleteOutputMode(d, o.id, mode->id);
    XRRDestroyMode(d, mode->id);
    // A mode something else still uses stays on the list, to be removed on a later pass.
    if (connection_.sync_error() != 0) left.push_back(name);
    removed = true;
  }
  record_.made = std::move(left);
  // The view still lists the modes just destroyed, so it is read again.
  if (removed) (void)reread();
}

// Runs `body` at most once, with the view and the record already read; false means it did not run.
// The mutex is held throughout and is not recursive, so `body` must not call with_x_pass or
// probe_x_randr.
bool with_x_pass(const std::string& x_display, bool changes, const std::function<void(XPass&)>& body) {
  std::lock_guard lock(x_mutex);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A server that went away (and one that came back on the same display) shows at the first request.
    auto* connection = connection_for(x_display);
    if (connection == nullptr) return false;
    XPass pass(*connection, changes);
    // On the first failure the pass ends and the loop asks for the connection again, which opens a
    // new one if the old was lost. A second failure gives up.
    if (!pass.reread()) continue;
    pass.record() = read_record(pass.display());
    // The copy the destructor compares with, so the property is only written when `body` changed
    // the record.
    pass.record_read_ = pass.record();
    body(pass);
    return true;
  }
  return false;
}

// Only asks questions: it makes no pass, so it neither grabs the server nor touches the record.
// The text explains a refusal, or names the version found on success.
XRandrProbe probe_x_randr(const std::string& x_display) {
  std::lock_guard lock(x_mutex);
  auto* connection = connection_for(x_display);
  if (connection == nullptr) return {false, fmt::format("no se pudo abrir el display X {}", x_display)};
  Display* d = connection->get();
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(d, &event_base, &error_base) || !XRRQueryVersion(d, &major, &minor))
    return {false, fmt::format("el display X {} no tiene RandR", x_display)};
  if (major < 1 || (major == 1 && minor < 5))
    return {false,
            fmt::format("el display X {} tiene RandR {}.{} y hacen falta monitores (1.5)", x_display, major, minor)};
  // The backend works on the default root window alone, so a second X screen would go unseen.
  if (ScreenCount(d) != 1)
    return {false, fmt::format("el display X {} tiene {} pantallas X y solo se lleva una", x_display, ScreenCount(d))};
  return {true, fmt::format("{} tiene RandR {}.{}", x_display, major, minor)};
}

}  // namespace larkspool::platform::detail
