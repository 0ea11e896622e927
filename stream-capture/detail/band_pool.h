// Row bands of one frame spread over a few threads: the caller works too and returns when every
// band is done.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace larkspool::stream_capture::detail {

class BandPool {
 public:
  // `threads` counts the caller; 1 runs everything on the caller.
  explicit BandPool(unsigned threads);
  ~BandPool();
  BandPool(const BandPool&) = delete;
  BandPool& operator=(const BandPool&) = delete;

  unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }
  // fn(band) for every band in [0, bands); one caller at a time.
  void run(unsigned bands, const std::function<void(unsigned)>& fn);

 private:
  // One run's bands; a worker that wakes late only ever sees the run it was woken for.
  struct Job {
    const std::function<void(unsigned)>* fn = nullptr;
    unsigned bands = 0;
    std::atomic<unsigned> next{0};
    unsigned finished = 0;  // under the pool's mutex
  };

  void work();
  void take_bands(Job& job);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> workers_;
  std::shared_ptr<Job> job_;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
};

}  // namespace larkspool::stream_capture::detail
