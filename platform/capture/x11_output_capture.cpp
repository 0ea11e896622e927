// One output of the X display, captured without a synchronous round trip on a frame's path: the
// server's events say what changed (XDamage for the image, XFixes for the cursor's shape, the root's
// ConfigureNotify for the screen size and the RandR monitors), the pointer's position comes from
// a query whose reply is taken when it is there, and the image from XShm requests into a ring of
// shared segments, whose replies are the only ones a frame waits for. Each segment is brought up
// to date only in the bands of rows the server said changed since it was last written, so a small
// change costs the server a small copy. Xlib reads the events; the
// requests that need a cookie go through the XCB connection under it, in the same request stream.
#include <errno.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>  // xcb_poll_for_reply

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/capture/detail/capture_x11.h"
#include "platform/detail/x_connection.h"

namespace larkspool::platform::detail {

namespace {

using Kind = CaptureFailure::Kind;

// A refusal with X's code: a server out of resources (BadAlloc) may serve the next try.
CaptureFailure x_refusal(int x_error) {
  auto code = static_cast<std::uint8_t>(x_error);
  return CaptureFailure::x(x_error == BadAlloc ? Kind::Busy : Kind::Refused, code);
}

// An X failure: a lost connection, or a refusal without a code, is a lost output.
CaptureFailure x_failure(const XConnection& connection, int x_error) {
  if (connection.lost() || x_error == 0) return CaptureFailure::of(Kind::Lost);
  return x_refusal(x_error);
}

const auto lost = std::unexpected(CaptureFailure::of(Kind::Lost));
const auto unsupported = std::unexpected(CaptureFailure::of(Kind::Unsupported));

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

template <class T>
struct FreeReply {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

// A shared segment the server writes one image into.
struct Segment {
  int id = -1;
  std::byte* address = nullptr;
  xcb_shm_seg_t xid = 0;  // 0: not attached
};

// Two segments: the image the caller may still be reading stays whole while the next one is
// written, also when that copy fails half way.
constexpr std::size_t ring_size = 2;

class X11OutputCapture final : public OutputCapture {
 public:
  static CaptureResult<std::unique_ptr<OutputCapture>> open(const std::string& display_name, int screen,
                                                            const std::optional<DisplayRegion>& region) {
    auto connection = XConnection::open(display_name);
    if (!connection) return lost;
    Display* d = connection->get();
    if (screen >= ScreenCount(d)) return std::unexpected(CaptureFailure::of(Kind::Gone));
    int damage_event, damage_error, fixes_event, fixes_error;
    if (!XDamageQueryExtension(d, &damage_event, &damage_error) || !XFixesQueryExtension(d, &fixes_event, &fixes_error))
      return unsupported;
    // Size changes are told from here on, so the size read next is never missed.
    XSelectInput(d, RootWindow(d, screen), StructureNotifyMask);
    auto rects = screen_rects(d);
    ImageLayout layout{static_cast<std::uint32_t>(rects[screen].width()),
                       static_cast<std::uint32_t>(rects[screen].height()), screen_format(d, screen)};
    auto capture = std::unique_ptr<X11OutputCapture>(new X11OutputCapture(std::move(connection), screen, layout));
    capture->screen_width_ = layout.width;
    capture->screen_height_ = layout.height;
    if (region) {
      capture->layout_.width = region->width;
      capture->layout_.height = region->height;
      capture->region_ = *region;
      capture->monitor_ = XInternAtom(d, region->monitor.c_str(), False);
      if (!capture->monitor_unchanged()) return lost;
    }
    capture->damage_event_ = damage_event;
    capture->fixes_event_ = fixes_event;
    // Each growth of the damaged area is told with its rectangle: the rows to copy.
    capture->damage_ = XDamageCreate(d, capture->root_, XDamageReportDeltaRectangles);
    XFixesSelectCursorInput(d, capture->root_, XFixesDisplayCursorNotifyMask);
    if (int error = capture->connection_->sync_error(); error != 0 || capture->connection_->lost())
      return std::unexpected(x_failure(*capture->connection_, error));
    capture->attach_segments();
    return std::unique_ptr<OutputCapture>(std::move(capture));
  }

