// The layout a pass puts on the X server: what the state says the server shows, and the push that
// makes the server show it (displays_x_layout.cpp); the reads both sides share (displays_x.cpp).
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/detail/x_connection.h"
#include "platform/display/displays_emulated.h"

namespace larkspool::platform::detail {

// A mode's refresh in whole hertz from its timing.
std::uint32_t mode_refresh(const XRRModeInfo& mode);

// Xlib keeps the screen's size (millimetres included) as it last heard of it: the changes other
// clients made since reach it as events, read here before the size is used.
void catch_up_screen_size(Display* d);

// What the X server shows, as far as the state says it: compared before and after a pass.
struct Placed {
  std::string key;  // the output's name
  bool attached = false, primary = false;
  std::int32_t x = 0, y = 0;
  EmulatedMode mode;
  bool operator==(const Placed&) const = default;
};

std::vector<Placed> layout_of(const EmulatedDisplaySystem& state);
// The output the layout makes primary; empty when none.
std::string primary_key(const std::vector<Placed>& layout);

// Moves the state's desktop so that its top-left corner is at 0, 0, where X puts it.
void to_screen_origin(EmulatedDisplaySystem& state);

// The state's layout onto the server; the state's positions become the server's (the desktop's
// top-left corner at 0, 0: X has no negative positions). False when the server would not take it;
// `touched` says whether anything was sent.
bool push_layout(EmulatedDisplaySystem& state, XConnection& connection, const std::string& primary_before,
                 bool& touched);

}  // namespace larkspool::platform::detail
