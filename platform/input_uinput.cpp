// Touch and pen of input.h on uinput: a direct multi-touch screen and a pen tablet, both covering
// the desktop pixel for pixel.
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/input.h"

namespace larkspool::platform {

namespace {

// Registers virtual touch and pen devices with the kernel's uinput interface and turns injected
// frames into evdev events. make_device declares keys and axes and returns a descriptor, which the
// UinputWriter inside UinputTouch or UinputPen then owns until it destroys the device. An inject
// call queues its events under the object's mutex and ends in one flush, so readers see the frame
// as a whole. The open functions fix the axis ranges; inject passes coordinates on without
// clamping them.
constexpr const char* uinput_path = "/dev/uinput";

struct Axis {
  int code;
  int minimum, maximum;
};

// On success the caller owns the descriptor, and the device lives only as long as it stays open.
// On failure the descriptor is closed here.
core::Result<int> make_device(const char* name, const std::vector<int>& keys, const std::vector<Axis>& axes) {
  int fd = ::open(uinput_path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return core::fail(core::Errc::unavailable, fmt::format("{}: {}", uinput_path, std::strerror(errno)));
  // Once one ioctl fails, the && chains skip the rest, so errno is still the first failure's when
  // the message is built. Keys and axes must be declared before UI_DEV_CREATE, which fixes what
  // the device can report.
  bool ok = ioctl(fd, UI_SET_EVBIT, EV_SYN) == 0 && ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 &&
            ioctl(fd, UI_SET_EVBIT, EV_ABS) == 0 && ioctl(fd, UI_SET_PROPBIT, INPUT_PROP_DIRECT) == 0;
  for (int key : keys) ok = ok && ioctl(fd, UI_SET_KEYBIT, key) == 0;
  for (const auto& axis : axes) {
    uinput_abs_setup setup{};
    setup.code = static_cast<std::uint16_t>(axis.code);
    setup.absinfo.minimum = axis.minimum;
    setup.absinfo.maximum = axis.maximum;
    ok = ok && ioctl(fd, UI_SET_ABSBIT, axis.code) == 0 && ioctl(fd, UI_ABS_SETUP, &setup) == 0;
  }
  uinput_setup setup{};
  setup.id.bustype = BUS_VIRTUAL;
  setup.id.vendor = 0x1209;
  // Cuts a name too long for the kernel's fixed field and still terminates it.
  std::snprintf(setup.name, sizeof setup.name, "%s", name);
  ok = ok && ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ioctl(fd, UI_DEV_CREATE) == 0;
  if (!ok) {
    // The message is built before the close, which could overwrite errno.
    auto error = core::fail(core::Errc::unavailable, fmt::format("uinput: {}", std::strerror(errno)));
    ::close(fd);
    return error;
  }
  return fd;
}

class UinputWriter {
 public:
  explicit UinputWriter(int fd) : fd_(fd) {}
  ~UinputWriter() {
    ioctl(fd_, UI_DEV_DESTROY);
    ::close(fd_);
  }
  // The time stays zero; the kernel stamps the event when it arrives.
  void emit(int type, int code, int value) { events_.push_back(input_event{{}, std::uint16_t(type), std::uint16_t(code), value}); }
  bool flush() {
    // SYN_REPORT closes the frame: readers act on the events before it together. A pen frame is
    // ten events and this one, 11 in a single write.
    emit(EV_SYN, SYN_REPORT, 0);
    auto bytes = events_.size() * sizeof(input_event);
    bool ok = ::write(fd_, events_.data(), bytes) == static_cast<ssize_t>(bytes);
    // Cleared after a failed write too, so a lost frame is not sent again in front of the next.
    events_.clear();
    return ok;
  }

 private:
  int fd_;
  std::vector<input_event> events_;
};

class UinputTouch final : public TouchDevice {
 public:
  UinputTouch(int fd, std::uint32_t contacts) : writer_(fd), active_(contacts, false) {}

  // Multi-touch slot protocol: ABS_MT_SLOT picks the contact that the following ABS_MT events
  // describe. A first contact 0 at (100, 200) gives slot 0, tracking id 1, position 100 and 200,
  // then BTN_TOUCH 1 and ABS_X/ABS_Y 100 and 200.
  bool inject(std::span<const TouchPointer> contacts) override {
    std::lock_guard lock(mutex_);
    const TouchPointer* first = nullptr;
    for (const auto& c : contacts) {
      // The id serves as slot and as index into active_, so one past the declared slots is skipped
      // and the rest of the frame still goes out.
      if (c.pointer_id >= active_.size()) continue;
      writer_.emit(EV_ABS, ABS_MT_SLOT, static_cast<int>(c.pointer_id));
      if (c.pointer_flags & pointer_flag::up) {
        // Tracking id -1 frees the slot; the next event for this contact starts a new touch with a
        // new id.
        writer_.emit(EV_ABS, ABS_MT_TRACKING_ID, -1);
        active_[c.pointer_id] = false;
        continue;
      }
      if (!active_[c.pointer_id]) {
        // Sent only when the contact lands, since a changed id would read as another finger. The
        // mask keeps ids in the declared 0 to 65535: 65536 becomes 0, and the -1 that means lifted
        // cannot come up.
        writer_.emit(EV_ABS, ABS_MT_TRACKING_ID, next_tracking_id_++ & 0xFFFF);
        active_[c.pointer_id] = true;
      }
      writer_.emit(EV_ABS, ABS_MT_POSITION_X, c.x);
      writer_.emit(EV_ABS, ABS_MT_POSITION_Y, c.y);
      if (c.touch_mask & touch_mask::pressure) writer_.emit(EV_ABS, ABS_MT_PRESSURE, static_cast<int>(c.pressure));
      if (c.touch_mask & touch_mask::contact_area) {
        writer_.emit(EV_ABS, ABS_MT_TOUCH_MAJOR, c.contact_right - c.contact_left);
        writer_.emit(EV_ABS, ABS_MT_TOUCH_MINOR, c.contact_bottom - c.contact_top);
      }
      if (c.touch_mask & touch_mask::orientation)
        writer_.emit(EV_ABS, ABS_MT_ORIENTATION, static_cast<int>(c.orientation));
      if (first == nullptr) first = &c;
    }
    // Taken from all slots, not from this frame alone: with contacts 0 and 1 down, lifting 1
    // leaves BTN_TOUCH at 1 until 0 lifts too.
    bool touching = false;
    for (bool a : active_) touching = touching || a;
    writer_.emit(EV_KEY, BTN_TOUCH, touching ? 1 : 0);
    // Single-touch axes for readers that ignore slots: they follow the first contact of the frame
    // that is not lifting. A frame of lifts alone leaves them where they were.
    if (first != nullptr) {
      writer_.emit(EV_ABS, ABS_X, first->x);
      writer_.emit(EV_ABS, ABS_Y, first->y);
    }
    return writer_.flush();
  }

 private:
  std::mutex mutex_;
  UinputWriter writer_;
  std::vector<bool> active_;
  int next_tracking_id_ = 1;
};

class UinputPen final : public PenDevice {
 public:
  explicit UinputPen(int fd) : writer_(fd) {}

  bool inject(const PenPointer& p) override {
    std::lock_guard lock(mutex_);
    bool in_range = (p.pointer_flags & pointer_flag::in_range) != 0;
    bool eraser = (p.pen_flags & pen_flag::eraser) != 0;
    // At most one tool is present at a time, and both go to 0 once the pen leaves the range. An
    // eraser in range gives PEN 0 and RUBBER 1.
    writer_.emit(EV_KEY, BTN_TOOL_PEN, in_range && !eraser ? 1 : 0);
    writer_.emit(EV_KEY, BTN_TOOL_RUBBER, in_range && eraser ? 1 : 0);
    writer_.emit(EV_KEY, BTN_TOUCH, (p.pointer_flags & pointer_flag::in_contact) ? 1 : 0);
    writer_.emit(EV_KEY, BTN_STYLUS, (p.pointer_flags & pointer_flag::second_button) ? 1 : 0);
    writer_.emit(EV_KEY, BTN_STYLUS2, (p.pointer_flags & pointer_flag::third_button) ? 1 : 0);
    writer_.emit(EV_ABS, ABS_X, p.x);
    writer_.emit(EV_ABS, ABS_Y, p.y);
    writer_.emit(EV_ABS, ABS_PRESSURE, static_cast<int>(p.pressure));
    writer_.emit(EV_ABS, ABS_TILT_X, p.tilt_x);
    writer_.emit(EV_ABS, ABS_TILT_Y, p.tilt_y);
    return writer_.flush();
  }

 private:
  std::mutex mutex_;
  UinputWriter writer_;
};

// Highest pixel index, as axis maxima are inclusive: 1920 gives 1919. A size of zero or less gives
// 0, never a negative maximum.
int last_pixel(std::int32_t size) { return std::max(size, 1) - 1; }

}  // namespace

core::Result<std::unique_ptr<TouchDevice>> open_touch_device(std::uint32_t contacts, VirtualDesktop desktop) {
  // Refused before a device is made: the slot axis would end at -1.
  if (contacts == 0) return core::fail(core::Errc::invalid, "no contacts");
  int w = last_pixel(desktop.width), h = last_pixel(desktop.height);
  // Ten contacts declare slots 0 to 9, the same range UinputTouch accepts as pointer ids.
  auto fd = make_device("Larkspool touch", {BTN_TOUCH},
                        {{ABS_X, 0, w},
                         {ABS_Y, 0, h},
                         {ABS_MT_SLOT, 0, static_cast<int>(contacts) - 1},
                         {ABS_MT_TRACKING_ID, 0, 65535},
                         {ABS_MT_POSITION_X, 0, w},
                         {ABS_MT_POSITION_Y, 0, h},
                         {ABS_MT_PRESSURE, 0, 1024},
                         {ABS_MT_TOUCH_MAJOR, 0, 65535},
                         {ABS_MT_TOUCH_MINOR, 0, 65535},
                         {ABS_MT_ORIENTATION, 0, 359}});
  if (!fd) return std::unexpected(std::move(fd.error()));
  return std::unique_ptr<TouchDevice>(std::make_unique<UinputTouch>(*fd, contacts));
}

core::Result<std::unique_ptr<PenDevice>> open_pen_device(VirtualDesktop desktop) {
  auto fd = make_device("Larkspool pen", {BTN_TOOL_PEN, BTN_TOOL_RUBBER, BTN_TOUCH, BTN_STYLUS, BTN_STYLUS2},
                        {{ABS_X, 0, last_pixel(desktop.width)},
                         {ABS_Y, 0, last_pixel(desktop.height)},
                         {ABS_PRESSURE, 0, 1024},
                         {ABS_TILT_X, -90, 90},
                         {ABS_TILT_Y, -90, 90}});
  if (!fd) return std::unexpected(std::move(fd.error()));
  return std::unique_ptr<PenDevice>(std::make_unique<UinputPen>(*fd));
}

}  // namespace larkspool::platform