  ~X11OutputCapture() override {
    // With the server gone only the requests are skipped: the segments are this process's own
    // memory, and a capture reopened after each loss would pile them up.
    bool lost = broken();
    for (auto& segment : ring_) {
      if (segment.xid != 0 && !lost) xcb_shm_detach(xcb_, segment.xid);
      if (segment.address != nullptr) shmdt(segment.address);
    }
    if (lost) return;
    Display* d = connection_->get();
    XDamageDestroy(d, damage_);
    XSync(d, False);
    connection_->take_error();
  }

  ImageLayout layout() const override { return layout_; }

  CaptureResult<std::optional<ScreenChange>> next_change() override {
    if (!read_events()) return lost;
    if (auto same = check_layout(); !same) return std::unexpected(same.error());
    take_pointer(false);

    bool new_shape = false;
    if (shape_dirty_) {
      // A round trip, but only when the server said the shape changed. A shape the server cannot
      // give (Xvfb's cursor-font cursors come back as nothing, with no error) keeps the last one:
      // the capture itself is fine.
      shape_dirty_ = false;
      if (fetch_shape()) {
        new_shape = true;
      } else if (int error = connection_->take_error(); error != 0 || broken()) {
        return std::unexpected(failure(error));
      }
    }
    bool damaged = damaged_;
    if (damaged) {
      // Subtract before the copy: whatever changes after it brings a new notification. The
      // pointer is asked for just before the image: its reply comes first, so it costs no wait.
      XDamageSubtract(connection_->get(), damage_, None, None);
      damaged_ = false;
      if (pointer_pending_) xcb_discard_reply(xcb_, std::exchange(pointer_pending_, std::nullopt)->sequence);
      ask_pointer();
      if (segments_attached()) {
        if (auto got = take_image(); !got) return std::unexpected(got.error());
      }
      take_pointer(true);
      // What the server told before its reply, a resize among it, is here now.
      if (!read_events()) return lost;
      if (auto same = check_layout(); !same) return std::unexpected(same.error());
    }
    // The next frame's position, asked now and read then.
    if (!pointer_pending_) ask_pointer();
    xcb_flush(xcb_);

    CursorPlace place{root_x_ - cursor_image_.hot_x - region_.x, root_y_ - cursor_image_.hot_y - region_.y, on_screen_};
    bool moved = place != cursor_;
    if (!damaged && !moved && !new_shape) return std::optional<ScreenChange>{};

    ScreenChange change;
    if (damaged) change.damage_at = now_ns();
    if (moved || new_shape) {
      change.cursor_changed = true;
      cursor_ = place;
    }
    change.cursor = cursor_;
    change.new_cursor_image = new_shape;
    return change;
  }

  CaptureResult<void> copy_image(std::span<std::byte> destination, std::size_t pitch) override {
    if (!read_events()) return lost;
    if (!layout_.format.bgrx) return unsupported;
    if (pitch < layout_.width * 4u || destination.size() < pitch * layout_.height)
      return std::unexpected(CaptureFailure::system(Kind::Refused, EINVAL));
    if (auto same = check_layout(); !same) return std::unexpected(same.error());
    if (segments_attached()) {
      copy_opaque(ring_[current_].address, row_bytes(), layout_.width, layout_.height, destination.data(), pitch);
      return {};
    }
    Display* d = connection_->get();
    XImage* image = XGetImage(d, root_, region_.x, region_.y, layout_.width, layout_.height, AllPlanes, ZPixmap);
    if (image == nullptr) return std::unexpected(x_failure(*connection_, connection_->sync_error()));
    copy_opaque(reinterpret_cast<const std::byte*>(image->data), std::size_t(image->bytes_per_line), layout_.width,
                layout_.height, destination.data(), pitch);
    XDestroyImage(image);
    return {};
  }

