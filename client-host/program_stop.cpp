// The program's orderly stop.
#include "client-host/program_stop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "platform/process/thread.h"

namespace larkspool::client_host {

namespace {

// The write end the handler reaches; -1 while nobody listens. A handler may only write.
std::atomic<int> signal_pipe{-1};
// A signal that came before anyone listened (a library's thread, started before main, took it).
std::atomic<int> early_signal{0};

void pass_signal_on(int signal) {
  int fd = signal_pipe.load();
  if (fd < 0) {
    early_signal.store(signal);
    return;
  }
  int saved = errno;
  auto byte = static_cast<unsigned char>(signal);
  (void)!::write(fd, &byte, 1);
  errno = saved;
}

std::string signal_name(int signal) {
  if (signal == SIGINT) return "SIGINT";
  if (signal == SIGTERM) return "SIGTERM";
  return fmt::format("señal {}", signal);
}

void end_the_process() {
  std::fflush(nullptr);
  ::_exit(0);
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// SIGINT and SIGTERM go to `handler` (or SIG_DFL), interrupted calls restarting.
void handle_stop_signals(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = handler == SIG_DFL ? 0 : SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

void ProgramStop::block_stop_signals() {
  // Threads that libraries started before main do not block them: there a signal is kept for the
  // signal thread instead of ending the process. Taken over before the block, so no moment is left
  // where a signal could still end the process.
  handle_stop_signals(pass_signal_on);
  auto set = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ProgramStop::unblock_stop_signals() {
  handle_stop_signals(SIG_DFL);
  // One kept meanwhile ends the process now, as it would have then.
  if (int kept = early_signal.exchange(0); kept != 0) ::raise(kept);
  auto set = stop_signals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

ProgramStop::ProgramStop(core::Log log, std::chrono::milliseconds limit, std::function<void()> last_resort)
    : limit_(limit), last_resort_(last_resort ? std::move(last_resort) : end_the_process), log_(std::move(log)) {}

ProgramStop::~ProgramStop() {
  finished();
  if (signals_.joinable()) {
    signal_pipe.store(-1);
    unsigned char end = 0;
    (void)!::write(pipe_[1], &end, 1);
    signals_.join();
  }
  for (int fd : pipe_)
    if (fd >= 0) ::close(fd);
  std::thread watchdog;
  {
    std::lock_guard lock(mutex_);
    watchdog = std::move(watchdog_);
  }
  if (watchdog.joinable()) watchdog.join();
}

core::Result<void> ProgramStop::listen_for_signals() {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return core::fail_errno(core::Errc::io, "tubería de señales");
  // A full pipe already holds a stop; the handler must never block on it.
  ::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
  signal_pipe.store(pipe_[1]);
  // One that came before anyone listened is taken now, as if it came now.
  if (int kept = early_signal.exchange(0); kept != 0) pass_signal_on(kept);
  handle_stop_signals(pass_signal_on);
  try {
    signals_ = std::thread([this] {
      platform::set_current_thread_name("señales");
      // The one thread of ours that takes them: each arrives here as a byte on the pipe.
      auto set = stop_signals();
      ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      for (;;) {
        unsigned char byte = 0;
        auto n = ::read(pipe_[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == 0) break;
        request(signal_name(byte));
      }
      ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    });
  } catch (const std::system_error& e) {
    signal_pipe.store(-1);
    return core::fail(core::Errc::io, std::string("hilo de señales: ") + e.what());
  }
  return {};
}

void ProgramStop::request(const std::string& why) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (requested_) {
      log_.line(fmt::format("parada: {} llega con la parada ya en marcha", why));
      ++requests_;
      return;
    }
    requested_ = true;
    wake = wake_;
    log_.line(fmt::format("parada: {}; el programa termina en orden", why));
    ++requests_;
    try {
      watchdog_ = std::thread([this] {
        platform::set_current_thread_name("parada");
        watch();
      });
    } catch (const std::system_error& e) {
      log_.line(std::string("parada: sin vigilante del tiempo (") + e.what() + ")");
    }
  }
  asked_.stop();
  if (wake) wake();
}

bool ProgramStop::requested() { return asked_.stopped(); }

std::size_t ProgramStop::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ProgramStop::set_wake(std::function<void()> wake) {
  bool now = false;
  {
    std::lock_guard lock(mutex_);
    wake_ = wake;
    now = requested_;
  }
  if (now && wake) wake();
}

void ProgramStop::wait() {
  while (!asked_.wait_for(std::chrono::hours(1))) {
  }
}

void ProgramStop::waiting_for(std::string what) {
  std::lock_guard lock(mutex_);
  waiting_for_ = std::move(what);
}

void ProgramStop::waiting_beside(std::string what) {
  std::lock_guard lock(mutex_);
  waiting_beside_ = std::move(what);
}

void ProgramStop::finished() { done_.stop(); }

void ProgramStop::watch() {
  if (done_.wait_for(limit_)) return;
  std::string what;
  {
    std::lock_guard lock(mutex_);
    what = waiting_for_.empty() ? "nada que se sepa" : waiting_for_;
    if (!waiting_beside_.empty() && waiting_beside_ != waiting_for_) what += " y a " + waiting_beside_;
  }
  log_.line(fmt::format("parada: no terminó en {} s; seguía esperando a {}; el programa sale igualmente",
                        std::chrono::duration_cast<std::chrono::seconds>(limit_).count(), what));
  last_resort_();
}

}  // namespace larkspool::client_host
