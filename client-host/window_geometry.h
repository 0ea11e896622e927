// The main window's geometry arithmetic: first size and place from the monitor, the width-to-height
// ratio kept while resizing, centring, the placement check and the geometry log line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larkspool::client_host {

constexpr double window_aspect = 1.875;
constexpr double min_client_width = 940;
constexpr double min_client_height = 501;  // 501, not 500
constexpr double restore_client_width = 1484;
constexpr double restore_client_height = 762;
constexpr double placement_min_width = 1010;
constexpr double placement_min_height = 540;
constexpr int placement_tolerance = 4;

// Nearest integer, halves away from zero, limited to the 32-bit signed range.
std::int32_t round_to_i32(double value);
// The same limited to 0 … 4294967295.
std::uint32_t round_to_u32(double value);

// The monitor holding the point (0, 0), in logical pixels; zeros when the query failed.
struct MonitorArea {
  double left = 0, top = 0, width = 0, height = 0;
};

// Requested client size and outer top-left corner, logical pixels, before the minimum.
struct InitialGeometry {
  double client_width = 0, client_height = 0;
  double x = 0, y = 0;
};
InitialGeometry initial_geometry(const MonitorArea& monitor);

struct PixelSize {
  std::int32_t width = 0, height = 0;
  bool operator==(const PixelSize&) const = default;
};

struct PixelRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const PixelRect&) const = default;
};
// The edge being dragged, numbered as the system numbers them.
enum class SizingEdge : int {
  Left = 1,
  Right = 2,
  Top = 3,
  TopLeft = 4,
  TopRight = 5,
  Bottom = 6,
  BottomLeft = 7,
  BottomRight = 8
};
// The proposed rectangle with the ratio restored; any other edge value counts as bottom-right.
PixelRect keep_aspect(PixelRect proposed, int edge);

// The edge a change of the window's rectangle drags, read from what moved: a side whose length
// alone changed is a left, right, top or bottom drag; both lengths with the top edge moved is a
// top corner; anything else the bottom-right corner.
SizingEdge dragged_edge(const PixelRect& before, const PixelRect& after);

// A size change nobody asked for (the user at an edge, the window manager, a tool) while the window
// is neither maximised nor tiled: the ratio restored as for a drag of the edge that moved, then
// raised to the minimum. None when the rectangle already fits.
std::optional<PixelRect> unasked_size_correction(const PixelRect& before, const PixelRect& got, PixelSize minimum,
                                                 bool maximized_or_tiled);

struct PixelPoint {
  std::int32_t x = 0, y = 0;
  bool operator==(const PixelPoint&) const = default;
};
// Top-left corner that centres a window of the given outer size in the area; halves truncated
// toward zero. `floor_at_area` keeps the corner inside the area's top-left.
PixelPoint centre_in(const PixelRect& area, PixelSize window, bool floor_at_area);

// The remembered outer top-left, maximised state and client size, physical pixels.
struct WindowPlacement {
  std::int32_t x = 0, y = 0;
  bool maximized = false;
  std::uint32_t client_width = 0, client_height = 0;
  bool operator==(const WindowPlacement&) const = default;
};

// What is read of the live window for the placement and the log line, physical pixels.
struct WindowSnapshot {
  bool visible = false;
  bool maximized = false;
  double scale = 1;
  std::int32_t client_width = 0, client_height = 0;
  std::int32_t outer_left = 0, outer_top = 0;
  std::int32_t monitor_width = 0, monitor_height = 0;  // nearest monitor, 0 when unknown
};

// A placement worth remembering: visible, valid scale, at least 1010 × 540 logical.
std::optional<WindowPlacement> placement_of(const WindowSnapshot& window);
// The window is where the placement says, within 4 pixels when not maximised.
bool placement_matches(const WindowPlacement& placement, const WindowSnapshot& window);
// The client size to keep across a density change; none keeps the system's proposal.
struct ClientSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const ClientSize&) const = default;
};
std::optional<ClientSize> density_change_size(const std::optional<WindowPlacement>& placement, double new_scale,
                                              double window_scale);

std::string density_change_line(double new_scale, std::uint32_t proposed_width, std::uint32_t proposed_height);
std::string geometry_line(std::string_view label, const WindowSnapshot& window);

}  // namespace larkspool::client_host
