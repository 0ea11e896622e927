/*
 * Checks the window's sizing and placing arithmetic with plain numbers, without opening a window.
 * Most tests run a table of cases through one function and name the row with SCOPED_TRACE, so a
 * failure tells which case broke. Logical and physical pixels both appear, and the scale in a
 * snapshot converts between them. The same 1.875 width-to-height ratio runs through the first
 * placement, the resizing and the correction of sizes that arrive unasked, so changing it
 * invalidates expected values in several tables. The later tests take their windows from one
 * shared snapshot builder and alter only what the case is about.
 */
#include "client-host/window_geometry.h"

#include <gtest/gtest.h>

namespace larkspool::client_host {
namespace {

// Doubles, because a logical result may be fractional: 80% of a 768 high monitor is 614.4.
struct InitialCase {
  const char* name;
  MonitorArea monitor;                 // logical
  double client_width, client_height;  // requested, logical
  double x, y;
};

// The expected numbers fit an outer box of ratio 1.875, centred, with a client 16 narrower and 38
// lower. At 1920x1080 the box is 864 high (80%) and 1620 wide, which gives a client of 1604x826
// and a corner at (1920-1620)/2 = 150 and (1080-864)/2 = 108.
TEST(InitialGeometry, FollowsTheMonitorAtTheOrigin) {
  const InitialCase cases[] = {
      {"1920x1080", {0, 0, 1920, 1080}, 1604, 826, 150, 108},
      // Wider than the ratio: the height decides.
      {"1366x768", {0, 0, 1366, 768}, 1136, 576.4, 107, 76.8},
      {"3840x2160 at 1.5", {0, 0, 2560, 1440}, 2144, 1114, 200, 144},
      {"3840x2160 at 2", {0, 0, 1920, 1080}, 1604, 826, 150, 108},
      // Below the minimum: the window raises it to 940 x 501, not the arithmetic.
      {"1024x600", {0, 0, 1024, 600}, 884, 442, 62, 60},
      // The lower limit of 460, the window wider than the screen.
      {"800x600", {0, 0, 800, 600}, 846.5, 422, -31.25, 70},
      // A failed query gives zeros: the same lower limit, far off the top-left.
      {"no monitor", {0, 0, 0, 0}, 846.5, 422, -431.25, -230},
      // The monitor's origin moves the corner.
      {"offset monitor", {100, 50, 1920, 1080}, 1604, 826, 250, 158},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = initial_geometry(c.monitor);
    // A tolerance, since values such as 576.4 have no exact binary form.
    EXPECT_NEAR(g.client_width, c.client_width, 1e-9);
    EXPECT_NEAR(g.client_height, c.client_height, 1e-9);
    EXPECT_NEAR(g.x, c.x, 1e-9);
    EXPECT_NEAR(g.y, c.y, 1e-9);
  }
}

struct AspectCase {
  const char* name;
  // A plain int, so that a number outside the known edges can be passed too.
  int edge;
  // Left, top, right, bottom: corners, not a position and a size.
  PixelRect proposed, want;
};

// The top and bottom edges let the height set the width and move the right side. Other edges let
// the width set the height, moving the bottom, or the top for the two top corners: 1001 / 1.875 =
// 533.87 rounds to 534, so the top becomes 2000 - 534 = 1466.
TEST(KeepAspect, EachEdgeMovesItsOwnSide) {
  const AspectCase cases[] = {
      {"right edge to 1500 wide", 2, {100, 100, 1600, 700}, {100, 100, 1600, 900}},
      {"left edge", 1, {0, 0, 1500, 10}, {0, 0, 1500, 800}},
      {"top edge to 600 high keeps the left", 3, {40, 100, 900, 700}, {40, 100, 1165, 700}},
      {"bottom edge", 6, {0, 0, 10, 600}, {0, 0, 1125, 600}},
      {"top-left corner to 1001 wide", 4, {0, 0, 1001, 2000}, {0, 1466, 1001, 2000}},
      {"top-right corner", 5, {0, 0, 1001, 2000}, {0, 1466, 1001, 2000}},
      {"bottom-right corner", 8, {0, 0, 1500, 5}, {0, 0, 1500, 800}},
      {"bottom-left corner", 7, {0, 0, 1500, 5}, {0, 0, 1500, 800}},
      {"an unknown edge counts as bottom-right", 42, {0, 0, 1500, 5}, {0, 0, 1500, 800}},
      // 2 x 1.875 = 3.75 becomes 4.
      {"products round to the nearest", 3, {0, 0, 0, 2}, {0, 0, 4, 2}},
      // The far edge saturates at the 32-bit limit instead of wrapping.
      {"saturates", 3, {2147483000, 0, 0, 2000000}, {2147483000, 0, 2147483647, 2000000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keep_aspect(c.proposed, c.edge), c.want);
  }
}

TEST(RoundToI32, HalvesAwayFromZeroAndLimits) {
  EXPECT_EQ(round_to_i32(2.5), 3);
  EXPECT_EQ(round_to_i32(-2.5), -3);
  EXPECT_EQ(round_to_i32(1e12), 2147483647);
  // Written as a subtraction because 2147483648 does not fit a 32-bit int, so its negation would
  // not be an int literal.
  EXPECT_EQ(round_to_i32(-1e12), -2147483647 - 1);
  // The unsigned version stops at zero instead of wrapping to a huge size.
  EXPECT_EQ(round_to_u32(-3), 0u);
  EXPECT_EQ(round_to_u32(1e12), 4294967295u);
}

// The edge is inferred by comparing the sides of the two rectangles. A tool that sets a new size
// and keeps the top-left corner moves the right and bottom sides, exactly as a bottom-right drag
// does.
TEST(DraggedEdge, ReadFromWhatMoved) {
  const PixelRect before{100, 100, 1704, 926};
  const struct {
    const char* name;
    PixelRect after;
    SizingEdge want;
  } cases[] = {
      {"right", {100, 100, 1800, 926}, SizingEdge::Right},
      {"left", {0, 100, 1704, 926}, SizingEdge::Left},
      {"bottom", {100, 100, 1704, 1000}, SizingEdge::Bottom},
      {"top", {100, 50, 1704, 926}, SizingEdge::Top},
      {"top-left", {0, 50, 1704, 926}, SizingEdge::TopLeft},
      {"top-right", {100, 50, 1800, 926}, SizingEdge::TopRight},
      {"bottom-left", {0, 100, 1704, 1000}, SizingEdge::BottomLeft},
      {"bottom-right, or a tool setting both", {100, 100, 1600, 800}, SizingEdge::BottomRight},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dragged_edge(before, c.after), c.want);
  }
}

// No value means the window may stay as it is. Otherwise the ratio follows the moved edge: with
// the top and right moved, 1500 wide needs 800 high, so the top goes to 855 - 800 = 55.
TEST(UnaskedSizeCorrection, FollowsTheEdgeThatMoved) {
  const PixelSize minimum{940, 501};
  const PixelRect before{0, 0, 1604, 855};
  const struct {
    const char* name;
    PixelRect got;
    bool maximized_or_tiled;
    std::optional<PixelRect> want;
  } cases[] = {
      // 900 x 1.875 = 1687.5: the bottom edge drives the width.
      {"the bottom edge dragged down", {0, 0, 1604, 900}, false, PixelRect{0, 0, 1688, 900}},
      {"the right edge dragged", {0, 0, 1500, 855}, false, PixelRect{0, 0, 1500, 800}},
      {"a top corner keeps the bottom", {0, 100, 1500, 855}, false, PixelRect{0, 55, 1500, 855}},
      {"a tool sets both", {0, 0, 1500, 700}, false, PixelRect{0, 0, 1500, 800}},
      {"already in ratio", {0, 0, 1500, 800}, false, std::nullopt},
      {"maximised or tiled is left alone", {0, 0, 1920, 1080}, true, std::nullopt},
      {"too narrow is raised to the minimum", {0, 0, 600, 300}, false, PixelRect{0, 0, 940, 501}},
      {"too low after the ratio", {0, 0, 941, 100}, false, PixelRect{0, 0, 941, 502}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unasked_size_correction(before, c.got, minimum, c.maximized_or_tiled), c.want);
  }
}

// The spare space is halved and truncated: (1920 - 1485) / 2 = 217.5 gives 217.
TEST(CentreIn, TruncatesHalvesAndKeepsInsideOnlyWhenAsked) {
  EXPECT_EQ(centre_in({0, 0, 1920, 1040}, {1485, 763}, true), (PixelPoint{217, 138}));
  // Bigger than the area: the work area keeps the corner at its top-left, a monitor does not.
  EXPECT_EQ(centre_in({0, 0, 800, 600}, {940, 501}, true), (PixelPoint{0, 49}));
  // Truncation is towards zero: -141 / 2 = -70.5 gives -70, where rounding down would give -71.
  EXPECT_EQ(centre_in({0, 0, 800, 600}, {941, 501}, false), (PixelPoint{-70, 49}));
  // The area's own origin is added: 1920 + (1920 - 1604) / 2 = 2078 and 24 + (1056 - 826) / 2 =
  // 139.
  EXPECT_EQ(centre_in({1920, 24, 3840, 1080}, {1604, 826}, true), (PixelPoint{2078, 139}));
}

// Width and height are physical pixels; the scale only matters when a function converts them to
// logical ones.
WindowSnapshot shown(std::int32_t w, std::int32_t h, double scale = 1) {
  WindowSnapshot s;
  s.visible = true;
  s.scale = scale;
  s.client_width = w;
  s.client_height = h;
  s.outer_left = 150;
  s.outer_top = 108;
  return s;
}

// The size limits apply to logical pixels, but the placement stores the physical size. A scale of
// zero allows no conversion, so it yields no placement.
TEST(PlacementOf, OnlyAVisibleLargeEnoughWindow) {
  EXPECT_EQ(placement_of(shown(1604, 826)), (WindowPlacement{150, 108, false, 1604, 826}));
  EXPECT_EQ(placement_of(shown(1010, 540)), (WindowPlacement{150, 108, false, 1010, 540}));
  EXPECT_FALSE(placement_of(shown(1000, 826)));  // 1000 logical wide
  EXPECT_FALSE(placement_of(shown(1604, 539)));
  EXPECT_FALSE(placement_of(shown(2000, 1070, 2)));  // 1000 x 535 logical
  EXPECT_TRUE(placement_of(shown(2020, 1080, 2)));
  auto hidden = shown(1604, 826);
  hidden.visible = false;
  EXPECT_FALSE(placement_of(hidden));
  auto no_scale = shown(1604, 826, 0);
  EXPECT_FALSE(placement_of(no_scale));
}

// The tolerance includes 4 itself and holds separately for width, height, left and top.
TEST(PlacementMatches, WithinFourPixelsOrMaximised) {
  WindowPlacement placement{150, 108, false, 1604, 826};
  struct Case {
    const char* name;
    std::int32_t dw, dh, dx, dy;
    bool maximized, want;
  };
  const Case cases[] = {
      {"exact", 0, 0, 0, 0, false, true},      {"four off everywhere", 4, -4, 4, -4, false, true},
      {"five wide", 5, 0, 0, 0, false, false}, {"five left", 0, 0, -5, 0, false, false},
      {"five high", 0, 5, 0, 0, false, false}, {"maximised window", 0, 0, 0, 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto window = shown(1604 + c.dw, 826 + c.dh);
    window.outer_left += c.dx;
    window.outer_top += c.dy;
    window.maximized = c.maximized;
    EXPECT_EQ(placement_matches(placement, window), c.want);
  }
  // For a maximised placement only the window's maximised flag counts: the 10x10 size does not
  // prevent the match below.
  WindowPlacement maximized{0, 0, true, 1920, 1080};
  auto window = shown(10, 10);
  EXPECT_FALSE(placement_matches(maximized, window));
  window.maximized = true;
  EXPECT_TRUE(placement_matches(maximized, window));
}

// The remembered size is multiplied by the new density over the one the platform already applies:
// 1604 x 1.5 / 1 = 2406.
TEST(DensityChangeSize, ScalesTheRememberedClient) {
  WindowPlacement placement{0, 0, false, 1604, 826};
  EXPECT_EQ(density_change_size(placement, 1.5, 1), (ClientSize{2406, 1239}));
  // The platform already at the new density: the remembered size unchanged.
  EXPECT_EQ(density_change_size(placement, 2, 2), (ClientSize{1604, 826}));
  EXPECT_EQ(density_change_size(placement, 1.25, 1), (ClientSize{2005, 1033}));  // 1032.5 rounds up
  // No size comes back without a placement, for a maximised one, or when the current scale is zero
  // and cannot divide.
  EXPECT_FALSE(density_change_size(std::nullopt, 2, 1));
  EXPECT_FALSE(density_change_size(WindowPlacement{0, 0, true, 1604, 826}, 2, 1));
  EXPECT_FALSE(density_change_size(placement, 2, 0));
}

// The texts are compared whole, so separators, accents and the two decimals of the scale all
// count.
TEST(GeometryLines, Texts) {
  WindowSnapshot s = shown(3208, 1652, 2);
  s.monitor_width = 3840;
  s.monitor_height = 2160;
  EXPECT_EQ(geometry_line("recolocada", s),
            "ventana: recolocada · 3208×1652 px (escala 2.00 → 1604×826 lógicos) · en 150,108 · pantalla 3840×2160 · "
            "maximizada false · visible true");
  // The same snapshot is reused, so the position and monitor size set above must reappear in the
  // next line.
  s.visible = false;
  s.maximized = true;
  s.scale = 1.25;
  s.client_width = 1000;
  s.client_height = 500;
  EXPECT_EQ(geometry_line("termina sesión", s),
            "ventana: termina sesión · 1000×500 px (escala 1.25 → 800×400 lógicos) · en 150,108 · pantalla 3840×2160 · "
            "maximizada true · visible false");
  EXPECT_EQ(density_change_line(1.5, 2406, 1239),
            "ventana: cambia la densidad de la pantalla a 1.50 · el gestor de ventanas propone 2406×1239 px");
}

}  // namespace
}  // namespace larkspool::client_host
