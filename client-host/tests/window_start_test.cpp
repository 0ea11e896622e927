// The window from its first frame: whoever started the program sees it say that it is starting
// while the web engine starts (seconds on a busy machine), never a black window, and then the page.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client-host/tests/window_fixture.h"
#include "platform/process/process.h"
#include "testkit/desktop/x_look.h"
#include "testkit/eventually.h"

namespace larkspool::client_host {
namespace {

using namespace window_desk;

enum class Shown { Undrawn, Black, Note, Page };

const char* name_of(Shown s) {
  switch (s) {
    case Shown::Undrawn: return "undrawn";
    case Shown::Black: return "black";
    case Shown::Note: return "note";
    case Shown::Page: return "page";
  }
  return "?";
}

std::string names(const std::vector<Shown>& seen) {
  std::string out;
  for (auto s : seen) out += std::string(out.empty() ? "" : " → ") + name_of(s);
  return out;
}

// What a band across the window's middle shows: black alone; the starting note (a few grey text
// pixels on black); the screen behind a window not drawn yet (Xvfb's root weave, black and white
// pixels alone); or the page, whose picture and drawings leave little pure black.
Shown judge(const testkit::XLook::Area& band) {
  std::size_t black = 0, white = 0, grey = 0;
  for (auto p : band.rgb) {
    int r = int(p >> 16 & 0xff), g = int(p >> 8 & 0xff), b = int(p & 0xff);
    if (p == 0)
      ++black;
    else if (p == 0xffffff)
      ++white;
    else if (std::abs(r - g) < 32 && std::abs(g - b) < 32 && g > 0x40)
      ++grey;
  }
  std::size_t all = band.rgb.size();
  if (black == all) return Shown::Black;
  if (black + white == all) return Shown::Undrawn;
  if (black * 100 >= all * 95 && grey >= 20) return Shown::Note;
  if (black * 2 < all) return Shown::Page;
  return Shown::Undrawn;
}

TEST_F(WindowTest, TheWindowSaysItIsStartingUntilThePageShows) {
  boot({1920, 1080});
  auto look = testkit::XLook::open(x_->display());
  ASSERT_TRUE(look) << look.error().detail;
  auto finder = window_finder();
  ASSERT_TRUE(finder) << finder.error().detail;
  start({});
  ASSERT_TRUE(eventually([&] { return !platform::process_running(*finder); }));
  ASSERT_EQ(platform::exit_status(*finder), 0);

  // From its showing until the page is there, each change of what the window shows. The window is
  // 1604×826 at 150,108 on this screen; the note stands in its middle.
  std::vector<Shown> seen;
  EXPECT_TRUE(eventually([&] {
    auto band = (*look)->area(150, 108 + 413 - 60, 1604, 120);
    if (!band) return false;
    auto now = judge(*band);
    if (seen.empty() || seen.back() != now) seen.push_back(now);
    return now == Shown::Page;
  })) << names(seen);
  // The first thing drawn says that the window is starting, and it stays until the page paints
  // over it: the window is never black in between.
  auto drawn = std::find_if(seen.begin(), seen.end(), [](Shown s) { return s == Shown::Note || s == Shown::Page; });
  ASSERT_NE(drawn, seen.end()) << names(seen);
  EXPECT_STREQ(name_of(*drawn), "note") << names(seen);
  EXPECT_EQ(std::find(drawn, seen.end(), Shown::Black), seen.end()) << names(seen);
}

}  // namespace
}  // namespace larkspool::client_host