  // The segment the server wrote is the image itself: no copy of 8 MB per 1080p frame.
  CaptureResult<std::optional<SharedImage>> shared_image() override {
    if (!segments_attached()) return std::optional<SharedImage>{};
    if (!read_events()) return lost;
    if (auto same = check_layout(); !same) return std::unexpected(same.error());
    return SharedImage{ring_[current_].address, row_bytes()};
  }

  const CursorImage& cursor_image() const override { return cursor_image_; }

  const ChangedRows* changed_rows() const override { return copied_all_ ? nullptr : &copied_; }

 private:
  X11OutputCapture(std::unique_ptr<XConnection> connection, int screen, ImageLayout layout)
      : connection_(std::move(connection)),
        xcb_(XGetXCBConnection(connection_->get())),
        screen_(screen),
        root_(RootWindow(connection_->get(), screen)),
        layout_(layout) {}

  // A broken XCB connection is told to Xlib too, so the connection's exit handler marks it lost.
  bool broken() {
    if (connection_->lost()) return true;
    if (xcb_connection_has_error(xcb_) == 0) return false;
    XPending(connection_->get());
    return true;
  }

  CaptureFailure failure(int x_error) {
    return broken() ? CaptureFailure::of(Kind::Lost) : x_failure(*connection_, x_error);
  }

  // The events the server has sent; never waits. False once the server is gone.
  bool read_events() {
    if (broken()) return false;
    Display* d = connection_->get();
    while (!connection_->lost() && XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == damage_event_ + XDamageNotify) {
        damaged_ = true;
        stale(reinterpret_cast<const XDamageNotifyEvent&>(event).area);
      } else if (event.type == fixes_event_ + XFixesCursorNotify) {
        shape_dirty_ = true;
      } else if (event.type == ConfigureNotify && event.xconfigure.window == root_) {
        // A resize, and also what RandR sends when a monitor is set or deleted.
        screen_width_ = static_cast<std::uint32_t>(event.xconfigure.width);
        screen_height_ = static_cast<std::uint32_t>(event.xconfigure.height);
        layout_told_ = true;
      }
    }
    return !broken();
  }

  // A screen whose size changed is a lost output: the reopen tells the capture it changed. So is a
  // region whose monitor moved, changed size or went away. Asked of the server only after it said
  // something changed.
  CaptureResult<void> check_layout() {
    if (!layout_.format.bgrx) return unsupported;
    if (layout_lost_) return lost;
    // A monitor is also looked at every so often, in case a server changes one without a word.
    if (monitor_ != None && ++checks_since_monitor_read_ >= monitor_read_every) layout_told_ = true;
    if (!layout_told_) return {};
    checks_since_monitor_read_ = 0;
    layout_told_ = false;
    bool same = monitor_ != None ? monitor_unchanged()
                                 : screen_width_ == layout_.width && screen_height_ == layout_.height;
    if (broken()) return lost;
    if (same) return {};
    layout_lost_ = true;
    return lost;
  }

  bool monitor_unchanged() {
    int count = 0;
    bool same = false;
    if (XRRMonitorInfo* monitors = XRRGetMonitors(connection_->get(), root_, True, &count)) {
      for (int i = 0; i < count; ++i) {
        const auto& m = monitors[i];
        if (m.name == monitor_)
          same = m.x == region_.x && m.y == region_.y && m.width == static_cast<int>(layout_.width) &&
                 m.height == static_cast<int>(layout_.height);
      }
      XRRFreeMonitors(monitors);
    }
    connection_->take_error();
    return same;
  }

  void ask_pointer() { pointer_pending_ = xcb_query_pointer(xcb_, root_); }

