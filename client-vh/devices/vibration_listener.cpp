// The vibration listener of the virtual Xbox 360 pad.
#include "client-vh/devices/vibration_listener.h"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "client-vh/link/phone_notes.h"
#include "core/log/panic.h"
#include "platform/process/thread.h"

namespace larkspool::client_vh {

// Carries motor levels from the virtual pad to the phone on a thread of its own. run() waits for
// levels and gives them to on_levels(), which queues a note for each change and gathers figures
// for a single log line. The thread object owns the listener, and its destructor cancels the wait
// before joining.
VibrationListener::VibrationListener(std::unique_ptr<platform::MotorListener> motors,
                                     std::shared_ptr<PhoneNoteQueue> notes, std::shared_ptr<core::AwaitingClock> clock,
                                     core::Log log)
    : motors_(std::move(motors)), notes_(std::move(notes)), clock_(std::move(clock)), log_(std::move(log)) {}

void VibrationListener::run() {
  for (;;) {
    auto levels = motors_->next();
    if (!levels) return;
    on_levels(*levels);
  }
}

void VibrationListener::on_levels(platform::MotorLevels levels) {
  // `last_` starts at default levels, so a first report equal to those sends nothing.
  if (levels == last_) return;
  last_ = levels;
  queue_phone_note(*notes_, fmt::format("rumble={},{}", levels.large, levels.small), log_);
  // Once the log line is out the figures are frozen, while notes to the phone go on.
  if (reported_) return;
  ++changes_;
  max_large_ = std::max(max_large_, levels.large);
  max_small_ = std::max(max_small_, levels.small);
  auto now = clock_->now();
  if (!first_change_at_) first_change_at_ = now;
  // Checked only when the levels change. If changes come at 0, 4 and 12 s, the line is written at
  // 12 s and counts three.
  if (now >= *first_change_at_ && now - *first_change_at_ >= vibration_report_after) {
    reported_ = true;
    log_.line(
        fmt::format("vibración: los juegos la han pedido {} veces en 10 s; fuerza máxima {}/255 (motor grande) y "
                    "{}/255 (pequeño). Todo se ha mandado al móvil.",
                    changes_, max_large_, max_small_));
  }
}

core::Result<std::unique_ptr<platform::MotorListener>> setup_vibration_listener(platform::PadTarget& target) {
  // A serial of zero is taken as a pad that is not plugged in, so the bus is not asked.
  if (target.serial() == 0) return core::fail(core::Errc::not_found, "el mando no está enchufado");
  return target.listen_motors();
}

void VibrationListener::cancel() {
  if (motors_) motors_->cancel();
}

VibrationThread::VibrationThread(std::unique_ptr<VibrationListener> listener) : listener_(std::move(listener)) {
  // The raw pointer stays valid because the destructor joins the thread before `listener_` is
  // destroyed.
  thread_ = std::thread([listener = listener_.get()] {
    // A new thread takes its starter's name; this one must not pass for a runtime worker.
    platform::set_current_thread_name("larkspool-vibracion");
    core::run_guarded(listener->log(), [&] { listener->run(); });
  });
}

VibrationThread::~VibrationThread() {
  // Must precede the join, which would otherwise wait until the bus ended the wait by itself.
  listener_->cancel();
  thread_.join();
}

std::unique_ptr<VibrationThread> start_vibration_listener(std::unique_ptr<VibrationListener> listener) {
  try {
    return std::make_unique<VibrationThread>(std::move(listener));
  } catch (const std::system_error&) {
    // The listener was already moved into the failed object and goes with it; the caller carries
    // on without vibration.
    return nullptr;
  }
}

}  // namespace larkspool::client_vh
