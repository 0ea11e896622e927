// The tray icon's picture, drawn once at start-up rather than stored.
#include "client-host/tray_icon.h"

#include <algorithm>
#include <cmath>

namespace larkspool::client_host {

namespace {

constexpr int side = static_cast<int>(tray_icon_side);

// The rounded corners: 4, 3, 2 and 1 clear pixels over the first four rows, at every corner.
bool clear_corner(int x, int y) {
  int cx = std::min(x, side - 1 - x), cy = std::min(y, side - 1 - y);
  return cy < 4 && cx < 4 - cy;
}

bool outer_edge(int x, int y) {
  if (x == 0 || y == 0 || x == side - 1 || y == side - 1) return true;
  return clear_corner(x - 1, y) || clear_corner(x + 1, y) || clear_corner(x, y - 1) || clear_corner(x, y + 1);
}

// How much of the pixel the emblem covers: a ring with a dot in its middle, four samples a side.
double emblem_cover(int x, int y) {
  int inside = 0;
  for (int sy = 0; sy < 4; ++sy)
    for (int sx = 0; sx < 4; ++sx) {
      double px = x + (sx + 0.5) / 4 - 32, py = y + (sy + 0.5) / 4 - 32;
      double r = std::hypot(px, py);
      if ((r >= 13 && r <= 21) || r <= 6) ++inside;
    }
  return inside / 16.0;
}

}  // namespace

std::vector<std::uint8_t> tray_icon_rgba() {
  std::vector<std::uint8_t> rgba(tray_icon_side * tray_icon_side * 4, 0);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * side + x) * 4];
      if (clear_corner(x, y)) continue;
      double cover = emblem_cover(x, y);
      // Edge pixels of the emblem are darker shades of the same yellow.
      p[0] = static_cast<std::uint8_t>(std::lround(255 * cover));
      p[1] = static_cast<std::uint8_t>(std::lround(255 * cover));
      p[2] = static_cast<std::uint8_t>(std::lround(53 * cover));
      p[3] = outer_edge(x, y) ? 208 : 255;
    }
  return rgba;
}

}  // namespace larkspool::client_host
