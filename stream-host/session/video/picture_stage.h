// The frame loop's capture stage on a thread of its own: it captures and converts the next picture
// while the encode stage codes and sends the one before. One picture buffer lies between them: the
// stage writes into it only once the encoder has returned from the picture before (release), and
// hands on at most one picture at a time, so no picture waits behind another.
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
#include "stream-host/contract/video_error.h"

namespace larkspool::stream_host {

template <class Picture>
class PictureStage {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs on the stage's thread: nothing when it ended because the stream stops (or stopping()).
  using Body = std::function<core::Expected<void, VideoError>(PictureStage&)>;
  // What take() found: a picture, or the body's end (its failure, or nothing).
  struct Taken {
    std::optional<Picture> picture;
    core::Expected<void, VideoError> ended;
  };

  PictureStage() = default;
  ~PictureStage() { stop(); }
  PictureStage(const PictureStage&) = delete;
  PictureStage& operator=(const PictureStage&) = delete;

  void start(Body body) {
    thread_ = std::thread([this, body = std::move(body)] {
      core::Expected<void, VideoError> outcome;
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
  // Until the buffer is free (false: the stage stops).
  bool wait_for_buffer() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_ || !buffer_busy_; });
    return !stopping_;
  }
  // The picture written into the free buffer goes to the encode stage.
  void hand_on(Picture picture) {
    std::lock_guard lock(mutex_);
    waiting_ = std::move(picture);
    buffer_busy_ = true;
    changed_.notify_all();
  }
  // While the buffer is busy: when the encoder should be done with it, from the usual length of
  // its last holds (the longer middle one: a capture finished early waits, and adds to the
  // picture's latency), from the take, or from now while the picture still waits to be taken.
  std::optional<Clock::time_point> expected_release(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!buffer_busy_ || usual_hold_ == Clock::duration::max()) return std::nullopt;
    return (taken_at_ ? *taken_at_ : now) + usual_hold_;
  }

  // The encode stage: the next picture (it keeps the buffer until release()), or the body's end.
  // An exception of the body is thrown again here.
  Taken take(Clock::time_point now) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_.has_value() || ended_.has_value() || stopping_; });
    if (waiting_) {
      taken_at_ = now;
      return Taken{std::exchange(waiting_, std::nullopt), {}};
    }
    if (panic_) std::rethrow_exception(panic_);
    return Taken{std::nullopt, ended_ ? *ended_ : core::Expected<void, VideoError>{}};
  }
  // The encoder returned from the picture taken last: the stage may write the buffer again.
  void release(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (taken_at_) {
      holds_[next_hold_++ % holds_.size()] = now - *taken_at_;
      usual_hold_ = usual(holds_, std::min(next_hold_, holds_.size()));
    }
    taken_at_.reset();
    buffer_busy_ = false;
    changed_.notify_all();
  }

 private:
  // The upper middle of the first `known` values.
  template <class Values>
  static typename Values::value_type usual(Values values, std::size_t known) {
    std::sort(values.begin(), values.begin() + known);
    return values[known / 2];
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Picture> waiting_;  // handed on, not taken yet
  bool buffer_busy_ = false;        // from hand_on until release
  std::optional<Clock::time_point> taken_at_;
  // The last four holds of the buffer by the encoder (max: not known yet).
  std::array<Clock::duration, 4> holds_{Clock::duration::max(), Clock::duration::max(), Clock::duration::max(),
                                        Clock::duration::max()};
  std::size_t next_hold_ = 0;
  Clock::duration usual_hold_ = Clock::duration::max();
  std::optional<core::Expected<void, VideoError>> ended_;
  std::exception_ptr panic_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace larkspool::stream_host
