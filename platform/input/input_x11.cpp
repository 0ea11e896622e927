// Linux backend of input.h: XTest on a connection of its own, keycodes found by the server's XKB
// key names, characters typed through spare keycodes, cursors through XFixes.
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <atomic>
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

struct ScanName {
  std::uint16_t scan;  // with 0xE000 for the extended keys
  const char* names;   // XKB key names, the first the server has wins; space-separated
};

// Set-1 scan codes as the system reports them (0x45 alone is pause, E0 45 num lock).
constexpr ScanName scan_names[] = {
    {0x01, "ESC"},    {0x02, "AE01"},        {0x03, "AE02"},      {0x04, "AE03"},      {0x05, "AE04"},
    {0x06, "AE05"},   {0x07, "AE06"},        {0x08, "AE07"},      {0x09, "AE08"},      {0x0A, "AE09"},
    {0x0B, "AE10"},   {0x0C, "AE11"},        {0x0D, "AE12"},      {0x0E, "BKSP"},      {0x0F, "TAB"},
    {0x10, "AD01"},   {0x11, "AD02"},        {0x12, "AD03"},      {0x13, "AD04"},      {0x14, "AD05"},
    {0x15, "AD06"},   {0x16, "AD07"},        {0x17, "AD08"},      {0x18, "AD09"},      {0x19, "AD10"},
    {0x1A, "AD11"},   {0x1B, "AD12"},        {0x1C, "RTRN"},      {0x1D, "LCTL"},      {0x1E, "AC01"},
    {0x1F, "AC02"},   {0x20, "AC03"},        {0x21, "AC04"},      {0x22, "AC05"},      {0x23, "AC06"},
    {0x24, "AC07"},   {0x25, "AC08"},        {0x26, "AC09"},      {0x27, "AC10"},      {0x28, "AC11"},
    {0x29, "TLDE"},   {0x2A, "LFSH"},        {0x2B, "BKSL AC12"}, {0x2C, "AB01"},      {0x2D, "AB02"},
    {0x2E, "AB03"},   {0x2F, "AB04"},        {0x30, "AB05"},      {0x31, "AB06"},      {0x32, "AB07"},
    {0x33, "AB08"},   {0x34, "AB09"},        {0x35, "AB10"},      {0x36, "RTSH"},      {0x37, "KPMU"},
    {0x38, "LALT"},   {0x39, "SPCE"},        {0x3A, "CAPS"},      {0x3B, "FK01"},      {0x3C, "FK02"},
    {0x3D, "FK03"},   {0x3E, "FK04"},        {0x3F, "FK05"},      {0x40, "FK06"},      {0x41, "FK07"},
    {0x42, "FK08"},   {0x43, "FK09"},        {0x44, "FK10"},      {0x45, "PAUS"},      {0x46, "SCLK"},
    {0x47, "KP7"},    {0x48, "KP8"},         {0x49, "KP9"},       {0x4A, "KPSU"},      {0x4B, "KP4"},
    {0x4C, "KP5"},    {0x4D, "KP6"},         {0x4E, "KPAD"},      {0x4F, "KP1"},       {0x50, "KP2"},
    {0x51, "KP3"},    {0x52, "KP0"},         {0x53, "KPDL"},      {0x54, "PRSC SYRQ"}, {0x56, "LSGT"},
    {0x57, "FK11"},   {0x58, "FK12"},        {0xE01C, "KPEN"},    {0xE01D, "RCTL"},    {0xE035, "KPDV"},
    {0xE037, "PRSC"}, {0xE038, "RALT"},      {0xE045, "NMLK"},    {0xE047, "HOME"},    {0xE048, "UP"},
    {0xE049, "PGUP"}, {0xE04B, "LEFT"},      {0xE04D, "RGHT"},    {0xE04F, "END"},     {0xE050, "DOWN"},
    {0xE051, "PGDN"}, {0xE052, "INS"},       {0xE053, "DELE"},    {0xE054, "PRSC"},    {0xE05B, "LWIN"},
    {0xE05C, "RWIN"}, {0xE05D, "COMP MENU"},
};

struct VkSym {
  std::uint16_t virtual_key;
  KeySym sym;
};