  // The reply of the pointer query on its way: taken when it is there, or waited for when `wait`
  // (only where a later reply has already come, so it is there too).
  void take_pointer(bool wait) {
    if (!pointer_pending_) return;
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_query_pointer_reply_t> reply;
    if (wait) {
      reply.reset(xcb_query_pointer_reply(xcb_, *pointer_pending_, &error));
    } else {
      void* any = nullptr;
      if (xcb_poll_for_reply(xcb_, pointer_pending_->sequence, &any, &error) == 0) return;
      reply.reset(static_cast<xcb_query_pointer_reply_t*>(any));
    }
    pointer_pending_.reset();
    std::free(error);
    if (!reply) return;
    root_x_ = reply->root_x;
    root_y_ = reply->root_y;
    on_screen_ = reply->same_screen != 0;
  }

  // A damaged rectangle of the root: its rows within the captured area are stale in every segment.
  void stale(const XRectangle& area) {
    std::int64_t left = std::max<std::int64_t>(area.x, region_.x);
    std::int64_t right = std::min<std::int64_t>(std::int64_t(area.x) + area.width,
                                                std::int64_t(region_.x) + layout_.width);
    std::int64_t top = std::max<std::int64_t>(area.y, region_.y) - region_.y;
    std::int64_t bottom = std::min<std::int64_t>(std::int64_t(area.y) + area.height,
                                                 std::int64_t(region_.y) + layout_.height) -
                          region_.y;
    if (left >= right || top >= bottom) return;
    for (auto& rows : stale_) rows.add(std::uint32_t(top), std::uint32_t(bottom));
  }

  // The next segment of the ring brought up to date: the stale bands of its rows, each one request
  // written in place (a band spans whole rows, so it is one run of the segment); the whole image
  // in one request when the segment was never written or all of it is stale. The replies are what
  // a frame waits for. A segment that failed half way is written whole next time.
  CaptureResult<void> take_image() {
    std::size_t next = (current_ + 1) % ring_size;
    bool whole = stale_all_[next] || stale_[next].covers(layout_.height);
    RowBand all_rows{0, layout_.height};
    std::span<const RowBand> bands = whole ? std::span<const RowBand>(&all_rows, 1) : stale_[next].bands();
    std::array<xcb_shm_get_image_cookie_t, ChangedRows::max_bands> cookies{};
    for (std::size_t i = 0; i < bands.size(); ++i)
      cookies[i] = xcb_shm_get_image(
          xcb_, root_, static_cast<std::int16_t>(region_.x),
          static_cast<std::int16_t>(region_.y + std::int32_t(bands[i].first)),
          static_cast<std::uint16_t>(layout_.width), static_cast<std::uint16_t>(bands[i].end - bands[i].first), ~0u,
          XCB_IMAGE_FORMAT_Z_PIXMAP, ring_[next].xid, static_cast<std::uint32_t>(bands[i].first * row_bytes()));
    int code = 0;
    bool refused = false, short_reply = false;
    for (std::size_t i = 0; i < bands.size(); ++i) {
      xcb_generic_error_t* error = nullptr;
      Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(xcb_, cookies[i], &error));
      if (error != nullptr && code == 0) code = error->error_code;
      std::free(error);
      if (!reply)
        refused = true;
      else if (reply->size < row_bytes() * (bands[i].end - bands[i].first))
        short_reply = true;
    }
    if (refused || short_reply) {
      stale_all_[next] = true;
      if (short_reply && !refused) return unsupported;
      // A resize the server told before its refusal is a lost output, not a protocol error.
      if (!read_events()) return lost;
      if (auto same = check_layout(); !same) return std::unexpected(same.error());
      return std::unexpected(failure(code));
    }
    // What differs from the image before: the rows written now (the others are as the segment
    // had them, which no damage since touched, so they equal the image before too).
    copied_all_ = whole;
    copied_ = stale_[next];
    stale_[next].clear();
    stale_all_[next] = false;
    current_ = next;
    return {};
  }

  // The server writes Z images of 32 bits a pixel with rows padded to 32 bits: no padding.
  std::size_t row_bytes() const { return std::size_t(layout_.width) * 4; }
  bool segments_attached() const { return ring_[0].xid != 0; }

