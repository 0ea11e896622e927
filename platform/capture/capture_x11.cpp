// Linux backend of capture.h for the X display: the connections and the outputs (the capture
// of one output is x11_output_capture.cpp). Each output's capture has its own connection, so its
// events and errors are its own.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <mutex>
#include <utility>

#include "platform/capture/detail/capture_x11.h"
#include "platform/detail/x_connection.h"
#include "platform/display/x_display_layout.h"

namespace larkspool::platform::detail {

using Connection = XConnection;

ScreenFormat screen_format(Display* display, int screen) {
  Visual* visual = DefaultVisual(display, screen);
  auto depth = static_cast<std::uint32_t>(DefaultDepth(display, screen));
  bool bgrx = (depth == 24 || depth == 32) && visual->red_mask == 0xFF0000 && visual->green_mask == 0xFF00 &&
              visual->blue_mask == 0xFF;
  return {depth, bgrx};
}

std::string screen_name(const std::string& display_name, int screen) {
  // The display's name without a screen of its own: ":1.0" and ":1" both name display 1.
  auto colon = display_name.rfind(':');
  auto dot = display_name.find('.', colon == std::string::npos ? 0 : colon);
  return display_name.substr(0, dot) + "." + std::to_string(screen);
}

// Current screen sizes, side by side from the left.
std::vector<DesktopRect> screen_rects(Display* display) {
  std::vector<DesktopRect> rects;
  std::int32_t left = 0;
  for (int s = 0; s < ScreenCount(display); ++s) {
    Window root_return;
    int x, y;
    unsigned width = 0, height = 0, border, depth;
    if (!XGetGeometry(display, RootWindow(display, s), &root_return, &x, &y, &width, &height, &border, &depth)) {
      width = static_cast<unsigned>(DisplayWidth(display, s));
      height = static_cast<unsigned>(DisplayHeight(display, s));
    }
    rects.push_back({left, 0, left + static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)});
    left += static_cast<std::int32_t>(width);
  }
  return rects;
}

// X rows into B, G, R, A rows with an opaque alpha (an X screen leaves that byte undefined). It runs
// on every captured frame, so sixteen pixels go at a time: the compiler leaves the plain loop scalar.
void copy_opaque(const std::byte* rows, std::size_t row_pitch, std::uint32_t width, std::uint32_t height,
                 std::byte* destination, std::size_t pitch) {
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto* source = reinterpret_cast<const std::uint32_t*>(rows + std::size_t(y) * row_pitch);
    auto* out = reinterpret_cast<std::uint32_t*>(destination + y * pitch);
    std::uint32_t x = 0;
#if defined(__SSE2__)
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    for (; x + 16 <= width; x += 16) {
      for (std::uint32_t lane = 0; lane < 16; lane += 4) {
        __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + x + lane));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + lane), _mm_or_si128(pixels, alpha));
      }
    }
#endif
    for (; x < width; ++x) out[x] = source[x] | 0xFF000000u;
  }
}

struct X11CaptureAdapter::Impl {
  std::mutex mutex;  // the description connection serves one call at a time
  std::unique_ptr<Connection> connection;
  std::string display_name;
  PlatformOptions displays;  // the display choice whose outputs are the regions
};

X11CaptureAdapter::X11CaptureAdapter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11CaptureAdapter::~X11CaptureAdapter() = default;

std::unique_ptr<X11CaptureAdapter> X11CaptureAdapter::open(const std::string& display_name, PlatformOptions displays) {
  auto connection = Connection::open(display_name);
  if (!connection) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->display_name = connection->name();
  impl->displays = std::move(displays);
  impl->connection = std::move(connection);
  return std::unique_ptr<X11CaptureAdapter>(new X11CaptureAdapter(std::move(impl)));
}

// When XRandR serves the displays of this X display, its outputs are the displays on the desktop,
// each the region of the screen its monitor shows (the virtual display's included), so a capture
// follows what a session prepared; otherwise each X screen is one output.
std::optional<std::vector<DisplayRegion>> X11CaptureAdapter::regions() {
  auto layout = x_display_layout(impl_->displays);
  if (layout.regions.empty() || layout.x_display != impl_->display_name) return std::nullopt;
  return std::move(layout.regions);
}

CaptureResult<std::vector<CaptureOutput>> X11CaptureAdapter::outputs() {
  std::vector<CaptureOutput> found;
  if (auto shown = regions()) {
    for (const auto& r : *shown)
      found.push_back(
          {r.device, {r.x, r.y, r.x + static_cast<std::int32_t>(r.width), r.y + static_cast<std::int32_t>(r.height)}});
    return found;
  }
  std::lock_guard lock(impl_->mutex);
  auto& connection = *impl_->connection;
  if (connection.lost()) return std::unexpected(CaptureFailure::of(CaptureFailure::Kind::Lost));
  auto rects = screen_rects(connection.get());
  if (connection.lost()) return std::unexpected(CaptureFailure::of(CaptureFailure::Kind::Lost));
  for (std::size_t s = 0; s < rects.size(); ++s)
    found.push_back({screen_name(impl_->display_name, static_cast<int>(s)), rects[s]});
  return found;
}

CaptureResult<std::unique_ptr<OutputCapture>> X11CaptureAdapter::open_output(std::string_view output) {
  if (auto shown = regions()) {
    for (const auto& r : *shown)
      if (r.device == output) return open_x11_output_capture(impl_->display_name, 0, r);
    return std::unexpected(CaptureFailure::of(CaptureFailure::Kind::Gone));
  }
  int screens = 0;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->connection->lost()) return std::unexpected(CaptureFailure::of(CaptureFailure::Kind::Lost));
    screens = ScreenCount(impl_->connection->get());
  }
  for (int s = 0; s < screens; ++s)
    if (screen_name(impl_->display_name, s) == output)
      return open_x11_output_capture(impl_->display_name, s, std::nullopt);
  return std::unexpected(CaptureFailure::of(CaptureFailure::Kind::Gone));
}

std::optional<std::vector<std::byte>> X11CaptureAdapter::snapshot(const DesktopRect& area) {
  std::lock_guard lock(impl_->mutex);
  auto& connection = *impl_->connection;
  if (connection.lost() || area.width() <= 0 || area.height() <= 0) return std::nullopt;
  Display* d = connection.get();
  auto rects = screen_rects(d);
  for (std::size_t s = 0; s < rects.size(); ++s) {
    const auto& r = rects[s];
    if (area.left < r.left || area.top < r.top || area.right > r.right || area.bottom > r.bottom) continue;
    if (!screen_format(d, static_cast<int>(s)).bgrx) return std::nullopt;
    XImage* image = XGetImage(d, RootWindow(d, static_cast<int>(s)), area.left - r.left, area.top - r.top,
                              static_cast<unsigned>(area.width()), static_cast<unsigned>(area.height()), AllPlanes,
                              ZPixmap);
    connection.take_error();
    if (image == nullptr) return std::nullopt;
    std::vector<std::byte> pixels(std::size_t(area.width()) * area.height() * 4);
    copy_opaque(reinterpret_cast<const std::byte*>(image->data), std::size_t(image->bytes_per_line),
                static_cast<std::uint32_t>(area.width()), static_cast<std::uint32_t>(area.height()), pixels.data(),
                std::size_t(area.width()) * 4);
    XDestroyImage(image);
    return pixels;
  }
  return std::nullopt;
}

}  // namespace larkspool::platform::detail
