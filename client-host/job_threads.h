// Threads for the main thread's short jobs (a tray click's file writes), each joined by its
// owner: finished ones as new ones start, the rest when the owner asks or goes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/thread.h"

namespace larkspool::client_host {

class JobThreads {
 public:
  JobThreads() = default;
  ~JobThreads() { join_all(); }
  JobThreads(const JobThreads&) = delete;
  JobThreads& operator=(const JobThreads&) = delete;

  // Runs the job on a thread of its own named `name`. Throws std::system_error when none can be made.
  void run(std::string name, std::function<void()> job) {
    std::lock_guard lock(mutex_);
    std::erase_if(jobs_, [](Job& held) {
      if (!held.done->load()) return false;
      held.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([name = std::move(name), job = std::move(job), done] {
      platform::set_current_thread_name(name);
      job();
      done->store(true);
    });
    jobs_.push_back({std::move(thread), std::move(done)});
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
  std::mutex mutex_;
  std::vector<Job> jobs_;
};

}  // namespace larkspool::client_host
