// The uinput touch screen and pen for real: they run only where /dev/uinput opens, and there the
// kernel passes on to the device's event node what the frames say.
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/input/detail/evdev_frames.h"
#include "platform/input/input.h"

namespace larkspool::platform {
namespace {

using detail::EvdevEvent;

// Drives virtual input devices end to end: a device is opened on the uinput path, its event node
// is found by the device's name, frames are injected, and the raw events read back are compared in
// order. The reader has to be open before the first inject, since an event node hands a reader
// only what arrives after it was opened. Where the uinput node does not open, another test checks
// the error instead.
constexpr ScreenArea screen{0, 0, 640, 480};
// Bounds each wait separately: a test can spend this long looking for the node and as long again
// reading from it.
constexpr auto guard = std::chrono::seconds(20);

bool uinput_opens() {
  int fd = open("/dev/uinput", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The event node of the input device of that name, once it is there.
std::optional<std::filesystem::path> event_node(const std::string& name) {
  auto end = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < end) {
    // With an error code, opening a missing /sys/class/input gives an empty walk instead of an
    // exception, and the search tries again until the guard passes.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/input", ec)) {
      auto node = entry.path().filename().string();
      // The same folder also lists entries such as input5, mouse0 or js0, which are not event
      // nodes.
      if (node.rfind("event", 0) != 0) continue;
      std::ifstream file(entry.path() / "device" / "name");
      std::string got;
      std::getline(file, got);
      auto dev = std::filesystem::path("/dev/input") / node;
      // The entry in sysfs can appear before the node in /dev/input does, so a matching name alone
      // is not enough to open it.
      if (got == name && std::filesystem::exists(dev)) return dev;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

class EventNode {
 public:
  // Non-blocking, so that the drain loop in read_until gets a failed read when the queue is empty
  // rather than hanging past the guard.
  explicit EventNode(const std::filesystem::path& path) : fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
  ~EventNode() {
    if (fd_ >= 0) close(fd_);
  }
  bool is_open() const { return fd_ >= 0; }
  // Events read until one matches `last` (included); what came when the guard passed otherwise.
  std::vector<EvdevEvent> read_until(const EvdevEvent& last) {
    std::vector<EvdevEvent> events;
    auto end = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // The wait is cut into 100 ms pieces so the guard is looked at again; a timeout and a failed
      // poll are both simply retried.
      if (poll(&p, 1, 100) <= 0) continue;
      input_event raw{};
      while (read(fd_, &raw, sizeof raw) == static_cast<ssize_t>(sizeof raw)) {
        // The kernel's timestamp is left out, so events compare by type, code and value alone.
        events.push_back(EvdevEvent{raw.type, raw.code, raw.value});
        if (events.back() == last) return events;
      }
    }
    return events;
  }

 private:
  int fd_;
};

// The kernel drops what repeats a value it holds, so what the reader sees is checked in order,
// not event for event.
bool in_order(const std::vector<EvdevEvent>& seen, const std::vector<EvdevEvent>& wanted) {
  auto at = seen.begin();
  for (const auto& w : wanted) {
    // The search resumes after the previous match, so extra events in between are allowed but one
    // event cannot serve twice. With X 120, SYN, X 130 seen, wanting X 120 then X 130 passes,
    // while X 130 then X 120 fails.
    at = std::find(at, seen.end(), w);
    if (at == seen.end()) return false;
    ++at;
  }
  return true;
}

TEST(UinputTouchPen, WithoutTheNodeBothAreUnavailable) {
  if (uinput_opens()) GTEST_SKIP() << "/dev/uinput opens here";
  auto touch = open_touch_device("/dev/uinput", 10, screen);
  ASSERT_FALSE(touch);
  EXPECT_EQ(touch.error().code, core::Errc::unavailable);
  EXPECT_NE(touch.error().detail.find("/dev/uinput"), std::string::npos);
  auto pen = open_pen_device("/dev/uinput", screen);
  ASSERT_FALSE(pen);
  EXPECT_EQ(pen.error().code, core::Errc::unavailable);
}

// The fields not set here keep their defaults, so the frames of a test differ only in phase and
// position.
TouchFinger finger(FingerPhase phase, std::int32_t x, std::int32_t y) {
  TouchFinger f;
  f.phase = phase;
  f.x = x;
  f.y = y;
  return f;
}

TEST(UinputTouchPen, AFingerReachesTheEventNode) {
  if (!uinput_opens()) GTEST_SKIP() << "/dev/uinput does not open here";
  auto touch = open_touch_device("/dev/uinput", 10, screen);
  ASSERT_TRUE(touch) << touch.error().detail;
  auto node = event_node("Larkspool touch");
  ASSERT_TRUE(node) << "no event node for the touch screen";
  EventNode reader(*node);
  ASSERT_TRUE(reader.is_open());

  ASSERT_TRUE((*touch)->inject(std::vector{finger(FingerPhase::Lands, 120, 80)}));
  ASSERT_TRUE((*touch)->inject(std::vector{finger(FingerPhase::Moves, 130, 80)}));
  ASSERT_TRUE((*touch)->inject(std::vector{finger(FingerPhase::Lifts, 130, 80)}));
  // Reading after all three injects works because the kernel queues events for the open reader.
  // The stop event is also the last one wanted below.
  auto seen = reader.read_until(EvdevEvent{EV_KEY, BTN_TOUCH, 0});
  // Y stays at 80 during the move, so only the new X is expected in the second report. A tracking
  // id of -1 is how the multitouch protocol ends a contact.
  EXPECT_TRUE(in_order(seen, {{EV_ABS, ABS_MT_POSITION_X, 120},
                              {EV_ABS, ABS_MT_POSITION_Y, 80},
                              {EV_KEY, BTN_TOUCH, 1},
                              {EV_SYN, SYN_REPORT, 0},
                              {EV_ABS, ABS_MT_POSITION_X, 130},
                              {EV_SYN, SYN_REPORT, 0},
                              {EV_ABS, ABS_MT_TRACKING_ID, -1},
                              {EV_KEY, BTN_TOUCH, 0}}));
}

TEST(UinputTouchPen, APenReachesTheEventNode) {
  if (!uinput_opens()) GTEST_SKIP() << "/dev/uinput does not open here";
  auto pen = open_pen_device("/dev/uinput", screen);
  ASSERT_TRUE(pen) << pen.error().detail;
  auto node = event_node("Larkspool pen");
  ASSERT_TRUE(node) << "no event node for the pen";
  EventNode reader(*node);
  ASSERT_TRUE(reader.is_open());

  PenSample sample;
  sample.x = 200;
  sample.y = 100;
  sample.in_range = true;
  ASSERT_TRUE((*pen)->inject(sample));
  sample.touching = true;
  sample.pressure = 600;
  ASSERT_TRUE((*pen)->inject(sample));
  // Contact and range end in a single sample, yet the tip's release is expected before the tool's.
  sample.in_range = sample.touching = false;
  sample.pressure.reset();
  ASSERT_TRUE((*pen)->inject(sample));
  auto seen = reader.read_until(EvdevEvent{EV_KEY, BTN_TOOL_PEN, 0});
  EXPECT_TRUE(in_order(seen, {{EV_ABS, ABS_X, 200},
                              {EV_KEY, BTN_TOOL_PEN, 1},
                              {EV_ABS, ABS_PRESSURE, 600},
                              {EV_KEY, BTN_TOUCH, 1},
                              {EV_KEY, BTN_TOUCH, 0},
                              {EV_KEY, BTN_TOOL_PEN, 0}}));
}

}  // namespace
}  // namespace larkspool::platform
