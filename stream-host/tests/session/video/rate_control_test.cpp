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
    if (change.encoder_kbps) rate.bitrate_applied(*change.encoder_kbps, *change.max_frame_bytes);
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

// Four blocks of 1,024-byte packets carry 842,668 B at 20 % repair (209 datagrams a block) and
// 628,972 B at 60 % (156), planned within 80 %: 5,393 and 4,025 kbit a picture. The encoder rate
// stops at that picture times the frame rate in effect, and the bound follows the repair share; the
// line says so only where the client's target would give more.
TEST(RateControl, TheFrameBoundHoldsTheEncoderRate) {
  RateControl rate(500000, 60, 2, 1024);
  EXPECT_EQ(rate.open(500000, 20), 323580u);
  EXPECT_EQ(rate.max_frame_bytes(), 842668u);
  EXPECT_EQ(rate.held_line(500000, 20),
            "tasa: el cliente pidió 500000 kb/s; para que cada fotograma quepa en cuatro bloques (842668 B), el "
            "codificador va a 323580 kb/s a 60 fps en vez de 399308");
  EXPECT_EQ(rate.held_line(200000, 20), std::nullopt);  // 159,308 fits
  const RateStep steps[] = {
      {"half the frame rate, half the rate", 500000, 30, 20, true, 500000, 161790, 30},
      {"a larger repair share, a smaller bound", 500000, 30, 60, true, 500000, 120750, {}},
      {"nothing new", 500000, 30, 60, true, 500000, {}, {}},
      {"below the bound: as before", 100000, 30, 60, true, 100000, 39308, {}},
  };
  const std::uint32_t bounds[] = {842668, 628972, 628972, 628972};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& step = steps[i];
    SCOPED_TRACE(step.name);
    auto change = rate.wanted({step.kbps, step.fps}, step.repair);
    EXPECT_EQ(change.encoder_kbps, step.encoder_kbps);
    EXPECT_EQ(change.fps, step.new_fps);
    if (change.encoder_kbps) {
      EXPECT_EQ(change.max_frame_bytes, bounds[i]);
      rate.bitrate_applied(*change.encoder_kbps, *change.max_frame_bytes);
    }
    if (change.fps) rate.frame_rate_applied(*change.fps);
  }
  // Without a packet size nothing is held.
  RateControl unbound(500000, 60, 2);
  EXPECT_EQ(unbound.open(500000, 20), 399308u);
  EXPECT_EQ(unbound.max_frame_bytes(), 0u);
  EXPECT_EQ(unbound.held_line(500000, 20), std::nullopt);
}

TEST(RateControl, RepairShares) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 5}, {1, 5}, {5, 5}, {20, 20}, {60, 60}, {80, 60}};
  for (auto [asked, applied] : cases) EXPECT_EQ(repair_percent_in_effect(asked), applied) << asked;
}

}  // namespace
}  // namespace larkspool::stream_host
