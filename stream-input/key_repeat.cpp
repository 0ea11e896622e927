// The key-repeat thread.
#include "stream-input/key_repeat.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "core/log/panic.h"
#include "platform/process/thread.h"

namespace larkspool::stream_input {

namespace {

using Clock = std::chrono::steady_clock;

// Besides the modifier and lock keys, 0x5D is in the list, the context menu key.
bool never_repeats(std::uint16_t vk) {
  return (vk >= 0x10 && vk <= 0x12) || vk == 0x14 || vk == 0x5B || vk == 0x5C || vk == 0x5D || vk == 0x90 ||
         vk == 0x91 || (vk >= 0xA0 && vk <= 0xA5);
}

struct Held {
  std::uint16_t virtual_key = 0;
  // The press time, moved on by 40 ms at each repeat: a press at 10 ms repeats at 510, since
  // becomes 50 ms, and the next is due at 550.
  Clock::time_point since;
};

class Repeater final : public KeyRepeat {
 public:
  Repeater(KeyRepeatOptions options, core::Log log) : o_(std::move(options)) {
    if (!o_.clock) o_.clock = &core::steady_thread_clock();
    if (!o_.inject) o_.inject = [](const stream_contract::InputEvent&) {};
    thread_ = std::thread([this, log = std::move(log)] {
      platform::set_current_thread_name("larkspool-key-repeat");
      core::run_guarded(log, [this] { run(); });
    });
  }

  ~Repeater() override {
    // The flag is seen only after the current wait, so the join lasts until the clock's block_for
    // returns.
    running_.store(false);
    thread_.join();
  }

  void track(std::uint16_t vk, bool down) {
    std::lock_guard lock(mutex_);
    if (down) {
      // A key that does not repeat leaves the held one in place; another press of the held key
      // starts its delay again.
      if (!never_repeats(vk)) held_ = Held{vk, o_.clock->now()};
    } else if (held_ && held_->virtual_key == vk) {
      held_.reset();
    }
  }

 private:
  void run() {
    while (running_.load()) {
      o_.clock->block_for(key_repeat_tick);
      if (!running_.load()) break;
      // The repeat is injected under the lock: a release tracked meanwhile waits for it, so no
      // repeat can come after the key's release and leave it down.
      std::lock_guard lock(mutex_);
      if (!held_ || o_.clock->now() - held_->since < key_repeat_delay) continue;
      // Stepping from the due time, not from now, keeps the 40 ms grid, and a late thread catches
      // up one repeat a tick.
      held_->since += key_repeat_interval;
      // The callback must not call track on this repeater: the mutex is held and not recursive.
      o_.inject(stream_contract::key_event(held_->virtual_key, true));
    }
  }

  KeyRepeatOptions o_;
  std::mutex mutex_;
  std::optional<Held> held_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<KeyRepeat> spawn_key_repeat_thread(KeyRepeatOptions options, core::Log log) {
  return std::make_unique<Repeater>(std::move(options), std::move(log));
}

void track_key_repeat(KeyRepeat& handle, std::uint16_t virtual_key, bool down) {
  // Valid only because the spawn function makes a Repeater.
  static_cast<Repeater&>(handle).track(virtual_key, down);
}

}  // namespace larkspool::stream_input
