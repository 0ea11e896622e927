// Rate decisions: what the encoder should change to after each of the client's requests.
#include "stream-host/session/video/rate_control.h"

#include <gtest/gtest.h>

namespace larkspool::stream_host {
namespace {

// One iteration: the requests the loop reads, whether the encoder takes the change, what it is told.
struct RateStep {
  const char* name;
  std::uint32_t kbps, fps, repair;
  bool encoder_takes;
  std::uint32_t target;
  std::optional<std::uint32_t> encoder_kbps, new_fps;
};

// A stream negotiated at 20,000 kb/s and 60 fps with stereo sound; each step follows the one before.
TEST(RateControl, RequestsTable) {
  const RateStep steps[] = {
      {"the opening request changes nothing", 20000, 60, 20, true, 20000, {}, {}},
      {"a lower rate", 10000, 60, 20, true, 10000, 7308, {}},
      {"a change the encoder could not take is asked again", 5000, 60, 20, false, 5000, 3308, {}},
      {"...until it takes it", 5000, 60, 20, true, 5000, 3308, {}},
      {"a frame rate below 10 becomes 10", 5000, 5, 20, true, 5000, {}, 10},
      {"a larger repair share leaves the encoder less", 5000, 10, 60, true, 5000, 1308, {}},
      {"never above the negotiated rate", 30000, 10, 20, true, 20000, 15308, {}},
      {"never above the negotiated frame rate", 30000, 120, 20, true, 20000, {}, 60},
      {"never below 500", 100, 60, 20, true, 500, 500, {}},
  };
  RateControl rate(20000, 60, 2);
  EXPECT_EQ(rate.open(RateControl::opening_target(20000), 20), 15308u);
  EXPECT_EQ(rate.fps(), 60u);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto change = rate.wanted({step.kbps, step.fps}, step.repair);
    EXPECT_EQ(change.target_kbps, step.target);
    EXPECT_EQ(change.encoder_kbps, step.encoder_kbps);
    EXPECT_EQ(change.fps, step.new_fps);
    if (!step.encoder_takes) continue;
    if (change.encoder_kbps) rate.bitrate_applied(*change.encoder_kbps);
    if (change.fps) rate.frame_rate_applied(*change.fps);
  }
  EXPECT_EQ(rate.applied_line(), "calidad aplicada: 500 kbps · 60 fps");
}

TEST(RateControl, TheOpeningRateIsOnlyKeptAtFiveHundredOrMore) {
  EXPECT_EQ(RateControl::opening_target(300), 500u);
  // The opening request is not bounded by the negotiated rate; every later one is.
  EXPECT_EQ(RateControl::opening_target(30000), 30000u);
  RateControl rate(20000, 30, 0);
  EXPECT_EQ(rate.open(30000, 20), encoder_kbps_for(30000, 20, 1));
  EXPECT_EQ(rate.audio_channels(), 1u);  // no sound still leaves one channel's share
  EXPECT_EQ(rate.fps(), 30u);
}

TEST(RateControl, ARebuildIsSaidOncePerRun) {
  RateControl rate(20000, 60, 2);
  EXPECT_EQ(rate.rebuilt_line("x265 no cambia la tasa en marcha"),
            "vídeo: x265 no cambia la tasa en marcha; el cambio de tasa se hace con un codificador nuevo (y un "
            "fotograma clave)");
  EXPECT_EQ(rate.rebuilt_line("x265 no cambia la tasa en marcha"), std::nullopt);
}

TEST(RateControl, RepairShares) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 5}, {1, 5}, {5, 5}, {20, 20}, {60, 60}, {80, 60}};
  for (auto [asked, applied] : cases) EXPECT_EQ(repair_percent_in_effect(asked), applied) << asked;
}

}  // namespace
}  // namespace larkspool::stream_host
