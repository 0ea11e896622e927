// The band pool.
#include "stream-capture/detail/band_pool.h"

namespace larkspool::stream_capture::detail {

// The loop starts at 1 because the caller is one of the threads: 4 starts three workers, while 0
// or 1 starts none and run() calls the bands itself.
BandPool::BandPool(unsigned threads) {
  for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

BandPool::~BandPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void BandPool::take_bands(Job& job) {
  unsigned done = 0;
  // A worker that wakes after the last band was claimed gets an index past the end and never calls
  // job.fn, which points to the caller's function and may be gone once run() returns.
  for (unsigned band = job.next.fetch_add(1); band < job.bands; band = job.next.fetch_add(1)) {
    (*job.fn)(band);
    ++done;
  }
  if (done == 0) return;
  std::lock_guard lock(mutex_);
  job.finished += done;
  if (job.finished == job.bands) done_.notify_all();
}

void BandPool::work() {
  std::uint64_t seen = 0;
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      // The counter marks new work, not the notification: a worker still busy when run() notifies
      // finds generation_ changed when it gets back here.
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      job = job_;
    }
    if (job) take_bands(*job);
  }
}

void BandPool::run(unsigned bands, const std::function<void(unsigned)>& fn) {
  if (bands == 0) return;
  if (workers_.empty()) {
    for (unsigned band = 0; band < bands; ++band) fn(band);
    return;
  }
  auto job = std::make_shared<Job>();
  job->fn = &fn;
  job->bands = bands;
  {
    std::lock_guard lock(mutex_);
    job_ = job;
    ++generation_;
  }
  wake_.notify_all();
  take_bands(*job);
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return job->finished == job->bands; });
}

}  // namespace larkspool::stream_capture::detail
