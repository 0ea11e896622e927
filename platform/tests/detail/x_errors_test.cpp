// Xlib's one pair of handlers and the registry of our connections, on a private Xvfb: a refused
// request on a connection of ours never ends the process; a Kept connection's error is there for
// the thread that made the request, and only for it, an Ignored one's for nobody; a lost server
// marks a registered connection lost and the process lives on.
#include <gtest/gtest.h>

#include <thread>

// After gtest: Xlib's macros (None, Bool) would break its templates.
#include <X11/Xlib.h>

#include "platform/detail/x_connection.h"
#include "platform/detail/x_errors.h"
#include "testkit/desktop/private_xvfb.h"

namespace larkspool::platform::detail {
namespace {

constexpr Window no_such_window = 0x7ffff0;

TEST(XErrors, OurConnectionsKeepOrIgnoreTheirErrorsAndOutliveTheirServer) {
  auto xvfb = testkit::PrivateXvfb::start();
  ASSERT_TRUE(xvfb) << xvfb.error().detail;
  auto kept = XConnection::open((*xvfb)->display());
  ASSERT_TRUE(kept);
  Display* ignored = XOpenDisplay((*xvfb)->display().c_str());
  ASSERT_NE(ignored, nullptr);
  auto registration = register_x_display(ignored, XErrorUse::Ignored, nullptr);

  XDestroyWindow(ignored, no_such_window);
  XSync(ignored, False);
  EXPECT_EQ(take_x_error(), 0);

  XDestroyWindow(kept->get(), no_such_window);
  EXPECT_EQ(kept->sync_error(), BadWindow);
  EXPECT_EQ(kept->take_error(), 0);  // taken once

  int other_thread = 0;
  std::thread([&] {
    XDestroyWindow(kept->get(), no_such_window);
    other_thread = kept->sync_error();
  }).join();
  EXPECT_EQ(other_thread, BadWindow);
  EXPECT_EQ(kept->take_error(), 0);

  XCloseDisplay(ignored);
  unregister_x_display(ignored, registration);

  (*xvfb)->kill();
  XNoOp(kept->get());
  XSync(kept->get(), False);
  EXPECT_TRUE(kept->lost());
}

}  // namespace
}  // namespace larkspool::platform::detail
