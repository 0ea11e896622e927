// x265's threads run on the processors and at the priority of the thread that opened the encoder.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stream-encode/encoder.h"
#include "stream-encode/tests/stream_probe.h"

namespace larkspool::stream_encode {
namespace {

std::set<int> tasks() {
  std::set<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    found.insert(std::stoi(entry.path().filename().string()));
  return found;
}

int nice_of(int task) { return ::getpriority(PRIO_PROCESS, id_t(task)); }
bool set_nice(int task, int nice) { return ::setpriority(PRIO_PROCESS, id_t(task), nice) == 0; }

// What one of x265's threads was found running with.
struct Seen {
  int task, nice;
  cpu_set_t mask;
};

// x265's workers lower their own priority by ten as they start and take the whole NUMA node's
// processors; a stream kept on some processors, its encoding thread raised, would wait on workers
// every other thread runs before, spread where the stream may not go. The opening thread here sits
// at nice 5 on (at most) two processors: every thread x265 started, once pictures went through,
// runs at 5 on those two.
TEST(X265, ItsThreadsRunWhereAndAsTheOpeningThreadDoes) {
  std::vector<Seen> seen;
  cpu_set_t wanted;
  CPU_ZERO(&wanted);
  bool skipped = false;
  std::string failure;
  std::thread opener([&] {
    int self = ::gettid();
    // Taking back x265's lowering needs the right to raise a priority (CAP_SYS_NICE or
    // RLIMIT_NICE): try it on this thread first.
    if (!set_nice(self, 6) || !set_nice(self, 5)) {
      skipped = true;
      return;
    }
    cpu_set_t usable;
    CPU_ZERO(&usable);
    if (::sched_getaffinity(0, sizeof usable, &usable) != 0) {
      failure = "no affinity";
      return;
    }
    for (int cpu = CPU_SETSIZE - 1, kept = 0; cpu >= 0 && kept < 2; --cpu)
      if (CPU_ISSET(cpu, &usable)) {
        CPU_SET(cpu, &wanted);
        ++kept;
      }
    if (::sched_setaffinity(0, sizeof wanted, &wanted) != 0) {
      failure = "affinity refused";
      return;
    }
    auto before = tasks();
    EncoderParams params;
    params.codec = stream_contract::VideoCodec::Hevc;
    params.width = 320;
    params.height = 192;
    params.fps_num = 30;
    params.bitrate_bps = 1'000'000;
    params.slices = 2;
    auto encoder = open_encoder(params);
    if (!encoder) {
      failure = encode_error_words(encoder.error());
      return;
    }
    testing::MovingPicture picture(320, 192, false);
    for (std::uint32_t n = 0; n < 8; ++n)
      if (auto frame = (*encoder)->encode(picture.frame(n), PictureControl{n == 0, n}); !frame) {
        failure = encode_error_words(frame.error());
        return;
      }
    for (int task : tasks()) {
      if (before.contains(task)) continue;
      Seen s{task, nice_of(task), {}};
      CPU_ZERO(&s.mask);
      ::sched_getaffinity(task, sizeof s.mask, &s.mask);
      seen.push_back(s);
    }
  });
  opener.join();
  if (skipped) GTEST_SKIP() << "this process may not raise a thread's priority";
  ASSERT_EQ(failure, "");
  ASSERT_FALSE(seen.empty()) << "x265 started no thread";
  for (const auto& s : seen) {
    SCOPED_TRACE(s.task);
    EXPECT_EQ(s.nice, 5);
    EXPECT_TRUE(CPU_EQUAL(&s.mask, &wanted));
  }
}

}  // namespace
}  // namespace larkspool::stream_encode
