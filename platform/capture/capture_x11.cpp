// Linux backend of capture.h for the X display: XShm copies, XDamage for new images, XFixes for
// the pointer. Each duplication has its own connection, so its events and errors are its own.
#include <sys/ipc.h>
#include <sys/shm.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "platform/detail/capture_x11.h"
#include "platform/detail/x_lost_display.h"
#include "platform/detail/x_connection.h"
#include "platform/display/displays.h"

namespace larkspool::platform::detail {

namespace {

// Xlib reports protocol errors through one process-wide handler; errors of our connections are
// kept for the thread that made the call, the others go to whoever handled them before.
std::mutex registry_mutex;
std::set<Display*>& our_displays() {
  static std::set<Display*> displays;
  return displays;
}
XErrorHandler previous_error_handler = nullptr;
thread_local int pending_x_error = 0;

int on_x_error(Display* display, XErrorEvent* event) {
  bool ours;
  {
    std::lock_guard lock(registry_mutex);
    ours = our_displays().count(display) != 0;
  }
  if (ours) {
    if (pending_x_error == 0) pending_x_error = event->error_code;
    return 0;
  }
  return previous_error_handler != nullptr ? previous_error_handler(display, event) : 0;
}

// A lost connection of ours marks its flag instead of ending the process: the process-wide handler
// returns for it (Xlib's own would exit), then the connection's exit handler runs.
XIOErrorHandler previous_io_handler = nullptr;
int on_io_error(Display* display) {
  bool ours;
  {
    std::lock_guard lock(registry_mutex);
    ours = our_displays().count(display) != 0;
  }
  if (!ours && previous_io_handler != nullptr) return previous_io_handler(display);
  return 0;
}
void on_io_exit(Display* display, void* flag) {
  static_cast<std::atomic<bool>*>(flag)->store(true);
  settle_lost_display(display);
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::unique_ptr<XConnection> XConnection::open(const std::string& name) {
  init_x_threads();
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (display == nullptr) return nullptr;
  return std::unique_ptr<XConnection>(new XConnection(display));
}

XConnection::XConnection(Display* display) : display_(display), dead_(std::make_unique<std::atomic<bool>>(false)) {
  {
    std::lock_guard lock(registry_mutex);
    our_displays().insert(display_);
  }
  XSetIOErrorExitHandler(display_, on_io_exit, dead_.get());
}

XConnection::~XConnection() {
  {
    std::lock_guard lock(registry_mutex);
    our_displays().erase(display_);
  }
  if (!lost()) XCloseDisplay(display_);
}

int XConnection::take_error() { return std::exchange(pending_x_error, 0); }

namespace {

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
void copy_opaque(const XImage* image, std::uint32_t width, std::uint32_t height, std::byte* destination,
                 std::size_t pitch) {
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto* source = reinterpret_cast<const std::uint32_t*>(image->data + std::size_t(y) * image->bytes_per_line);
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

class X11Duplication final : public OutputDuplication {
 public:
  // With a region, the part of screen 0 that the RandR monitor of that name shows.
  static CaptureResult<std::unique_ptr<OutputDuplication>> open(const std::string& display_name, int screen,
                                                                const std::optional<DisplayRegion>& region = {}) {
    auto connection = Connection::open(display_name);
    if (!connection) return std::unexpected(capture_status::access_lost);
    Display* d = connection->get();
    if (screen >= ScreenCount(d)) return std::unexpected(capture_status::not_found);
    int damage_event, damage_error, fixes_event, fixes_error;
    if (!XDamageQueryExtension(d, &damage_event, &damage_error) || !XFixesQueryExtension(d, &fixes_event, &fixes_error))
      return std::unexpected(capture_status::unsupported);
    auto rects = screen_rects(d);
    DuplicationDesc desc{static_cast<std::uint32_t>(rects[screen].width()),
                         static_cast<std::uint32_t>(rects[screen].height()), screen_format(d, screen), true};
    if (region) {
      desc.width = region->width;
      desc.height = region->height;
    }
    auto dup = std::unique_ptr<X11Duplication>(new X11Duplication(std::move(connection), screen, desc));
    if (region) {
      dup->region_ = *region;
      dup->monitor_ = XInternAtom(d, region->monitor.c_str(), False);
      if (auto same = dup->check_screen(); !same) return std::unexpected(same.error());
    }
    dup->damage_event_ = damage_event;
    dup->fixes_event_ = fixes_event;
    dup->damage_ = XDamageCreate(d, dup->root_, XDamageReportNonEmpty);
    XFixesSelectCursorInput(d, dup->root_, XFixesDisplayCursorNotifyMask);
    if (int error = dup->connection_->sync_error(); error != 0 || dup->connection_->lost())
      return std::unexpected(dup->connection_->status(error));
    dup->attach_shm();
    return std::unique_ptr<OutputDuplication>(std::move(dup));
  }

  ~X11Duplication() override {
    // With the server gone only the requests are skipped: the image and the shared segment are
    // this process's own memory, and a capture reopened after each loss would pile them up.
    bool lost = connection_->lost();
    Display* d = connection_->get();
    if (image_ != nullptr) {
      if (shm_attached_ && !lost) XShmDetach(d, &shm_);
      XDestroyImage(image_);
    }
    if (shm_.shmaddr != nullptr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
    if (lost) return;
    XDamageDestroy(d, damage_);
    XSync(d, False);
    connection_->take_error();
  }

  DuplicationDesc desc() const override { return desc_; }

  CaptureResult<DuplicatedFrame> acquire_next_frame() override {
    if (connection_->lost()) return std::unexpected(capture_status::access_lost);
    Display* d = connection_->get();
    while (!connection_->lost() && XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == damage_event_ + XDamageNotify) damaged_ = true;
      if (event.type == fixes_event_ + XFixesCursorNotify) shape_dirty_ = true;
    }
    Window root_return, child;
    int root_x = 0, root_y = 0, win_x, win_y;
    unsigned mask;
    bool on_screen = XQueryPointer(d, root_, &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask);
    if (connection_->lost()) return std::unexpected(capture_status::access_lost);
    if (int error = connection_->take_error(); error != 0) return std::unexpected(connection_->status(error));

    bool new_shape = false;
    if (shape_dirty_) {
      if (!fetch_shape()) return std::unexpected(connection_->status(connection_->take_error()));
      shape_dirty_ = false;
      new_shape = true;
    }
    std::int32_t x = root_x - shape_.hot_x - region_.x, y = root_y - shape_.hot_y - region_.y;
    bool moved = x != pointer_x_ || y != pointer_y_ || on_screen != pointer_visible_;
    if (!damaged_ && !moved && !new_shape) return std::unexpected(capture_status::wait_timeout);

    DuplicatedFrame frame;
    if (damaged_) {
      // Subtract before the copy: whatever changes after it brings a new notification.
      XDamageSubtract(d, damage_, None, None);
      frame.last_present_time = now_ns();
      damaged_ = false;
    }
    if (moved || new_shape) {
      frame.last_mouse_update_time = now_ns();
      pointer_x_ = x;
      pointer_y_ = y;
      pointer_visible_ = on_screen;
    }
    frame.pointer_x = pointer_x_;
    frame.pointer_y = pointer_y_;
    frame.pointer_visible = pointer_visible_;
    frame.pointer_shape_size = new_shape ? static_cast<std::uint32_t>(shape_bytes_.size()) : 0;
    return frame;
  }

  CaptureResult<void> copy_frame(std::span<std::byte> destination, std::size_t pitch) override {
    if (connection_->lost()) return std::unexpected(capture_status::access_lost);
    if (desc_.format != capture_format::bgra8) return std::unexpected(capture_status::unsupported);
    if (pitch < desc_.width * 4u || destination.size() < pitch * desc_.height)
      return std::unexpected(capture_status::invalid_arg);
    if (auto same = check_screen(); !same) return std::unexpected(same.error());
    Display* d = connection_->get();
    if (image_ != nullptr) {
      if (auto got = get_shared_image(); !got) return std::unexpected(got.error());
      copy_opaque(image_, desc_.width, desc_.height, destination.data(), pitch);
      return {};
    }
    XImage* image = XGetImage(d, root_, region_.x, region_.y, desc_.width, desc_.height, AllPlanes, ZPixmap);
    if (image == nullptr) return std::unexpected(connection_->status(connection_->sync_error()));
    copy_opaque(image, desc_.width, desc_.height, destination.data(), pitch);
    XDestroyImage(image);
    return {};
  }

  // The shared segment the server writes into is the image itself: no copy of 8 MB per 1080p frame.
  CaptureResult<std::optional<MappedFrame>> map_frame() override {
    if (image_ == nullptr) return std::optional<MappedFrame>{};
    if (auto same = check_screen(); !same) return std::unexpected(same.error());
    if (auto got = get_shared_image(); !got) return std::unexpected(got.error());
    return MappedFrame{reinterpret_cast<const std::byte*>(image_->data), std::size_t(image_->bytes_per_line)};
  }

  CaptureResult<PointerShapeInfo> frame_pointer_shape(std::span<std::byte> buffer) override {
    std::memcpy(buffer.data(), shape_bytes_.data(), std::min(buffer.size(), shape_bytes_.size()));
    return shape_;
  }

  CaptureResult<void> release_frame() override { return {}; }

 private:
  X11Duplication(std::unique_ptr<Connection> connection, int screen, DuplicationDesc desc)
      : connection_(std::move(connection)), screen_(screen), root_(RootWindow(connection_->get(), screen)), desc_(desc) {}

  // A screen whose size changed is a lost output: the reopen tells the capture it changed. So is a
  // region whose monitor moved, changed size or went away.
  CaptureResult<void> check_screen() {
    if (connection_->lost()) return std::unexpected(capture_status::access_lost);
    if (desc_.format != capture_format::bgra8) return std::unexpected(capture_status::unsupported);
    if (monitor_ != None) {
      int count = 0;
      bool same = false;
      if (XRRMonitorInfo* monitors = XRRGetMonitors(connection_->get(), root_, True, &count)) {
        for (int i = 0; i < count; ++i) {
          const auto& m = monitors[i];
          if (m.name == monitor_)
            same = m.x == region_.x && m.y == region_.y && m.width == static_cast<int>(desc_.width) &&
                   m.height == static_cast<int>(desc_.height);
        }
        XRRFreeMonitors(monitors);
      }
      if (connection_->lost()) return std::unexpected(capture_status::access_lost);
      connection_->take_error();
      if (!same) return std::unexpected(capture_status::access_lost);
      return {};
    }
    auto rects = screen_rects(connection_->get());
    if (connection_->lost()) return std::unexpected(capture_status::access_lost);
    if (static_cast<std::uint32_t>(rects[screen_].width()) != desc_.width ||
        static_cast<std::uint32_t>(rects[screen_].height()) != desc_.height)
      return std::unexpected(capture_status::access_lost);
    return {};
  }

  CaptureResult<void> get_shared_image() {
    if (!XShmGetImage(connection_->get(), root_, image_, region_.x, region_.y, AllPlanes) || connection_->lost())
      return std::unexpected(connection_->status(connection_->sync_error()));
    return {};
  }

  // XShm when the server offers it; the plain image request otherwise.
  void attach_shm() {
    Display* d = connection_->get();
    if (desc_.format != capture_format::bgra8 || !XShmQueryExtension(d)) return;
    image_ = XShmCreateImage(d, DefaultVisual(d, screen_), DefaultDepth(d, screen_), ZPixmap, nullptr, &shm_,
                             desc_.width, desc_.height);
    if (image_ == nullptr) return;
    shm_.shmid = shmget(IPC_PRIVATE, std::size_t(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
    if (shm_.shmid >= 0) {
      shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
      shm_.readOnly = False;
      if (shm_.shmaddr != reinterpret_cast<char*>(-1)) {
        shm_attached_ = XShmAttach(d, &shm_) && connection_->sync_error() == 0;
      }
      shmctl(shm_.shmid, IPC_RMID, nullptr);  // freed once both sides detach
    }
    if (!shm_attached_) {
      if (shm_.shmaddr != nullptr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
      shm_.shmaddr = nullptr;
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
  }

  // The X cursor: 32-bit premultiplied ARGB held in longs.
  bool fetch_shape() {
    XFixesCursorImage* cursor = XFixesGetCursorImage(connection_->get());
    if (cursor == nullptr) return false;
    shape_ = {pointer_shape_type::premultiplied, cursor->width, cursor->height, cursor->width * 4u,
              cursor->xhot, cursor->yhot};
    shape_bytes_.resize(std::size_t(cursor->width) * cursor->height * 4);
    for (std::size_t i = 0; i < std::size_t(cursor->width) * cursor->height; ++i) {
      auto argb = static_cast<std::uint32_t>(cursor->pixels[i]);
      std::memcpy(shape_bytes_.data() + i * 4, &argb, 4);  // little-endian: B, G, R, A
    }
    XFree(cursor);
    return true;
  }

  std::unique_ptr<Connection> connection_;
  int screen_;
  DisplayRegion region_;  // x and y 0 and no monitor: the whole screen
  Atom monitor_ = None;
  Window root_;
  DuplicationDesc desc_;
  Damage damage_ = 0;
  int damage_event_ = 0, fixes_event_ = 0;
  XShmSegmentInfo shm_{};
  XImage* image_ = nullptr;
  bool shm_attached_ = false;
  bool damaged_ = true;  // the first acquisition always brings the image
  bool shape_dirty_ = true;
  PointerShapeInfo shape_;
  std::vector<std::byte> shape_bytes_;
  std::int32_t pointer_x_ = INT_MIN, pointer_y_ = INT_MIN;
  bool pointer_visible_ = false;
};

}  // namespace

void init_x_threads() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    previous_error_handler = XSetErrorHandler(on_x_error);
    previous_io_handler = XSetIOErrorHandler(on_io_error);
  });
}

struct X11CaptureAdapter::Impl {
  std::mutex mutex;  // the description connection serves one call at a time
  std::unique_ptr<Connection> connection;
  std::string display_name;
};

X11CaptureAdapter::X11CaptureAdapter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11CaptureAdapter::~X11CaptureAdapter() = default;

std::unique_ptr<X11CaptureAdapter> X11CaptureAdapter::open(const std::string& display_name) {
  auto connection = Connection::open(display_name);
  if (!connection) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->display_name = connection->name();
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
  auto layout = x_display_layout();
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
    return X11Duplication::open(impl_->display_name, 0, (*shown)[output]);
  }
  return X11Duplication::open(impl_->display_name, static_cast<int>(output));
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
    copy_opaque(image, static_cast<std::uint32_t>(area.width()), static_cast<std::uint32_t>(area.height()),
                pixels.data(), std::size_t(area.width()) * 4);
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
