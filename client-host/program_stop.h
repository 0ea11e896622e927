// The program's orderly stop: SIGINT, SIGTERM and the tray's Quit all ask for it once; the main
// thread then ends what it owns in order, and a stop that outlives its limit says what it still
// waited for and ends the process anyway.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/log/log_sink.h"
#include "core/result.h"
#include "core/stop_signal.h"

namespace larkspool::client_host {

constexpr std::chrono::seconds program_stop_limit{8};

class ProgramStop {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread and so in every thread it starts later: only
  // the signal thread takes them. One that a thread started earlier (by a library, before main)
  // takes is kept for the signal thread. Call first thing in main.
  static void block_stop_signals();
  // Lets them act as the system's default again (ending the process): for a verb that runs alone.
  static void unblock_stop_signals();

  // `last_resort` ends the process when the limit passes (the program's flushes and `_exit`s 0);
  // tests give their own. What the stop has to say goes to `log`.
  explicit ProgramStop(core::Log log, std::chrono::milliseconds limit = program_stop_limit,
                       std::function<void()> last_resort = {});
  // Ends the signal thread and the watchdog; joins both.
  ~ProgramStop();
  ProgramStop(const ProgramStop&) = delete;
  ProgramStop& operator=(const ProgramStop&) = delete;

  // Starts "señales", which turns SIGINT and SIGTERM into request(). A thread someone else's
  // library starts with the signals unblocked passes them on the same way.
  core::Result<void> listen_for_signals();

  // Any thread. The first request logs why, starts the watchdog and runs the wake-up; later ones
  // are logged and change nothing.
  void request(const std::string& why);
  bool requested();
  // How often a stop was asked, the first time included; each is logged before it counts.
  std::size_t requests();
  // What the main thread runs when the stop is asked (quit its loop). Run at once when a stop
  // is already asked; any thread.
  void set_wake(std::function<void()> wake);
  // Blocks until a stop is asked.
  void wait();

  // Names the step the stop is in, for the line a late stop writes.
  void waiting_for(std::string what);
  // Names the step of a thread that stops beside the main one (the bridge's, while the window is
  // still being made); empty once that thread is done.
  void waiting_beside(std::string what);
  // Every step is done: the watchdog ends without a word.
  void finished();

 private:
  void watch();

  std::chrono::milliseconds limit_;
  std::function<void()> last_resort_;
  const core::Log log_;
  std::mutex mutex_;
  bool requested_ = false;
  std::size_t requests_ = 0;
  std::string waiting_for_;
  std::string waiting_beside_;
  std::function<void()> wake_;
  core::StopSignal asked_;
  core::StopSignal done_;
  int pipe_[2] = {-1, -1};
  std::thread signals_;
  std::thread watchdog_;
};

}  // namespace larkspool::client_host
