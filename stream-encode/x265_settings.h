// The x265 parameters the HEVC encoder opens with, and the processors its worker threads are kept
// on, for a caller that drives libx265 itself with exactly the same settings (the benchmark that
// weighs the encoder against bare x265).
#pragma once

#include <sched.h>
#include <x265.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "stream-encode/encoder.h"

namespace larkspool::stream_encode {

// The parameters for `params` on x265's library `api` (8 or 10 bits), without HDR SEI and without
// the thread pool's size; false when x265 refuses the preset or the profile.
bool x265_opening_params(const EncoderParams& params, const EncoderCaps& caps, const x265_api* api, x265_param& p);

// The threads of x265's pool: the processors the stream may use (`stream_processors`, 0 when it does
// not say) within those the opening thread may run on (`usable`), at least one. x265 would size it
// by the machine's NUMA node, and threads past the processors only wait for one another.
std::uint32_t x265_pool_threads(std::uint32_t stream_processors, std::uint32_t usable);

// x265 gives its worker threads the affinity of the whole NUMA node and sizes its pool by the
// node's processors, so a process kept on some processors (taskset, cgroups) would spread beyond
// them; and each worker lowers its own priority by ten as it starts, so on a busy machine the
// opening thread, raised for the stream, waits on workers that every other program runs before.
// The pool is sized by x265_pool_threads, and the threads x265 starts while it opens are kept on
// the processors the opening thread may use, at that thread's priority.
class X265Processors {
 public:
  // The priority x265's threads keep: the opening thread's, or x265's own (its workers ten below).
  enum class Priority { Opening, X265s };
  // Made before the encoder is opened, on the thread that opens it; `stream_processors` as
  // EncoderParams::processors.
  explicit X265Processors(std::uint32_t stream_processors = 0, Priority priority = Priority::Opening);
  // The pool's size for x265's numaPools, empty when unknown.
  const std::string& pool() const { return pool_; }
  // Right after the encoder opened, on the same thread: the threads started since are x265's.
  void opened();
  // After each picture. A worker sets its own affinity and priority when it first runs, which on a
  // busy machine can be after the opening: the first pictures take them back again.
  void after_picture();

 private:
  static constexpr unsigned settling_pictures = 60;
  static std::set<int> tasks();
  void apply() const;
  cpu_set_t mask_;
  std::set<int> known_, workers_;
  std::optional<int> nice_;
  std::string pool_;
  unsigned pictures_ = 0;
};

}  // namespace larkspool::stream_encode
