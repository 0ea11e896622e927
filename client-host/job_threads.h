// Threads for the main thread's short jobs (a tray click's file writes), each joined by its
// owner: finished ones as new ones start, the rest when the owner asks or goes. A job that throws,
// or one no thread can be made for, is logged: neither reaches the main loop that asked for it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/log/log_sink.h"
#include "core/log/panic.h"
#include "platform/process/thread.h"

namespace larkspool::client_host {

class JobThreads {
 public:
  explicit JobThreads(core::Log log) : log_(std::move(log)) {}
  ~JobThreads() { join_all(); }
  JobThreads(const JobThreads&) = delete;
  JobThreads& operator=(const JobThreads&) = delete;

  // Runs the job on a thread of its own named `name`; false, and logged, when none can be made.
  bool run(std::string name, std::function<void()> job) {
    std::lock_guard lock(mutex_);
    std::erase_if(jobs_, [](Job& held) {
      if (!held.done->load()) return false;
      held.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    jobs_.reserve(jobs_.size() + 1);  // a running thread is never left unheld
    try {
      std::thread thread([name, job = std::move(job), done, log = log_] {
        platform::set_current_thread_name(name);
        core::run_guarded(log, job);
        done->store(true);
      });
      jobs_.push_back({std::move(thread), std::move(done)});
    } catch (const std::system_error& e) {
      log_.line("hilo " + name + ": no se pudo crear; el trabajo no se hace: " + e.what());
      return false;
    }
    return true;
  }

  // Waits for every job started so far. Never from one of the jobs.
  void join_all() {
    std::vector<Job> jobs;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(jobs_);
    }
    for (auto& held : jobs) held.thread.join();
  }

 private:
  struct Job {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  core::Log log_;
  std::mutex mutex_;
  std::vector<Job> jobs_;
};

}  // namespace larkspool::client_host
