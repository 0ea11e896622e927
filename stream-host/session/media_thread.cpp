// Media threads on pthreads: a reserved 2 MiB stack, a name, and joins with a time limit.
#include "stream-host/session/media_thread.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "core/log/panic.h"
#include "core/result.h"
#include "platform/process/thread.h"

namespace larkspool::stream_host {

namespace {

// Carries what the new thread needs across pthread_create, which passes a single pointer.
struct Start {
  std::string name;
  std::function<void()> body;
  core::Log log;
};

void* thread_main(void* raw) {
  // Ownership is taken first, so the record is freed however this function ends.
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  platform::set_current_thread_name(start->name);
  core::run_guarded(start->log, start->body);
  return nullptr;
}

}  // namespace

core::Result<MediaThread> MediaThread::start(std::string name, std::function<void()> body, core::Log log) {
  pthread_attr_t attributes;
  if (int rc = pthread_attr_init(&attributes); rc != 0) return core::fail(core::Errc::io, core::errno_text({}, rc));
  pthread_attr_setstacksize(&attributes, media_thread_stack);
  auto start = std::make_unique<Start>(Start{name, std::move(body), std::move(log)});
  pthread_t thread{};
  int rc = pthread_create(&thread, &attributes, thread_main, start.get());
  // Destroyed before rc is looked at, so both outcomes free the attributes; on failure the
  // unique_ptr still owns the record and frees it.
  pthread_attr_destroy(&attributes);
  if (rc != 0) return core::fail(core::Errc::io, core::errno_text({}, rc));
  start.release();  // the thread owns it now
  return MediaThread(thread, std::move(name));
}

MediaThread::MediaThread(MediaThread&& other) noexcept
    : thread_(other.thread_), joinable_(std::exchange(other.joinable_, false)), name_(std::move(other.name_)) {}

MediaThread& MediaThread::operator=(MediaThread&& other) noexcept {
  if (this != &other) {
    // The thread held so far is detached, as overwriting its handle would leave nobody able to
    // join it.
    if (joinable_) pthread_detach(thread_);
    thread_ = other.thread_;
    joinable_ = std::exchange(other.joinable_, false);
    name_ = std::move(other.name_);
  }
  return *this;
}

MediaThread::~MediaThread() {
  if (joinable_) pthread_detach(thread_);
}

bool MediaThread::join_for(std::chrono::milliseconds limit) {
  // Already joined or moved from: there is nothing to wait for, and joining a pthread twice is
  // undefined.
  if (!joinable_) return true;
  timespec deadline{};
  // pthread_timedjoin_np takes an absolute time on the realtime clock, not a duration.
  clock_gettime(CLOCK_REALTIME, &deadline);
  // tv_nsec must stay below one second, so the excess is carried: 900,000,000 ns plus 250 ms gives
  // 1,150,000,000, that is one second more and 150,000,000 ns.
  auto total_ns = static_cast<long long>(deadline.tv_nsec) + std::chrono::nanoseconds(limit).count();
  deadline.tv_sec += static_cast<time_t>(total_ns / 1'000'000'000);
  deadline.tv_nsec = static_cast<long>(total_ns % 1'000'000'000);
  int rc = pthread_timedjoin_np(thread_, nullptr, &deadline);
  if (rc == 0) {
    joinable_ = false;
    return true;
  }
  return false;
}

}  // namespace larkspool::stream_host
