// The frame loop's capture stage on a thread of its own: it captures and converts the next picture
// while the encode stage codes and sends the one before. One or two picture buffers lie between
// them: the stage writes into a buffer only while the encoder holds none of it (from the take until
// its release after the encoder returned), and hands on at most one picture at a time, so no
// picture waits behind another. With two, the next picture is composed while the encoder reads the
// one before; with one, only once the encoder is done with it.
//
// The stage owns its thread: stop() (and the destructor) asks the body to end, wakes it from any
// wait of the stage's own, and joins it, so nothing the body uses is gone while it runs. A failure
// or an exception of the body reaches the encode stage's take().
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/result.h"
#include "stream-contract/video_error.h"
#include "stream-host/session/video/usual_time.h"

namespace larkspool::stream_host {

template <class Picture>
class PictureStage {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs on the stage's thread: nothing when it ended because the stream stops (or stopping()).
  using Body = std::function<core::Expected<void, stream_contract::VideoError>(PictureStage&)>;
  // What take() found: a picture and the buffer it is in, or the body's end (its failure, or nothing).
  struct Taken {
    std::optional<Picture> picture;
    std::size_t buffer = 0;
    core::Expected<void, stream_contract::VideoError> ended;
  };
  static constexpr std::size_t max_buffers = 2;

  PictureStage() = default;
  ~PictureStage() { stop(); }
  PictureStage(const PictureStage&) = delete;
  PictureStage& operator=(const PictureStage&) = delete;

  // `buffers`: 1 or 2.
  void start(Body body, std::size_t buffers = 1) {
    buffers_ = std::clamp<std::size_t>(buffers, 1, max_buffers);
    thread_ = std::thread([this, body = std::move(body)] {
      core::Expected<void, stream_contract::VideoError> outcome;
      std::exception_ptr panic;
      try {
        outcome = body(*this);
      } catch (...) {
        panic = std::current_exception();
      }
      std::lock_guard lock(mutex_);
      ended_ = std::move(outcome);
      panic_ = panic;
      changed_.notify_all();
    });
  }

  // Ends the body (it sees stopping() and its waits return) and joins it.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  // The capture side.
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }
  // Until a buffer is free and no picture waits to be taken: the buffer to write (none: the stage
  // stops). The buffer handed on last when it is free: it holds the latest picture already.
  std::optional<std::size_t> wait_for_buffer() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_ || (!waiting_ && free_buffer()); });
    if (stopping_) return std::nullopt;
    return *free_buffer();
  }
  // The picture written into `buffer` (from wait_for_buffer) goes to the encode stage.
  void hand_on(std::size_t buffer, Picture picture) {
    std::lock_guard lock(mutex_);
    waiting_ = std::move(picture);
    waiting_buffer_ = buffer;
    last_handed_ = buffer;
    busy_[buffer] = true;
    changed_.notify_all();
  }
  // While a picture is held by the encoder or waits for it: when the encoder may be ready for the
  // next, from the shortest of its last holds, one for each such picture, from the take, or from now
  // while the picture still waits to be taken. The shortest: a picture made for it that is ready
  // early waits a little, while one ready late leaves the encoder idle, and where the encoder is what
  // limits the frame rate every such wait costs frames.
  std::optional<Clock::time_point> expected_release(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto pictures = int(held_.has_value()) + int(waiting_.has_value());
    auto hold = holds_.shortest();
    if (pictures == 0 || !hold) return std::nullopt;
    return (taken_at_ ? *taken_at_ : now) + pictures * *hold;
  }

  // The encode stage: the next picture (it keeps the buffer until release()), or the body's end.
  // An exception of the body is thrown again here.
  Taken take(Clock::time_point now) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_.has_value() || ended_.has_value() || stopping_; });
    if (waiting_) {
      taken_at_ = now;
      held_ = waiting_buffer_;
      changed_.notify_all();  // the stage may write another buffer now
      return Taken{std::exchange(waiting_, std::nullopt), waiting_buffer_, {}};
    }
    if (panic_) std::rethrow_exception(panic_);
    return Taken{std::nullopt, 0, ended_ ? *ended_ : core::Expected<void, stream_contract::VideoError>{}};
  }
  // The encoder returned from the picture taken last: the stage may write its buffer again.
  void release(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (taken_at_) holds_.add(now - *taken_at_);
    taken_at_.reset();
    if (held_) busy_[*held_] = false;
    held_.reset();
    changed_.notify_all();
  }

 private:
  std::optional<std::size_t> free_buffer() const {
    if (!busy_[last_handed_]) return last_handed_;
    for (std::size_t b = 0; b < buffers_; ++b)
      if (!busy_[b]) return b;
    return std::nullopt;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t buffers_ = 1;
  std::array<bool, max_buffers> busy_{};  // from hand_on until release
  std::size_t last_handed_ = 0;
  std::optional<Picture> waiting_;  // handed on, not taken yet
  std::size_t waiting_buffer_ = 0;
  std::optional<std::size_t> held_;  // the buffer of the picture taken, until release
  std::optional<Clock::time_point> taken_at_;
  UsualTime holds_;  // of a buffer by the encoder, from the take to the release
  std::optional<core::Expected<void, stream_contract::VideoError>> ended_;
  std::exception_ptr panic_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace larkspool::stream_host
