// Where the stage puts its source: the target gains over the speakers, and the sources' samples.
#include "stream-audio/stage/stage_output.h"

#include <gtest/gtest.h>

#include <cmath>

namespace larkspool::stream_audio {
namespace {

// Entries left out of want are zero, so a short list also demands silence from the speakers it
// doesn't name.
struct GainCase {
  const char* name;
  StagePlacement placement;
  std::array<double, 8> want;
};

TEST(StageTargetGains, Table) {
  // Equal power over the seven speakers other than the LFE at index 3: each gets about 0.378, and
  // the seven squares add up to 1.
  const double s = 1 / std::sqrt(7.0);
  // The stereo rows fit the square roots of 1 - x and x: at 0.25 that is 0.866 and 0.5, whose
  // squares add up to 1.
  const GainCase cases[] = {
      {"stereo at x 0.25, y ignored", {2, false, false, false, 0.25, 0.9}, {0.8660254, 0.5}},
      {"stereo clamps x", {2, false, false, false, 1.7, 0.5}, {0, 1}},
      {"mono uses the stereo law", {1, false, false, false, 0.5, 0.5}, {0.70710678, 0.70710678}},
      {"5.1 at the front-left speaker", {6, false, false, false, 0.2, 0.15}, {0.982, 0, 0.176, 0, 0.070, 0}},
      {"7.1 in the middle", {8, false, false, false, 0.5, 0.5}, {0, 0, 0.438, 0, 0.636, 0.636, 0, 0}},
      {"7.1 spread", {8, false, true, false, 0.1, 0.1}, {s, s, s, 0, s, s, s, s}},
      {"7.1 spread with the song's LFE share", {8, false, true, true, 0.1, 0.1}, {s, s, s, 0.45, s, s, s, s}},
      {"stereo spread", {2, false, true, false, 0, 0}, {0.70710677, 0.70710677}},
      {"sweep on stereo", {2, true, false, true, 0, 0}, {0.7, 0.7}},
      {"sweep on 5.1: the LFE alone", {6, true, true, true, 0, 0}, {0, 0, 0, 1}},
      {"4 channels: the front three and the LFE share", {4, false, false, true, 0.5, 0.11}, {}},
      {"3 channels take no LFE share", {3, false, true, true, 0, 0}, {0.57735027, 0.57735027, 0.57735027, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = stage_target_gains(c.placement);
    // Picked out by the start of its name, because this row's want is empty and would otherwise
    // demand all zeros. Renaming the row means changing this test too.
    if (std::string_view(c.name).starts_with("4 channels")) {
      EXPECT_GT(got[2], got[0]);
      EXPECT_DOUBLE_EQ(got[3], 0.45);
      for (std::size_t k = 4; k < 8; ++k) EXPECT_EQ(got[k], 0.0);
      continue;
    }
    // The tolerance allows for table values rounded to three decimals.
    for (std::size_t k = 0; k < 8; ++k) EXPECT_NEAR(got[k], c.want[k], 0.001) << "speaker " << k;
  }
}

TEST(StageSource, SongInterpolatesLoopsAndRewinds) {
  StageStart start;
  start.song = std::vector<float>{0.0f, 1.0f};
  start.song_rate = 24000;
  StageSource source(start, 48000);
  // Half a song sample per frame: 0, 0.5, 1, then back to 0 through the loop's join.
  const float want[] = {0.0f, 0.5f, 1.0f, 0.5f, 0.0f, 0.5f};
  for (float w : want) EXPECT_FLOAT_EQ(source.next(), w);
  // Six reads of half a sample reach position 3, which is 1 in the two-sample loop. Without the
  // rewind the next value would be 1, so the 0 below shows that it worked.
  source.rewind();
  EXPECT_FLOAT_EQ(source.next(), 0.0f);
}

TEST(StageSource, SweepStaysInItsBandAndEnvelope) {
  StageStart start;
  start.sub = true;
  StageSource source(start, 48000);
  float loudest = 0;
  // Nine seconds of output, keeping the largest magnitude. The upper bound checks the ceiling, and
  // the lower one that the sweep gets close to it instead of staying quiet.
  for (int i = 0; i < 48000 * 9; ++i) loudest = std::max(loudest, std::abs(source.next()));
  EXPECT_LE(loudest, 0.85f);
  EXPECT_GT(loudest, 0.8f);
}

TEST(StageOutput, EmptySongEndsAtOnceWithoutRendering) {
  StageStart start;
  start.song = std::vector<float>{};
  start.endpoint = "no-such-output";  // never opened: the scene ends before it is needed
  start.shared = std::make_shared<stream_audio::StageControl>();
  // Set to something other than zero, so the final check shows that the run cleared the meter.
  start.shared->meters[0] = 500;
  // Called directly on the test's thread, so it has to return by itself, and the checks below read
  // the shared state after it has ended.
  run_stage_output({"unix:/nonexistent/larkspool-no-pulse"}, start);
  EXPECT_TRUE(start.shared->finished.load());
  EXPECT_EQ(start.shared->meters[0].load(), 0u);
}

}  // namespace
}  // namespace larkspool::stream_audio
