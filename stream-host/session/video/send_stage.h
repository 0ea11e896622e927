// The frame loop's send stage on a thread of its own: it sends one encoded frame, paced, while the
// encode stage codes the next. At most one frame lies between them: hand_on() waits until the frame
// before has left, so no frame waits behind another and a frame's latency stays what it was when
// the encode stage sent it itself.
//
// The stage owns its thread: stop() (and the destructor) lets the frame already handed on leave,
// then ends the thread and joins it, so nothing the body uses is gone while it runs. An exception
// of the body reaches the encode stage's next hand_on() or finish(). When the encode side says when
// its next frame should come (expect), the thread is on a processor watching for it by then.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "stream-host/session/video/hand_on_watch.h"

namespace larkspool::stream_host {

template <class Frame>
class SendStage {
 public:
  // Runs on the stage's thread, once per frame handed on.
  using Body = std::function<void(Frame&)>;

  SendStage() = default;
  ~SendStage() { stop(); }
  SendStage(const SendStage&) = delete;
  SendStage& operator=(const SendStage&) = delete;

  // `on_thread` runs first on the new thread (its name, say).
  void start(Body body, std::function<void()> on_thread = {}) {
    thread_ = std::thread([this, body = std::move(body), on_thread = std::move(on_thread)] {
      if (on_thread) on_thread();
      std::unique_lock lock(mutex_);
      for (;;) {
        watch_.wait(lock, changed_, expected_, [&] { return waiting_.has_value() || stopping_; });
        if (!waiting_) return;  // stopping, and nothing left to send
        std::optional<Frame> frame = std::exchange(waiting_, std::nullopt);
        expected_.reset();
        sending_ = true;
        lock.unlock();
        std::exception_ptr panic;
        try {
          body(*frame);
        } catch (...) {
          panic = std::current_exception();
        }
        frame.reset();
        lock.lock();
        sending_ = false;
        changed_.notify_all();
        if (panic) {
          panic_ = panic;
          return;
        }
      }
    });
  }

  // The encode side: its next frame should be handed on at about `when`.
  void expect(std::chrono::steady_clock::time_point when) {
    std::lock_guard lock(mutex_);
    expected_ = when;
  }

  // The encode side: waits until the frame before has left, then hands this one on. False when the
  // stage stops (the frame does not leave). An exception of the body is thrown again here.
  bool hand_on(Frame frame) {
    std::unique_lock lock(mutex_);
    wait_idle(lock);
    if (stopping_) return false;
    waiting_ = std::move(frame);
    watch_.poke();
    changed_.notify_all();
    return true;
  }

  // Until the frame handed on has left; an exception of the body is thrown again here.
  void finish() {
    std::unique_lock lock(mutex_);
    wait_idle(lock);
  }

  // Lets the frame handed on leave, ends the thread and joins it.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      watch_.poke();
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void wait_idle(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [&] { return panic_ || (!waiting_ && !sending_); });
    if (panic_) std::rethrow_exception(panic_);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Frame> waiting_;                                   // handed on, not taken by the thread yet
  bool sending_ = false;                                           // the body runs
  std::optional<std::chrono::steady_clock::time_point> expected_;  // of the next hand-on
  HandOnWatch watch_;
  std::exception_ptr panic_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace larkspool::stream_host
