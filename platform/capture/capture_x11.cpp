// Linux backend of capture.h for the X display: the connections, the adapter and its outputs (the
// duplication of one output is x11_duplication.cpp). Each duplication has its own connection, so its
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

// The format number of a screen's default visual.
std::uint32_t screen_format(Display* display, int screen) {
  Visual* visual = DefaultVisual(display, screen);
  int depth = DefaultDepth(display, screen);
  if ((depth == 24 || depth == 32) && visual->red_mask == 0xFF0000 && visual->green_mask == 0xFF00 &&
      visual->blue_mask == 0xFF)
    return capture_format::bgra8;
  if (depth == 16) return capture_format::b5g6r5;
  return 0;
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

CaptureResult<AdapterDesc> X11CaptureAdapter::desc() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->connection->lost()) return std::unexpected(capture_status::access_lost);
  Display* d = impl_->connection->get();
  return AdapterDesc{std::string(ServerVendor(d)) + " (" + impl_->display_name + ")", false};
}

// When XRandR serves the displays of this X display, its outputs are the displays on the desktop,
// each the region of the screen its monitor shows (the virtual display's included), so a capture
// follows what a session prepared; otherwise each X screen is one output.
std::optional<std::vector<DisplayRegion>> X11CaptureAdapter::regions() {
  auto layout = x_display_layout(impl_->displays);
  if (layout.regions.empty() || layout.x_display != impl_->display_name) return std::nullopt;
  return std::move(layout.regions);
}

std::uint32_t X11CaptureAdapter::output_count() {
  if (auto shown = regions()) return static_cast<std::uint32_t>(shown->size());
  std::lock_guard lock(impl_->mutex);
  if (impl_->connection->lost()) return 0;
  return static_cast<std::uint32_t>(ScreenCount(impl_->connection->get()));
}

CaptureResult<OutputDesc> X11CaptureAdapter::output_desc(std::uint32_t output) {
  if (auto shown = regions()) {
    if (output >= shown->size()) return std::unexpected(capture_status::not_found);
    const auto& r = (*shown)[output];
    DesktopRect rect{r.x, r.y, r.x + static_cast<std::int32_t>(r.width), r.y + static_cast<std::int32_t>(r.height)};
    return OutputDesc{r.device, rect, true, std::uint64_t{output} + 1};
  }
  std::lock_guard lock(impl_->mutex);
  auto& connection = *impl_->connection;
  if (connection.lost()) return std::unexpected(capture_status::access_lost);
  auto rects = screen_rects(connection.get());
  if (connection.lost()) return std::unexpected(capture_status::access_lost);
  if (output >= rects.size()) return std::unexpected(capture_status::not_found);
  return OutputDesc{"\\\\.\\DISPLAY" + std::to_string(output + 1), rects[output], true, std::uint64_t{output} + 1};
}

CaptureResult<OutputColourDesc> X11CaptureAdapter::output_colour(std::uint32_t output) {
  if (output >= output_count()) return std::unexpected(capture_status::not_found);
  return OutputColourDesc{};  // X screens are SDR, 8 bits per colour
}

CaptureResult<std::unique_ptr<OutputDuplication>> X11CaptureAdapter::duplicate(std::uint32_t output) {
  if (auto shown = regions()) {
    if (output >= shown->size()) return std::unexpected(capture_status::not_found);
    return open_x11_duplication(impl_->display_name, 0, (*shown)[output]);
  }
  return open_x11_duplication(impl_->display_name, static_cast<int>(output), std::nullopt);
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
    if (screen_format(d, static_cast<int>(s)) != capture_format::bgra8) return std::nullopt;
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

void X11CaptureAdapter::repaint() {
  std::lock_guard lock(impl_->mutex);
  auto& connection = *impl_->connection;
  if (connection.lost()) return;
  Display* d = connection.get();
  for (int s = 0; s < ScreenCount(d); ++s) XClearArea(d, RootWindow(d, s), 0, 0, 0, 0, True);
  XFlush(d);
}

}  // namespace larkspool::platform::detail
