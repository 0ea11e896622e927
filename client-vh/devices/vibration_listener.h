// The rumble a game asks of the virtual Xbox 360 pad, sent on to the phone as "rumble=L,S" notes,
// with one statistics line in the log 10 s after the first change.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "client-vh/context/phone_note_queue.h"
#include "core/async/awaiting_clock.h"
#include "core/log/log_sink.h"
#include "platform/input/pad_bus.h"

namespace larkspool::client_vh {

constexpr auto vibration_report_after = std::chrono::seconds(10);

class VibrationListener {
 public:
  VibrationListener(std::unique_ptr<platform::MotorListener> motors, std::shared_ptr<PhoneNoteQueue> notes,
                    std::shared_ptr<core::AwaitingClock> clock, core::Log log);

  // The listener's thread: until the bus stops answering (the pad was unplugged).
  void run();
  // One motor setting as the bus reported it; repeats of the last one are not sent.
  void on_levels(platform::MotorLevels levels);
  // Any thread: makes run() return at its next wait.
  void cancel();
  const core::Log& log() const { return log_; }

 private:
  std::unique_ptr<platform::MotorListener> motors_;
  std::shared_ptr<PhoneNoteQueue> notes_;
  std::shared_ptr<core::AwaitingClock> clock_;
  core::Log log_;
  platform::MotorLevels last_{};
  std::optional<core::AwaitingClock::time_point> first_change_at_;
  std::uint64_t changes_ = 0;
  std::uint8_t max_large_ = 0, max_small_ = 0;
  bool reported_ = false;
};

// The listener for a plugged-in Xbox 360 pad, or the bus's refusal.
core::Result<std::unique_ptr<platform::MotorListener>> setup_vibration_listener(platform::PadTarget& target);
// The listener's thread "larkspool-vibracion", owned by the pad it listens to: dropping it ends
// the wait and joins the thread.
class VibrationThread {
 public:
  // Throws std::system_error when the thread cannot be made.
  explicit VibrationThread(std::unique_ptr<VibrationListener> listener);
  ~VibrationThread();
  VibrationThread(const VibrationThread&) = delete;
  VibrationThread& operator=(const VibrationThread&) = delete;

 private:
  std::unique_ptr<VibrationListener> listener_;
  std::thread thread_;
};

// Starts the listener on a thread of its own; none when the thread could not start.
std::unique_ptr<VibrationThread> start_vibration_listener(std::unique_ptr<VibrationListener> listener);

}  // namespace larkspool::client_vh
