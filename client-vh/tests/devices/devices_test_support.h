// What the phone-device tests share: the notes the phone would receive, log lookups, and a
// cable that keeps what the microphone wrote into it.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client-vh/context/phone_note_queue.h"
#include "client-vh/devices/mic_player.h"
#include "client-vh/link/phone_notes.h"
#include "core/log/log.h"

namespace larkspool::client_vh::test_support {

// Takes every queued message; notes (0x48) as their text, anything else as "<0xNN>".
inline std::vector<std::string> take_notes(PhoneNoteQueue& queue) {
  std::vector<std::string> out;
  while (auto m = phone_queue_pop(queue)) {
    if ((*m)[0] == 0x48 && m->size() >= 39) {
      out.emplace_back(m->begin() + 39, m->end());
    } else {
      out.push_back("<0x" + std::to_string((*m)[0]) + ">");
    }
  }
  return out;
}

// What a stand-in cable was given: how often it was opened, the sample count of every write.
struct HeardCable {
  std::mutex mutex;
  int tried = 0;  // opening asked for, cable or not
  int opened = 0;
  int closed = 0;
  std::vector<std::size_t> writes;
  bool full = false;    // every write finds no room
  bool absent = false;  // there is no cable to open

  int opens() {
    std::lock_guard lock(mutex);
    return opened;
  }
  int closes() {
    std::lock_guard lock(mutex);
    return closed;
  }
  std::vector<std::size_t> written() {
    std::lock_guard lock(mutex);
    return writes;
  }
};

inline MicPlayerOptions stand_in_cable(std::shared_ptr<HeardCable> heard) {
  class Output final : public MicOutput {
   public:
    explicit Output(std::shared_ptr<HeardCable> heard) : heard_(std::move(heard)) {}
    ~Output() override {
      std::lock_guard lock(heard_->mutex);
      ++heard_->closed;
    }
    const std::string& device_name() const override { return name_; }
    platform::AudioResult<std::uint32_t> write(std::span<const std::int16_t> samples) override {
      std::lock_guard lock(heard_->mutex);
      heard_->writes.push_back(samples.size());
      return heard_->full ? 0u : static_cast<std::uint32_t>(samples.size());
    }

   private:
    std::shared_ptr<HeardCable> heard_;
    std::string name_ = "Line 1 (Virtual Audio Cable)";
  };
  MicPlayerOptions options;
  options.open_output = [heard]() -> std::unique_ptr<MicOutput> {
    std::lock_guard lock(heard->mutex);
    ++heard->tried;
    if (heard->absent) return nullptr;
    ++heard->opened;
    return std::make_unique<Output>(heard);
  };
  return options;
}

}  // namespace larkspool::client_vh::test_support