// Virtual keys that have no scan code go by their keysym.
constexpr VkSym vk_syms[] = {
    {0x03, XK_Cancel},
    {0x29, XK_Select},
    {0x2A, XK_Print},
    {0x2B, XK_Execute},
    {0x2F, XK_Help},
    {0x5F, XF86XK_Sleep},
    {0x6C, XK_KP_Separator},
    {0xA6, XF86XK_Back},
    {0xA7, XF86XK_Forward},
    {0xA8, XF86XK_Refresh},
    {0xA9, XF86XK_Stop},
    {0xAA, XF86XK_Search},
    {0xAB, XF86XK_Favorites},
    {0xAC, XF86XK_HomePage},
    {0xAD, XF86XK_AudioMute},
    {0xAE, XF86XK_AudioLowerVolume},
    {0xAF, XF86XK_AudioRaiseVolume},
    {0xB0, XF86XK_AudioNext},
    {0xB1, XF86XK_AudioPrev},
    {0xB2, XF86XK_AudioStop},
    {0xB3, XF86XK_AudioPlay},
    {0xB4, XF86XK_Mail},
    {0xB5, XF86XK_AudioMedia},
    {0xB6, XF86XK_Launch0},
    {0xB7, XF86XK_Launch1},
};

KeySym vk_keysym(std::uint16_t vk) {
  if (vk >= 0x7C && vk <= 0x87) return XK_F13 + (vk - 0x7C);
  for (const auto& entry : vk_syms)
    if (entry.virtual_key == vk) return entry.sym;
  return NoSymbol;
}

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
  std::uint32_t send_input(std::span<const InputRecord> records) override {
    std::lock_guard lock(mutex_);
    if (dead_) return 0;
    std::uint32_t sent = 0;
    for (const auto& record : records) {
      bool ok = std::holds_alternative<MouseInput>(record) ? mouse(std::get<MouseInput>(record))
                                                           : keyboard(std::get<KeyboardInput>(record));
      if (ok) ++sent;
    }
    XFlush(display_);
    return dead_ ? 0 : sent;
  }

  VirtualDesktop virtual_desktop() override {
    std::lock_guard lock(mutex_);
    int screen = DefaultScreen(display_);
    return VirtualDesktop{0, 0, DisplayWidth(display_, screen), DisplayHeight(display_, screen)};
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
      std::map<std::string, KeyCode, std::less<>> by_name;
      for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
        std::string name(xkb->names->keys[code].name, strnlen(xkb->names->keys[code].name, XkbKeyNameLength));
        if (!name.empty()) by_name.emplace(std::move(name), static_cast<KeyCode>(code));
      }
      for (int i = 0; i < xkb->names->num_key_aliases; ++i) {
        const auto& alias = xkb->names->key_aliases[i];
        std::string real(alias.real, strnlen(alias.real, XkbKeyNameLength));
        std::string name(alias.alias, strnlen(alias.alias, XkbKeyNameLength));
        if (auto it = by_name.find(real); it != by_name.end()) by_name.emplace(std::move(name), it->second);
      }
      for (const auto& entry : scan_names) {
        std::string_view names(entry.names);
        while (!names.empty()) {
          auto space = names.find(' ');
          auto name = names.substr(0, space);
          if (auto it = by_name.find(name); it != by_name.end()) {
            scan_keycodes_.emplace(entry.scan, it->second);
            break;
          }
          names = space == std::string_view::npos ? std::string_view() : names.substr(space + 1);
        }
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

  // A down of a key that is down already is a repeat, which X shows as a release and a press.
  void key(KeyCode code, bool down) {
    if (down) {
      if (!keys_down_.insert(code).second) XTestFakeKeyEvent(display_, code, False, CurrentTime);
    } else {
      keys_down_.erase(code);
    }
    XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
  }

  bool mouse(const MouseInput& m) {
    if (m.flags & mouse_flag::move) {
      if (m.flags & mouse_flag::absolute) {
        int screen = DefaultScreen(display_);
        auto pixel = [](std::int32_t normalized, int size) {
          // Back to the very pixel the 0..65535 value was made from.
          std::int64_t span = std::max(size, 2) - 1;
          std::int64_t n = std::clamp<std::int64_t>(normalized, 0, 65535);
          return static_cast<int>(std::min<std::int64_t>((n * span + 32767) / 65535, size - 1));
        };
        XTestFakeMotionEvent(display_, screen, pixel(m.dx, DisplayWidth(display_, screen)),
                             pixel(m.dy, DisplayHeight(display_, screen)), CurrentTime);
      } else if (m.dx != 0 || m.dy != 0) {
        XTestFakeRelativeMotionEvent(display_, m.dx, m.dy, CurrentTime);
      }
    }
    struct ButtonFlags {
      std::uint32_t down, up;
      unsigned int button;
    };
    constexpr ButtonFlags buttons[] = {{mouse_flag::left_down, mouse_flag::left_up, 1},
                                       {mouse_flag::right_down, mouse_flag::right_up, 3},
                                       {mouse_flag::middle_down, mouse_flag::middle_up, 2}};
    for (const auto& b : buttons) {
      if (m.flags & b.down) XTestFakeButtonEvent(display_, b.button, True, CurrentTime);
      if (m.flags & b.up) XTestFakeButtonEvent(display_, b.button, False, CurrentTime);
    }
    if (m.flags & (mouse_flag::x_down | mouse_flag::x_up)) {
      unsigned int button = m.mouse_data == xbutton2 ? 9 : 8;
      if (m.mouse_data == xbutton1 || m.mouse_data == xbutton2)
        XTestFakeButtonEvent(display_, button, (m.flags & mouse_flag::x_down) ? True : False, CurrentTime);
    }
    if (m.flags & mouse_flag::wheel) wheel(static_cast<std::int32_t>(m.mouse_data), wheel_vertical_, 4, 5);
    if (m.flags & mouse_flag::hwheel) wheel(static_cast<std::int32_t>(m.mouse_data), wheel_horizontal_, 7, 6);
    return true;
  }

  // Whole notches become clicks of the wheel buttons; parts of a notch wait for the rest.
  void wheel(std::int32_t amount, std::int32_t& remainder, unsigned int positive, unsigned int negative) {
    remainder += amount;
    std::int32_t steps = remainder / wheel_delta;
    remainder -= steps * wheel_delta;
    unsigned int button = steps > 0 ? positive : negative;
    for (std::int32_t i = 0; i < std::abs(steps); ++i) {
      XTestFakeButtonEvent(display_, button, True, CurrentTime);
      XTestFakeButtonEvent(display_, button, False, CurrentTime);
    }
  }

  bool keyboard(const KeyboardInput& k) {
    bool down = (k.flags & key_flag::key_up) == 0;
    if (k.flags & key_flag::unicode) return unicode(k.scan, down);
    KeyCode code = 0;
    if (k.flags & key_flag::scan_code) {
      std::uint16_t scan = k.scan | ((k.flags & key_flag::extended) ? 0xE000 : 0);
      auto it = scan_keycodes_.find(scan);
      if (it == scan_keycodes_.end() && (k.flags & key_flag::extended)) it = scan_keycodes_.find(k.scan);
      if (it == scan_keycodes_.end()) return false;
      code = it->second;
    } else {
      KeySym sym = vk_keysym(k.virtual_key);
      if (sym == NoSymbol) return false;
      code = XKeysymToKeycode(display_, sym);
      if (code == 0) {
        if (!down) {
          auto held = lent_by_vk_.find(k.virtual_key);
          if (held == lent_by_vk_.end()) return false;
          code = held->second;
        } else {
          code = lend_spare(sym);
          if (code == 0) return false;
          lent_by_vk_[k.virtual_key] = code;
        }
      }
    }
    key(code, down);
    return true;
  }

  // A surrogate pair arrives as high down, high up, low down, low up: the pair is typed as one
  // character when its low half goes down.
  bool unicode(std::uint16_t unit, bool down) {
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (down) pending_high_ = unit;
      return true;
    }
    if (!down) {
      auto it = lent_by_unit_.find(unit);
      if (it == lent_by_unit_.end()) return true;
      key(it->second, false);
      lent_by_unit_.erase(it);
      return true;
    }
    char32_t scalar = unit;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (pending_high_ == 0) return false;  // a low half alone is no character
      scalar = 0x10000 + ((char32_t(pending_high_) - 0xD800) << 10) + (unit - 0xDC00);
    }
    pending_high_ = 0;
    KeyCode code = lend_spare(scalar_keysym(scalar));
    if (code == 0) return false;
    key(code, true);
    lent_by_unit_[unit] = code;
    return true;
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
  std::map<std::uint16_t, KeyCode> scan_keycodes_;
  std::set<KeyCode> keys_down_;
  std::list<Spare> spares_;
  std::map<std::uint16_t, KeyCode> lent_by_unit_;
  std::map<std::uint16_t, KeyCode> lent_by_vk_;
  std::uint16_t pending_high_ = 0;
  std::int32_t wheel_vertical_ = 0, wheel_horizontal_ = 0;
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
