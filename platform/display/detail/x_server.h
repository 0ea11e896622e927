// The XRandR backend's hold on one X display: the display layer's connection to it, one read of its
// outputs, modes, CRTCs, primary and screen size, the layout of lit outputs put back on it, the
// modes made for the virtual display, and the record on the root window of what this program
// changed. The record lives exactly as long as the X server: what a killed process left is there
// for the roads back, and nothing outlives the server it speaks of.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/detail/x_connection.h"
#include "platform/display/display_system.h"

namespace larkspool::platform::detail {

struct XModeEntry {
  RRMode id = None;
  std::string name;
  std::uint32_t width = 0, height = 0, refresh = 0;
};

struct XOutputEntry {
  RROutput id = None;
  std::string name;
  bool connected = false;
  std::vector<RRCrtc> crtcs;  // the CRTCs that may show it
  std::vector<RRMode> modes;  // its own list, the preferred first
  // What it shows; a dark output has no CRTC.
  RRCrtc crtc = None;
  RRMode mode = None;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0, refresh = 0;

  bool lit() const { return crtc != None; }
};

struct XServerView {
  std::vector<XOutputEntry> outputs;  // the server's order
  std::vector<XModeEntry> modes;      // every mode the server knows
  std::vector<RRCrtc> idle_crtcs;     // CRTCs that show no output
  RROutput primary = None;
  std::uint32_t width = 0, height = 0, mm_width = 0, mm_height = 0;
  std::uint32_t min_width = 0, min_height = 0, max_width = 0, max_height = 0;

  const XOutputEntry* output(std::string_view name) const;
  const XModeEntry* mode(RRMode id) const;
  const XModeEntry* mode_named(std::string_view name) const;
  // The output's listed mode of that size: with that refresh, else (refresh 0 or none with it) the
  // highest; none when it lists no mode of that size.
  const XModeEntry* listed_mode(const XOutputEntry& output, std::uint32_t width, std::uint32_t height,
                                std::uint32_t refresh) const;
};

// The screen's size before this program first changed it, millimetres included: every road back
// puts both back, and a size in between keeps the screen's dots per inch.
struct XScreenRest {
  std::uint32_t width = 0, height = 0, mm_width = 0, mm_height = 0;
  bool operator==(const XScreenRest&) const = default;
};

// What this program changed on the server, for whoever puts it back.
struct XRecord {
  // An output's mode this program changed: the one to go back to, and the one it set (a mode
  // someone else sets since is theirs, and stays).
  struct Kept {
    std::string output;
    DisplayMode back, set;
    bool operator==(const Kept&) const = default;
  };
  // An output this program switched off: its mode and place, to light it again as it was.
  struct Parked {
    std::string output;
    DisplayMode mode;
    std::int32_t x = 0, y = 0;
    bool operator==(const Parked&) const = default;
  };
  std::string virtual_output;  // the output kept for the virtual display; empty until one is chosen
  bool virtual_on = false;     // switched on for a session, lit or not
  // Its driver called it connected once this program lit it (Xorg's dummy driver does so from an
  // output's first mode on): that connection is this program's doing, not a monitor's.
  bool virtual_connected = false;
  DisplayMode virtual_size;  // the size it is lit at
  std::vector<Kept> kept;
  std::vector<Parked> parked;
  std::vector<std::string> made;  // modes made for the virtual display, removed once unused
  std::optional<XScreenRest> rest;

  bool operator==(const XRecord&) const = default;
};

// The record as the root window's property holds it, one line per entry, and back; text that is
// not a record reads as an empty one.
std::string x_record_text(const XRecord& record);
XRecord parse_x_record(std::string_view text);

// One lit output of a layout.
struct XLit {
  std::string output;
  RRMode mode = None;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};
// Which outputs are lit, and where; every other output is dark.
struct XLayout {
  std::vector<XLit> lit;
  std::string primary;  // empty: the server's primary is left as it is
};

// One pass on the display: its view and record read at the start; a pass that changes anything
// holds the server grabbed, so another process's pass never reads it half changed.
class XPass;
bool with_x_pass(const std::string& x_display, bool changes, const std::function<void(XPass&)>& body);

class XPass {
 public:
  Display* display() const { return connection_.get(); }
  XConnection& connection() { return connection_; }
  const XServerView& view() const { return view_; }
  XRecord& record() { return record_; }
  const XRecord& record() const { return record_; }
  // Reads the server again after a change.
  bool reread();
  // The layout the server shows now.
  XLayout layout() const;

  // Puts the layout on the server: the screen sized to hold it (its millimetres kept from rest),
  // the outputs not in it dark, each lit one on a CRTC at its mode and place, the primary. The
  // desktop's top-left corner goes to 0, 0 (X has no negative positions). None when the server
  // took it; otherwise why not, for the user, and what it had taken is put back.
  std::optional<std::string> apply(XLayout wanted);

  // A mode of that size the output can show: one it lists, else one made from the CVT timing at
  // 60 Hz, added to it and kept in the record. None, with why in *why, when the server refuses.
  RRMode mode_for_virtual(const XOutputEntry& output, std::uint32_t width, std::uint32_t height, std::uint32_t refresh,
                          std::string* why);
  // The modes made for the virtual display that no output shows, removed from the server and the record.
  void remove_unused_made_modes();

  XPass(XConnection& connection, bool changes);
  ~XPass();
  XPass(const XPass&) = delete;
  XPass& operator=(const XPass&) = delete;

 private:
  friend bool with_x_pass(const std::string& x_display, bool changes, const std::function<void(XPass&)>& body);
  std::optional<std::string> push(const XLayout& wanted);
  XConnection& connection_;
  bool grabbed_ = false;
  XServerView view_;
  XRecord record_;
  XRecord record_read_;
};

// Runs `body` on a pass over that display; false when it cannot be opened or read. A pass that
// `changes` writes the record back when the body changed it.
bool with_x_pass(const std::string& x_display, bool changes, const std::function<void(XPass&)>& body);

// Whether the display serves XRandR as the display system needs it (RandR 1.5, one X screen), and
// why not when it does not.
struct XRandrProbe {
  bool serves = false;
  std::string why;
};
XRandrProbe probe_x_randr(const std::string& x_display);

// A mode's refresh in whole hertz from its timing.
std::uint32_t mode_refresh(const XRRModeInfo& mode);

// The name of the mode made for the virtual display at that size.
std::string virtual_mode_name(std::uint32_t width, std::uint32_t height);

}  // namespace larkspool::platform::detail
