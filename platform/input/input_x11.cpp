// Linux backend of input.h: XTest on a connection of its own, keycodes found by the server's XKB
// key names, characters typed through spare keycodes, cursors through XFixes.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/detail/x_connection.h"
#include "platform/detail/x_start.h"
#include "platform/input/input.h"

namespace larkspool::platform {

namespace {

// Latin-1 characters have keysyms of their own value; the rest are 0x01000000 + the scalar.
KeySym scalar_keysym(char32_t scalar) {
  if ((scalar >= 0x20 && scalar <= 0x7E) || (scalar >= 0xA0 && scalar <= 0xFF)) return scalar;
  return 0x01000000 + scalar;
}

class X11Input final : public Input {
 public:
  // A refused request (a keycode that vanished with a keymap change) must not end the process, and
  // a server that went away leaves the connection dead, never the process ended.
  explicit X11Input(Display* display) : display_(display) {
    registration_ = detail::register_x_display(display_, detail::XErrorUse::Ignored, &dead_);
    root_ = DefaultRootWindow(display_);
    read_keymap();
    quiet_injection_devices();
    XSync(display_, False);
  }

  ~X11Input() override {
    {
      std::lock_guard lock(mutex_);
      if (!dead_) {
        release_spares();
        XSync(display_, False);
      }
    }
    XCloseDisplay(display_);
    detail::unregister_x_display(display_, registration_);
  }

  // Input
  bool move_to(std::int32_t x, std::int32_t y) override {
    std::lock_guard lock(mutex_);
    if (dead_) return false;
    XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
    return flushed();
  }

  bool move_by(std::int32_t dx, std::int32_t dy) override {
    std::lock_guard lock(mutex_);
    if (dead_) return false;
    if (dx == 0 && dy == 0) return true;
    XTestFakeRelativeMotionEvent(display_, dx, dy, CurrentTime);
    return flushed();
  }

  bool button(unsigned int number, bool down) override {
    std::lock_guard lock(mutex_);
    if (dead_) return false;
    XTestFakeButtonEvent(display_, number, down ? True : False, CurrentTime);
    return flushed();
  }

  bool scroll(std::int32_t vertical, std::int32_t horizontal) override {
    std::lock_guard lock(mutex_);
    if (dead_) return false;
    clicks(vertical, 4, 5);
    clicks(horizontal, 7, 6);
    return flushed();
  }

  std::uint8_t keycode_named(std::string_view xkb_name) override {
    std::lock_guard lock(mutex_);
    auto it = keycodes_by_name_.find(xkb_name);
    return it == keycodes_by_name_.end() ? 0 : it->second;
  }

  bool key(std::uint8_t keycode, bool down) override {
    std::lock_guard lock(mutex_);
    if (dead_) return false;
    if (keycode < min_keycode_ || keycode > max_keycode_) return false;
    press(keycode, down);
    return flushed();
  }

  bool keysym(std::uint32_t keysym, bool down) override {
    std::lock_guard lock(mutex_);
    if (dead_) return false;
    KeyCode code = 0;
    // A release goes to the keycode the press went to, even one since lent to another keysym.
    if (auto held = held_by_keysym_.find(keysym); held != held_by_keysym_.end()) {
      code = held->second;
      if (!down) held_by_keysym_.erase(held);
    } else {
      code = XKeysymToKeycode(display_, keysym);
      if (code == 0 && down) code = lend_spare(keysym);
      if (code == 0) return false;
      if (down) held_by_keysym_.emplace(keysym, code);
    }
    press(code, down);
    return flushed();
  }

  bool text(std::u32string_view characters) override {
    std::lock_guard lock(mutex_);
    if (dead_) return false;
    bool typed = true;
    for (char32_t scalar : characters) {
      KeyCode code = lend_spare(scalar_keysym(scalar));
      if (code == 0) {
        typed = false;
        continue;
      }
      press(code, true);
      press(code, false);
    }
    return flushed() && typed;
  }

  ScreenArea screen() override {
    std::lock_guard lock(mutex_);
    int screen = DefaultScreen(display_);
    return ScreenArea{0, 0, DisplayWidth(display_, screen), DisplayHeight(display_, screen)};
  }

  bool ibeam_cursor_showing() override {
    std::lock_guard lock(mutex_);
    if (dead_) return false;
    XFixesCursorImage* image = XFixesGetCursorImage(display_);
    if (image == nullptr) return false;
    bool ibeam = false;
    if (image->name != nullptr) {
      std::string_view name(image->name);
      ibeam = name == "xterm" || name == "text" || name == "ibeam";
    }
    XFree(image);
    return ibeam;
  }

