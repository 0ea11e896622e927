// The desktop the video benchmarks capture: a private X server's screen redrawn every frame.
#include "bench/bench_video_desktop.h"

#include <chrono>

#include "bench/bench_video_scene.h"

// Last: its macros (None, Bool, Status) would rewrite the headers above.
#include <X11/Xlib.h>

namespace larkspool::bench_video {

// A failed open leaves `display_` null: the thread then returns at once, `shown()` stays 0 and
// `stop()` gives an empty list.
Redraw::Redraw(const std::string& display, Size size, Desktop desktop) : display_(XOpenDisplay(display.c_str())) {
  thread_ = std::thread([this, desktop, size] {
    if (display_ == nullptr) return;
    Window root = RootWindow(display_, DefaultScreen(display_));
    Window target = root;
    if (desktop == Desktop::Window) {
      target = XCreateSimpleWindow(display_, root, window_x, window_y, window_width, window_height, 0, 0, 0x404040);
      XMapWindow(display_, target);
    }
    GC gc = XCreateGC(display_, target, 0, nullptr);
    for (unsigned n = 0; !stop_; ++n) {
      auto start = std::chrono::steady_clock::now();
      int bands = desktop == Desktop::Whole ? band_count(int(size.height)) : window_height / band_rows;
      for (int band = 0; band < bands; ++band)
        for (const auto& fill : band_fills(n, band, int(size.width))) {
          XSetForeground(display_, gc, fill.colour);
          int x = fill.x, width = fill.width;
          if (desktop == Desktop::Window) {
            // Fills are laid out for a 1920-pixel row: x = 960 lands at 200, and a width of 4
            // would become 0 without the minimum of one pixel.
            x = x * window_width / 1920;
            width = std::max(1, width * window_width / 1920);
          }
          XFillRectangle(display_, target, gc, x, band * band_rows, unsigned(width), band_rows);
        }
      // Xlib only queues the fills; waiting for the server here makes the time below cover the
      // drawing itself.
      XSync(display_, False);
      // Stored after the sync, so a reader never sees a number whose picture is still being drawn.
      shown_.store(n, std::memory_order_release);
      draws_.push_back(std::uint32_t(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count()));
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    XFreeGC(display_, gc);
    // The root window belongs to the server, so only a window created here is destroyed.
    if (target != root) XDestroyWindow(display_, target);
  });
}

Redraw::~Redraw() {
  // The thread uses the connection until it ends, so it is joined before the close.
  stop();
  if (display_ != nullptr) XCloseDisplay(display_);
}

const std::vector<std::uint32_t>& Redraw::stop() {
  stop_ = true;
  // Joining first makes `draws_` readable without a lock; a second call finds nothing to join and
  // returns the same list.
  if (thread_.joinable()) thread_.join();
  return draws_;
}

}  // namespace larkspool::bench_video
