// Touch and pen of input.h on uinput: a direct multi-touch screen and a pen tablet, both covering
// their area of the screen pixel for pixel. What they write comes from detail/evdev_frames.
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/input/detail/evdev_frames.h"
#include "platform/input/input.h"

namespace larkspool::platform {

namespace {

using detail::EvdevEvent;
using detail::EvdevLayout;

// Creates virtual touch and pen devices through uinput and feeds them the event lists from
// detail::touch_events and detail::pen_events. Each open function builds a layout, has the device
// made from it and hands the descriptor to an object whose UinputWriter later destroys the device.
// Each inject computes its events on a copy of the last accepted state and keeps that copy only if
// the write succeeded.
core::Result<int> make_device(const std::filesystem::path& uinput, const char* name, const EvdevLayout& layout) {
  auto uinput_path = uinput.string();
  int fd = ::open(uinput_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return core::fail_errno(core::Errc::unavailable, uinput_path);
  bool ok = ioctl(fd, UI_SET_EVBIT, EV_SYN) == 0 && ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 &&
            ioctl(fd, UI_SET_EVBIT, EV_ABS) == 0 && ioctl(fd, UI_SET_PROPBIT, INPUT_PROP_DIRECT) == 0;
  // Once a step has failed, the && skips the remaining ioctls, so none of them overwrites its
  // errno. Keys and axes must all be declared before UI_DEV_CREATE.
  for (int key : layout.keys) ok = ok && ioctl(fd, UI_SET_KEYBIT, key) == 0;
  for (const auto& axis : layout.axes) {
    uinput_abs_setup setup{};
    setup.code = axis.code;
    setup.absinfo.minimum = axis.minimum;
    setup.absinfo.maximum = axis.maximum;
    setup.absinfo.resolution = axis.resolution;
    ok = ok && ioctl(fd, UI_SET_ABSBIT, axis.code) == 0 && ioctl(fd, UI_ABS_SETUP, &setup) == 0;
  }
  uinput_setup setup{};
  setup.id.bustype = BUS_VIRTUAL;
  setup.id.vendor = 0x1209;
  std::snprintf(setup.name, sizeof setup.name, "%s", name);
  ok = ok && ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ioctl(fd, UI_DEV_CREATE) == 0;
  if (!ok) {
    // Taken before the close, which could change errno.
    auto error = core::fail_errno(core::Errc::unavailable, "uinput");
    ::close(fd);
    return error;
  }
  return fd;
}

// Sole owner of the descriptor; a copy would destroy the device and close the descriptor twice.
class UinputWriter {
 public:
  explicit UinputWriter(int fd) : fd_(fd) {}
  ~UinputWriter() {
    ioctl(fd_, UI_DEV_DESTROY);
    ::close(fd_);
  }
  UinputWriter(const UinputWriter&) = delete;
  UinputWriter& operator=(const UinputWriter&) = delete;

  // The whole sequence in one write, so a refusal leaves none of it half sent.
  bool write(const std::vector<EvdevEvent>& events) {
    // A frame that changes nothing counts as success without a system call.
    if (events.empty()) return true;
    std::vector<input_event> raw;
    raw.reserve(events.size());
    for (const auto& e : events) raw.push_back(input_event{{}, e.type, e.code, e.value});
    auto bytes = raw.size() * sizeof(input_event);
    // A short write counts as a refusal too.
    return ::write(fd_, raw.data(), bytes) == static_cast<ssize_t>(bytes);
  }

 private:
  int fd_;
};

class UinputTouch final : public TouchDevice {
 public:
  // The state gets the same contacts and area as the layout, so its slots and position limits
  // match what the device declared.
  UinputTouch(int fd, std::uint32_t contacts, ScreenArea area) : writer_(fd), told_(contacts, area) {}

  bool inject(std::span<const TouchFinger> fingers) override {
    // Held from the copy to the store: two frames computed from the same told_ would each miss the
    // other's changes.
    std::lock_guard lock(mutex_);
    auto next = told_;
    if (!writer_.write(detail::touch_events(next, fingers))) return false;
    // If a landing is refused, told_ still has the slot inactive, so the next frame for that
    // finger sends the whole arrival again with the same tracking id.
    told_ = std::move(next);
    return true;
  }

 private:
  std::mutex mutex_;
  UinputWriter writer_;
  detail::TouchScreenState told_;
};

class UinputPen final : public PenDevice {
 public:
  UinputPen(int fd, ScreenArea area) : writer_(fd), told_(area) {}

  bool inject(const PenSample& sample) override {
    std::lock_guard lock(mutex_);
    // When the pen changes ends, the leaving and arriving frames go out in one write, so told_
    // moves past both or neither.
    auto next = told_;
    if (!writer_.write(detail::pen_events(next, sample))) return false;
    told_ = next;
    return true;
  }

 private:
  std::mutex mutex_;
  UinputWriter writer_;
  detail::PenWrittenState told_;
};

}  // namespace

core::Result<std::unique_ptr<TouchDevice>> open_touch_device(const std::filesystem::path& uinput,
                                                             std::uint32_t contacts, ScreenArea area) {
  // Checked before the device is made, because the layout's highest slot would be -1.
  if (contacts == 0) return core::fail(core::Errc::invalid, "no contacts");
  auto fd = make_device(uinput, "Larkspool touch", detail::touch_layout(contacts, area));
  if (!fd) return std::unexpected(std::move(fd.error()));
  return std::unique_ptr<TouchDevice>(std::make_unique<UinputTouch>(*fd, contacts, area));
}

core::Result<std::unique_ptr<PenDevice>> open_pen_device(const std::filesystem::path& uinput, ScreenArea area) {
  // The same area goes to the layout and to the pen's state; pen_events clamps to the state's
  // area, so the two must agree.
  auto fd = make_device(uinput, "Larkspool pen", detail::pen_layout(area));
  if (!fd) return std::unexpected(std::move(fd.error()));
  return std::unique_ptr<PenDevice>(std::make_unique<UinputPen>(*fd, area));
}

}  // namespace larkspool::platform