  bool install_cursor(std::span<const std::uint8_t> bgra, std::uint32_t size, SystemCursor which) override {
    if (size == 0 || bgra.size() < std::size_t(size) * size * 4) return false;
    std::lock_guard lock(mutex_);
    if (dead_) return false;
    XcursorImage* image = XcursorImageCreate(static_cast<int>(size), static_cast<int>(size));
    if (image == nullptr) return false;
    image->xhot = image->yhot = size / 2;
    for (std::size_t i = 0; i < std::size_t(size) * size; ++i) {
      const std::uint8_t* p = &bgra[i * 4];
      std::uint32_t alpha = p[3];
      // Xcursor wants premultiplied ARGB.
      auto channel = [alpha](std::uint8_t c) { return std::uint32_t(c) * alpha / 255; };
      image->pixels[i] = (alpha << 24) | (channel(p[2]) << 16) | (channel(p[1]) << 8) | channel(p[0]);
    }
    bool made = true;
    // Programs hold cursors by name; each named one is swapped for ours under the same name, so
    // the text cursor is still told apart and the system's can be put back by name later.
    for (const char* name : cursor_names(which)) {
      Cursor cursor = XcursorImageLoadCursor(display_, image);
      if (cursor == None) {
        made = false;
        break;
      }
      XFixesSetCursorName(display_, cursor, name);
      XFixesChangeCursorByName(display_, cursor, name);
      if (which == SystemCursor::Normal && name == cursor_names(which)[0]) XDefineCursor(display_, root_, cursor);
      XFreeCursor(display_, cursor);
    }
    XcursorImageDestroy(image);
    if (!made) return false;
    XSync(display_, False);
    return !dead_;
  }

  void restore_system_cursors() override {
    std::lock_guard lock(mutex_);
    if (dead_) return;
    XUndefineCursor(display_, root_);
    for (const char* name : cursor_names(SystemCursor::Normal)) restore_named(name, XC_left_ptr);
    for (const char* name : cursor_names(SystemCursor::IBeam)) restore_named(name, XC_xterm);
    XSync(display_, False);
  }

  std::uint32_t cursor_size() override {
    std::lock_guard lock(mutex_);
    if (dead_) return 0;
    // Pointers here are 32 pixels unless the theme asks for more.
    return static_cast<std::uint32_t>(std::max(32, XcursorGetDefaultSize(display_)));
  }

 private:
  static const std::array<const char*, 3>& cursor_names(SystemCursor which) {
    static const std::array<const char*, 3> normal{"left_ptr", "default", "arrow"};
    static const std::array<const char*, 3> ibeam{"xterm", "text", "ibeam"};
    return which == SystemCursor::Normal ? normal : ibeam;
  }

  // The system's own image, as programs load it: the theme's, else the core font's.
  void restore_named(const char* name, unsigned int font_shape) {
    Cursor system = XcursorLibraryLoadCursor(display_, name);
    if (system == None) system = XCreateFontCursor(display_, font_shape);
    XFixesSetCursorName(display_, system, name);
    XFixesChangeCursorByName(display_, system, name);
    XFreeCursor(display_, system);
  }

  void read_keymap() {
    XDisplayKeycodes(display_, &min_keycode_, &max_keycode_);
    XkbDescPtr xkb = XkbGetMap(display_, 0, XkbUseCoreKbd);
    if (xkb != nullptr && XkbGetNames(display_, XkbKeyNamesMask | XkbKeyAliasesMask, xkb) == Success &&
        xkb->names != nullptr && xkb->names->keys != nullptr) {
      for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
        std::string name(xkb->names->keys[code].name, strnlen(xkb->names->keys[code].name, XkbKeyNameLength));
        if (!name.empty()) keycodes_by_name_.emplace(std::move(name), static_cast<KeyCode>(code));
      }
      for (int i = 0; i < xkb->names->num_key_aliases; ++i) {
        const auto& alias = xkb->names->key_aliases[i];
        std::string real(alias.real, strnlen(alias.real, XkbKeyNameLength));
        std::string name(alias.alias, strnlen(alias.alias, XkbKeyNameLength));
        if (auto it = keycodes_by_name_.find(real); it != keycodes_by_name_.end())
          keycodes_by_name_.emplace(std::move(name), it->second);
      }
    }
    if (xkb != nullptr) XkbFreeKeyboard(xkb, 0, True);

