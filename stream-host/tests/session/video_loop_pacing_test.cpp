// The frame loop's pace and its runs: slots let pass, pauses and missing addresses, the client's new
// port, the wait for the HDR notice, every end of a run ending the capture stage.
#include "stream-host/tests/session/video_loop_harness.h"

namespace larkspool::stream_host {
namespace {

using namespace video_loop_harness;

// A slow frame lets the slots it overran pass. While the screen changes, that is the PC falling
// behind; a late repeat of an unchanged screen leaves the client's picture right.
TEST(VideoLoop, SlotsLetPassCountAsBehindOnlyWhileTheScreenChanges) {
  using C = stream_contract::VideoFrontEnd::Capture;
  struct Case {
    const char* name;
    C capture;
    std::uint64_t behind, repeats;
  };
  for (std::size_t buffers : {1, 2})
    for (const auto& c : {Case{"new images", C::NewImage, 3, 0}, Case{"the pointer alone", C::PointerOnly, 3, 0},
                          Case{"nothing new", C::NoImage, 0, 20}}) {
      SCOPED_TRACE(std::string(c.name) + ", buffers " + std::to_string(buffers));
      LoopHarness h;
      h.buffers = buffers;
      h.capture = c.capture;
      // Frame 10 takes 50 ms: slots 11, 12 and 13 go by without a frame.
      ASSERT_TRUE(h.run(20, [&](std::uint64_t n) {
        if (n == 10) h.clock.advance(50ms);
      }));
      EXPECT_EQ(h.shared->counters.frames_behind.load(), c.behind);
      EXPECT_EQ(h.shared->counters.repeated_frames.load(), c.repeats);
      EXPECT_EQ(h.shared->counters.frames_sent_total.load(), 21u);
    }
}

TEST(VideoLoop, NothingIsSentWhilePausedOrWithoutAnAddress) {
  LoopHarness h;
  h.shared->requests.client_video_addr.set(std::nullopt);
  int slots = 0, pauses = 0;
  // The paused loop sleeps 100 ms at a time; every other sleep waits for a frame's slot.
  h.sleep_rule = [&](testkit::ManualClock::duration d, std::size_t) {
    if (d == 100ms) {
      if (++pauses == 5) h.shared->lifecycle.paused.store(0);
    } else if (++slots == 30) {
      stream_contract::set_media_peer_address(h.shared->requests, h.receiver.local_endpoint());
    }
    return true;
  };
  std::uint64_t sent_when_paused = 0;
  ASSERT_TRUE(h.run(40, [&](std::uint64_t n) {
    if (n == 0) {
      EXPECT_GE(slots, 30);
    }  // nothing composed before the address is known
    if (n == 20) {
      h.shared->lifecycle.paused.store(1);
      sent_when_paused = h.shared->counters.frames_sent_total.load();
    }
  }));
  EXPECT_EQ(pauses, 5);
  EXPECT_EQ(sent_when_paused, 20u);
  EXPECT_EQ(h.frames.size(), 41u);  // the paused slots sent nothing
}

// A quality request that comes while the stream is paused (its client silent) waits for it: the
// paused loop changes nothing, and the first picture after the pause applies it.
TEST(VideoLoop, AQualityChangeMadeWhilePausedAppliesWhenTheStreamResumes) {
  LoopHarness h;
  int pauses = 0;
  std::uint32_t fps_while_paused = 0, kbps_while_paused = 0;
  // The paused loop sleeps 100 ms at a time, each sleep after every composed picture has gone out.
  h.sleep_rule = [&](testkit::ManualClock::duration d, std::size_t) {
    if (d != 100ms || h.shared->lifecycle.paused.load() == 0) return true;
    if (++pauses == 1) stream_contract::apply_quality_change(h.shared->requests, 10000, 30, 0);
    if (pauses == 5) {
      fps_while_paused = h.shared->counters.fps.load();
      kbps_while_paused = h.shared->counters.bitrate_kbps.load();
      h.shared->lifecycle.paused.store(0);
    }
    return true;
  };
  ASSERT_TRUE(h.run(30, [&](std::uint64_t n) {
    if (n == 20) h.shared->lifecycle.paused.store(1);
  }));
  EXPECT_EQ(pauses, 5);
  EXPECT_EQ(fps_while_paused, 60u);
  EXPECT_EQ(kbps_while_paused, 20000u);
  EXPECT_EQ(h.logs_with("calidad aplicada"), (std::vector<std::string>{"calidad aplicada: 7308 kbps · 30 fps"}));
  EXPECT_EQ(h.shared->counters.fps.load(), 30u);
  EXPECT_EQ(h.shared->counters.bitrate_kbps.load(), 10000u);
}

// A client whose port changes mid-stream: the frames after the change go to the new port, and
// the first of them there is a key frame the client can start from.
TEST(VideoLoop, FramesFollowTheClientToItsNewPort) {
  LoopHarness h;
  asio::ip::udp::socket moved(h.io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  moved.set_option(asio::socket_base::receive_buffer_size(8 << 20));
  moved.non_blocking(true);
  ASSERT_TRUE(h.run(80, [&](std::uint64_t n) {
    if (n == 40) stream_contract::set_media_peer_address(h.shared->requests, moved.local_endpoint());
  }));
  std::map<std::uint32_t, Received> after;
  LoopHarness::receive_frames(moved, after);
  ASSERT_FALSE(after.empty());
  ASSERT_FALSE(h.frames.empty());
  // Each frame went to one address, the old one until the change and the new one after it.
  EXPECT_LT(h.frames.rbegin()->first, after.begin()->first);
  EXPECT_EQ(h.frames.size() + after.size(), 81u);
  EXPECT_EQ(after.rbegin()->first, 81u);
  EXPECT_EQ(after.begin()->second.type, 2);
}

TEST(VideoLoop, TheFirstFrameWaitsForTheHdrNoticeAtMostOneAndAHalfSeconds) {
  LoopHarness h;
  h.hdr = stream_contract::HdrMetadata{1, {}};
  auto start = h.clock.now();
  ASSERT_TRUE(h.run(3));
  EXPECT_EQ(h.logs_with("HDR: el aviso al aparato no salió en 1500 ms (¿control sin conectar?); el vídeo arranca sin "
                        "esperarlo")
                .size(),
            1u);
  EXPECT_GE(h.clock.now() - start, 1500ms);
  EXPECT_EQ(h.shared->lifecycle.hdr_notice_done.load(), 1);
}

// On the real clock at 240 frames a second, where capture and conversion of each picture overlap
// the encode and send of the one before (with two buffers, the conversion the encode too): every
// way a run ends leaves no call of the capture side running once the run is over, and the frames
// that went out carry every index once, in order.
TEST(VideoLoop, EveryEndOfARunEndsTheCaptureStage) {
  struct Case {
    const char* name;
    Fault fault;
    std::string_view key;  // of the run's failure; empty: it ends because the stream stops, or for a rebuild
    bool rebuild;
    bool thrown;
  } cases[] = {
      {"the stream stops", Fault::None, {}, false, false},
      {"the encoder refuses a picture", Fault::WrongSize, "encode.error.invalidConfig", false, false},
      {"the capture is lost", Fault::CaptureFails, {}, true, false},
      {"the capture throws", Fault::CaptureThrows, {}, false, true},
  };
  for (std::size_t buffers : {1, 2})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", buffers " + std::to_string(buffers));
      LoopHarness h;
      h.request.fps = 240;
      h.params.request = h.request;
      std::atomic<int> busy_at_end{-1};
      std::atomic<std::uint64_t> sent{0};
      constexpr std::uint64_t fault_at = 40, stop_at = 60;
      FrameObserver observer = [&](const FrameStages&) {
        if (++sent == stop_at) h.shared->lifecycle.stop.store(1);
      };
      auto factory = [&](const stream_contract::StreamParameters&, stream_contract::StreamShared&,
                         const stream_contract::HostEventSender&, core::ThreadClock&)
          -> core::Expected<std::unique_ptr<stream_contract::VideoFrontEnd>, stream_contract::VideoError> {
        return std::make_unique<FaultingFrontEnd>(c.fault, fault_at, buffers, busy_at_end);
      };
      std::optional<stream_contract::VideoError> failure;
      bool thrown = false;
      try {
        auto outcome = run_video_pipeline(h.params, factory, steady_loop_clock(), observer);
        if (!outcome) failure = outcome.error();
      } catch (const std::runtime_error& e) {
        thrown = std::string(e.what()) == "roto";
      }
      EXPECT_EQ(busy_at_end.load(), 0);
      EXPECT_EQ(thrown, c.thrown);
      EXPECT_EQ(failure ? failure->key : std::string_view{}, c.key);
      EXPECT_EQ(failure && failure->rebuild, c.rebuild);
      h.run_receiver();
      std::uint64_t expected = c.fault == Fault::None ? stop_at : fault_at;
      EXPECT_EQ(h.shared->counters.frames_sent_total.load(), sent.load());
      ASSERT_EQ(h.frames.size(), sent.load());
      std::uint32_t index = 1;
      for (const auto& [frame, received] : h.frames) EXPECT_EQ(frame, index++);
      EXPECT_EQ(sent.load(), expected);  // the refused or lost picture is not sent
    }
}

}  // namespace
}  // namespace larkspool::stream_host