  // XShm when the server offers it; the plain image request otherwise.
  void attach_segments() {
    if (!layout_.format.bgrx) return;
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(xcb_, &xcb_shm_id);
    if (shm == nullptr || shm->present == 0) return;
    std::size_t bytes = row_bytes() * layout_.height;
    bool all = true;
    for (auto& segment : ring_) {
      segment.id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
      if (segment.id < 0) {
        all = false;
        break;
      }
      void* address = shmat(segment.id, nullptr, 0);
      if (address != reinterpret_cast<void*>(-1)) {
        segment.address = static_cast<std::byte*>(address);
        xcb_shm_seg_t xid = xcb_generate_id(xcb_);
        if (xcb_generic_error_t* error = xcb_request_check(xcb_, xcb_shm_attach_checked(xcb_, xid, segment.id, 0))) {
          std::free(error);
          all = false;
        } else {
          segment.xid = xid;
        }
      } else {
        all = false;
      }
      shmctl(segment.id, IPC_RMID, nullptr);  // freed once both sides detach
      if (!all) break;
    }
    if (all) return;
    for (auto& segment : ring_) {
      if (segment.xid != 0 && !broken()) xcb_shm_detach(xcb_, segment.xid);
      if (segment.address != nullptr) shmdt(segment.address);
      segment = Segment{};
    }
  }

  // The X cursor: 32-bit premultiplied ARGB held in longs.
  bool fetch_shape() {
    XFixesCursorImage* cursor = XFixesGetCursorImage(connection_->get());
    if (cursor == nullptr) return false;
    auto& image = cursor_image_;
    image.width = cursor->width;
    image.height = cursor->height;
    image.hot_x = cursor->xhot;
    image.hot_y = cursor->yhot;
    image.pixels.resize(std::size_t(cursor->width) * cursor->height * 4);
    for (std::size_t i = 0; i < std::size_t(cursor->width) * cursor->height; ++i) {
      auto argb = static_cast<std::uint32_t>(cursor->pixels[i]);
      std::memcpy(image.pixels.data() + i * 4, &argb, 4);  // little-endian: B, G, R, A
    }
    XFree(cursor);
    return true;
  }

  std::unique_ptr<XConnection> connection_;
  xcb_connection_t* xcb_;
  int screen_;
  DisplayRegion region_;  // x and y 0 and no monitor: the whole screen
  Atom monitor_ = None;
  Window root_;
  ImageLayout layout_;
  Damage damage_ = 0;
  int damage_event_ = 0, fixes_event_ = 0;
  std::array<Segment, ring_size> ring_{};
  std::size_t current_ = ring_size - 1;  // the newest image's segment
  // Per segment, the rows damaged since it was written; all of them until it was written whole.
  std::array<ChangedRows, ring_size> stale_{};
  std::array<bool, ring_size> stale_all_{true, true};
  ChangedRows copied_;  // the rows the newest image was written in, when not whole
  bool copied_all_ = true;
  std::uint32_t screen_width_ = 0, screen_height_ = 0;
  bool layout_told_ = false;  // the server told of a configure since the last check
  static constexpr std::uint32_t monitor_read_every = 120;
  std::uint32_t checks_since_monitor_read_ = 0;
  bool layout_lost_ = false;
  bool damaged_ = true;  // the first acquisition always brings the image
  bool shape_dirty_ = true;
  CursorImage cursor_image_;
  std::optional<xcb_query_pointer_cookie_t> pointer_pending_;
  std::int32_t root_x_ = 0, root_y_ = 0;
  bool on_screen_ = false;
  CursorPlace cursor_{INT_MIN, INT_MIN, false};  // as the last change told it
};

}  // namespace

CaptureResult<std::unique_ptr<OutputCapture>> open_x11_output_capture(const std::string& display_name, int screen,
                                                                      const std::optional<DisplayRegion>& region) {
  return X11OutputCapture::open(display_name, screen, region);
}

}  // namespace larkspool::platform::detail
