// The first pad that can rumble: evdev FF_RUMBLE devices, or the in-process bus's pads.
#include "platform/input/gamepad_rumble.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace larkspool::platform {

namespace {

// Searches the event nodes for the first that opens for reading and writing and reports FF_RUMBLE,
// then drives its two motors through a single force-feedback effect. The gamepad object owns the
// descriptor from then on. Each setting uploads the effect, then writes an event that plays or
// stops it.
constexpr std::size_t bits_per_long = sizeof(unsigned long) * 8;

// Clamping first keeps the cast in range, and the added half rounds: 0.5 gives 32768 and 1.0 gives
// 65535.
std::uint16_t magnitude(double level) { return static_cast<std::uint16_t>(std::clamp(level, 0.0, 1.0) * 0xFFFF + 0.5); }

// The strong motor is the left one, the weak the right; one effect, changed and replayed each time.
class EvdevGamepad final : public RumbleGamepad {
 public:
  explicit EvdevGamepad(int fd) : fd_(fd) {}
  ~EvdevGamepad() override {
    if (effect_id_ >= 0) ioctl(fd_, EVIOCRMFF, effect_id_);
    close(fd_);
  }

  core::Result<void> set_vibration(const VibrationLevels& levels) override {
    ff_effect effect{};
    effect.type = FF_RUMBLE;
    // An id of -1 asks the driver for a new effect, and it writes the id it chose back into the
    // struct. Later calls pass that id, so they change the same effect and take up no further
    // slot.
    effect.id = static_cast<std::int16_t>(effect_id_);
    effect.u.rumble.strong_magnitude = magnitude(levels.left_motor);
    effect.u.rumble.weak_magnitude = magnitude(levels.right_motor);
    effect.replay.length = 0xFFFF;  // held until the next setting
    if (ioctl(fd_, EVIOCSFF, &effect) < 0) return core::fail_errno(core::Errc::io, "el mando no acepta la vibración");
    effect_id_ = effect.id;
    input_event play{};
    play.type = EV_FF;
    play.code = static_cast<std::uint16_t>(effect_id_);
    // Either motor above zero plays the effect; both at zero stop it.
    play.value = (effect.u.rumble.strong_magnitude | effect.u.rumble.weak_magnitude) != 0 ? 1 : 0;
    if (write(fd_, &play, sizeof play) != static_cast<ssize_t>(sizeof play))
      return core::fail_errno(core::Errc::io, "el mando no vibra");
    return {};
  }
  bool has_trigger_motors() const override { return false; }

 private:
  int fd_;
  int effect_id_ = -1;
};

bool can_rumble(int fd) {
  // With 64-bit longs, FF_MAX of 127 needs 127 / 64 + 1 = 2 words, and FF_RUMBLE, 80, is bit 16 of
  // the second.
  std::vector<unsigned long> bits(FF_MAX / bits_per_long + 1, 0);
  if (ioctl(fd, EVIOCGBIT(EV_FF, bits.size() * sizeof(unsigned long)), bits.data()) < 0) return false;
  return (bits[FF_RUMBLE / bits_per_long] >> (FF_RUMBLE % bits_per_long) & 1) != 0;
}

// event0, event1, … in number order.
std::vector<std::filesystem::path> event_nodes() {
  std::vector<std::pair<int, std::filesystem::path>> nodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/input", ec)) {
    auto name = entry.path().filename().string();
    if (name.rfind("event", 0) != 0) continue;
    // Sorting by the parsed number puts event2 before event10, which sorting by path would
    // reverse.
    nodes.emplace_back(std::atoi(name.c_str() + 5), entry.path());
  }
  std::sort(nodes.begin(), nodes.end());
  std::vector<std::filesystem::path> out;
  for (auto& n : nodes) out.push_back(std::move(n.second));
  return out;
}

}  // namespace

core::Result<std::unique_ptr<RumbleGamepad>> first_rumble_gamepad() {
  for (const auto& node : event_nodes()) {
    int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    // The descriptor passes to the gamepad, which closes it; a node that cannot rumble is closed
    // here.
    if (can_rumble(fd)) return std::make_unique<EvdevGamepad>(fd);
    close(fd);
  }
  return nullptr;
}

}  // namespace larkspool::platform
