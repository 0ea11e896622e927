// Memory after many sessions: the test client streams 26 sessions from the host as the program
// runs it (real capture of a private X display, real x264), and the process's resident memory after
// the last is compared with that after the first. The margin is generous: this catches memory that
// grows with every session, not the last few megabytes.
#include <malloc.h>

#include <fstream>

#include "client-vh/tests/runtime/stream_session_fixture.h"

namespace larkspool::client_vh::stream_e2e {
namespace {

// One allocator arena for every thread, set before any thread starts: a session's threads are new
// each time, and how many arenas they spread over, each keeping its own freed pages, depends on
// how the machine schedules them; a busy machine would otherwise read as growth.
[[maybe_unused]] const int one_arena = ::mallopt(M_ARENA_MAX, 1);

// VmRSS of this process, in KiB, once the allocator has handed back what is free.
std::size_t resident_kib() {
  ::malloc_trim(0);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

class StreamSessionMemory : public StreamSessionE2e {
 protected:
  // One session as a client streams it: launch, negotiate, the first frame sent, /cancel.
  void stream_once(const tk::GameStreamClient& client, std::size_t session) {
    auto rtsp_port = *options_.start.rtsp_port;
    auto launched = https(client, launch_target());
    ASSERT_EQ(tk::xml_element(launched.body, "gamesession"), "1") << launched.body;
    auto url = fmt::format("rtsp://127.0.0.1:{}", rtsp_port);
    auto negotiated = setup_streams(rtsp_port, 3);
    auto announce = tk::rtsp_request(rtsp_port, "ANNOUNCE", url, 6, {}, tk::announce_body({}));
    ASSERT_TRUE(announce && announce->status == 200);
    auto play = tk::rtsp_request(rtsp_port, "PLAY", url, 7);
    ASSERT_TRUE(play && play->status == 200);
    send_ping(negotiated.video_port, negotiated.video_ping);
    send_ping(negotiated.audio_port, negotiated.audio_ping);
    ASSERT_TRUE(first_frame_sent()) << "session " << session << "\n" << log_text();
    auto cancelled = https(client, fmt::format("/cancel?uniqueid={}", client_id));
    ASSERT_EQ(tk::xml_element(cancelled.body, "cancel"), "1") << cancelled.body;
    ASSERT_TRUE(session_ended()) << "session " << session;
  }
};

TEST_F(StreamSessionMemory, TwentySixSessionsHoldNoMoreThanTheFirst) {
  run_task();
  wait_status(has(fmt::format("\"address\":\"127.0.0.1:{}\"", *options_.start.http_port)));
  auto client = paired_client();
  ASSERT_TRUE(client.has_value());
  stream_once(*client, 1);
  if (HasFatalFailure()) return;
  std::size_t after_first = resident_kib();
  for (std::size_t session = 2; session <= 26; ++session) {
    stream_once(*client, session);
    if (HasFatalFailure()) return;
  }
  std::size_t after_last = resident_kib();
  RecordProperty("rss_after_first_kib", std::to_string(after_first));
  RecordProperty("rss_after_26_kib", std::to_string(after_last));
  std::printf("resident memory: %zu KiB after the first session, %zu KiB after 26\n", after_first, after_last);
  ASSERT_GT(after_first, 0u);
  // Growth of a session's worth each time would pass this by far.
  EXPECT_LE(after_last, after_first + after_first / 4);
}

}  // namespace
}  // namespace larkspool::client_vh::stream_e2e