    // Keycodes with no symbol at all are ours to lend to characters.
    int per_code = 0;
    int count = max_keycode_ - min_keycode_ + 1;
    KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_keycode_), count, &per_code);
    if (syms != nullptr) {
      for (int i = 0; i < count; ++i) {
        bool empty = true;
        for (int j = 0; j < per_code; ++j) empty = empty && syms[i * per_code + j] == NoSymbol;
        if (empty) spares_.push_back(Spare{static_cast<KeyCode>(min_keycode_ + i), NoSymbol});
      }
      XFree(syms);
    }
    syms_per_code_ = std::max(per_code, 1);
  }

  // The server repeats held keys on its own and accelerates relative moves; the program repeats
  // keys itself and moves exactly, so the injection devices do neither.
  void quiet_injection_devices() {
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(display_, "XInputExtension", &opcode, &event, &error)) return;
    int major = 2, minor = 0;
    if (XIQueryVersion(display_, &major, &minor) != Success) return;
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
    if (devices == nullptr) return;
    Atom profile = XInternAtom(display_, "Device Accel Profile", True);
    for (int i = 0; i < count; ++i) {
      std::string_view name(devices[i].name != nullptr ? devices[i].name : "");
      if (name.find("XTEST") == std::string_view::npos) continue;
      if (devices[i].use == XISlaveKeyboard) {
        repeat_off(static_cast<XID>(devices[i].deviceid));
      } else if (devices[i].use == XISlavePointer && profile != None) {
        std::int32_t none = -1;
        XIChangeProperty(display_, devices[i].deviceid, profile, XA_INTEGER, 32, PropModeReplace,
                         reinterpret_cast<unsigned char*>(&none), 1);
      }
    }
    XIFreeDeviceInfo(devices);
  }

  void repeat_off(XID id) {
    XDevice* device = XOpenDevice(display_, id);
    if (device == nullptr) return;
    int count = 0;
    XFeedbackState* states = XGetFeedbackControl(display_, device, &count);
    XFeedbackState* state = states;
    for (int i = 0; state != nullptr && i < count; ++i) {
      if (state->c_class == KbdFeedbackClass) {
        XKbdFeedbackControl control{};
        control.c_class = KbdFeedbackClass;
        control.length = sizeof control;
        control.id = state->id;
        control.key = -1;
        control.auto_repeat_mode = AutoRepeatModeOff;
        XChangeFeedbackControl(display_, device, DvAutoRepeatMode, reinterpret_cast<XFeedbackControl*>(&control));
      }
      state = reinterpret_cast<XFeedbackState*>(reinterpret_cast<char*>(state) + state->length);
    }
    if (states != nullptr) XFreeFeedbackList(states);
    XCloseDevice(display_, device);
  }

  bool flushed() {
    XFlush(display_);
    return !dead_;
  }

  // A down of a key that is down already is a repeat, which X shows as a release and a press.
  void press(KeyCode code, bool down) {
    if (down) {
      if (!keys_down_.insert(code).second) XTestFakeKeyEvent(display_, code, False, CurrentTime);
    } else {
      keys_down_.erase(code);
    }
    XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
  }

  void clicks(std::int32_t count, unsigned int positive, unsigned int negative) {
    unsigned int button = count > 0 ? positive : negative;
    for (std::int64_t i = 0; i < std::abs(std::int64_t(count)); ++i) {
      XTestFakeButtonEvent(display_, button, True, CurrentTime);
      XTestFakeButtonEvent(display_, button, False, CurrentTime);
    }
  }

  // The keycode that types sym: one already lent to it, else the one lent longest ago. Other
  // programs read a new mapping a little later than the keys, so a keycode is lent again only
  // after every other spare was.
  KeyCode lend_spare(KeySym sym) {
    if (spares_.empty()) return 0;
    for (auto it = spares_.begin(); it != spares_.end(); ++it) {
      if (it->sym == sym) {
        spares_.splice(spares_.end(), spares_, it);
        return spares_.back().code;
      }
    }
    Spare spare = spares_.front();
    spares_.pop_front();
    spare.sym = sym;
    std::vector<KeySym> syms(static_cast<std::size_t>(syms_per_code_), sym);
    XChangeKeyboardMapping(display_, spare.code, syms_per_code_, syms.data(), 1);
    XSync(display_, False);
    spares_.push_back(spare);
    return spare.code;
  }

  void release_spares() {
    std::vector<KeySym> none(static_cast<std::size_t>(syms_per_code_), NoSymbol);
    for (auto& spare : spares_) {
      if (spare.sym == NoSymbol) continue;
      XChangeKeyboardMapping(display_, spare.code, syms_per_code_, none.data(), 1);
      spare.sym = NoSymbol;
    }
  }

  struct Spare {
    KeyCode code;
    KeySym sym;
  };

  std::mutex mutex_;  // one request stream at a time on the connection
  Display* display_;
  std::atomic<bool> dead_ = false;
  std::uint64_t registration_ = 0;
  Window root_ = 0;
  int min_keycode_ = 8, max_keycode_ = 255;
  int syms_per_code_ = 1;
  std::map<std::string, KeyCode, std::less<>> keycodes_by_name_;
  std::set<KeyCode> keys_down_;
  std::list<Spare> spares_;
  std::map<std::uint32_t, KeyCode> held_by_keysym_;
};

}  // namespace

core::Result<std::unique_ptr<Input>> open_input(const std::string& x_display) {
  detail::init_x_threads();
  Display* display = detail::open_x_display(x_display.empty() ? nullptr : x_display.c_str());
  if (display == nullptr) return core::fail(core::Errc::unavailable, "no X display");
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
    XCloseDisplay(display);
    return core::fail(core::Errc::unavailable, "the X server has no XTEST");
  }
  return std::unique_ptr<Input>(std::make_unique<X11Input>(display));
}

}  // namespace larkspool::platform
