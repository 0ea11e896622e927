// The sound stage: files made by sox decoded to mono averages, the scene's operations through
// the route, one scene at a time, and the start's failures.
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client-vh/tests/test_bridge_context.h"
#include "client-vh/tests/web/web_test_support.h"
#include "client-vh/web/stage.h"
#include "core/tests/temp_data_env.h"
#include "testkit/log/captured_log.h"

namespace larkspool::client_vh {
namespace {

namespace fs = std::filesystem;
using namespace web_test;

// Plays the output thread's part: keeps what it was started with and ends when told to stop.
struct RecordingOutput {
  // Every output thread pushes into starts under this lock and then waits on changed with it, so
  // the tests' waits and the threads' stop loops share one condition.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<StageStart> starts;

  Stage::Output body() {
    return [this](StageStart start) {
      // Taken before start is moved into the vector: the loop below needs the flag, and a
      // moved-from shared pointer is empty.
      auto control = start.control;
      {
        // Released before the loop locks again: std::mutex is not recursive, and a second lock on
        // the same thread would hang.
        std::lock_guard lock(mutex);
        starts.push_back(std::move(start));
      }
      changed.notify_all();
      // Like a rendering thread, it looks at the flag every round.
      std::unique_lock lock(mutex);
      while (!control->stop.load()) changed.wait_for(lock, std::chrono::milliseconds(5));
    };
  }
  // Every scene told to stop, and waited for, so no thread outlives the test.
  void end_all() {
    // The pointers are copied out so that the waiting happens without the mutex. A recorded thread
    // must retake it to leave its timed wait; holding it here would keep that thread from reading
    // its stop flag.
    std::vector<std::shared_ptr<stream_audio::StageControl>> controls;
    {
      std::lock_guard lock(mutex);
      for (auto& start : starts) controls.push_back(start.control);
    }
    for (auto& control : controls) control->stop.store(true);
    // At most 4000 rounds of 5 ms, so about 20 seconds for each scene, after which the loop moves
    // on without failing. body() does not set finished itself; whoever runs it must.
    for (auto& control : controls)
      for (int i = 0; i < 4000 && !control->finished.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Wakes the scenes so they look at their stop flags.
  void poke() { changed.notify_all(); }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return starts.size();
  }
  // The predicate is checked before the first wait, so starts already recorded count at once.
  // False means fewer than n came within 20 seconds.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return starts.size() >= n; });
  }
};

// The command goes through the shell with nothing quoted, so paths in the arguments must hold no
// spaces or shell characters.
int sox(const std::string& arguments) { return std::system((std::string(SOX_PROGRAM) + " " + arguments).c_str()); }

class StageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = env_.root() / "sound";
    fs::create_directories(files_);
    // One sine, then a stereo copy whose channels carry 0.8 and 0.2 of it: its mono average is half.
    ASSERT_EQ(sox(fmt::format("-q -n -r 22050 -c 1 -b 16 {} synth 0.2 sine 440", (files_ / "mono.wav").string())), 0);
    // Each remix argument makes one output channel from input channel 1. The unequal levels expose
    // a decoder that reads a single channel: it would give 0.8 or 0.2 of the sine, where (0.8 +
    // 0.2) / 2 is 0.5.
    for (const char* name : {"stereo.wav", "stereo.flac"})
      ASSERT_EQ(
          sox(fmt::format("-q {} {} remix 1v0.8 1v0.2", (files_ / "mono.wav").string(), (files_ / name).string())), 0);
  }
  void TearDown() override { recorder_.end_all(); }
  UiServerOptions options() {
    UiServerOptions o;
    // body returns only once the scene is told to stop, so the stage has to call this on a thread
    // of its own, or the start request would never be answered.
    o.neighbours.stage_output = [this](StageStart start) {
      auto body = recorder_.body();
      body(std::move(start));
    };
    return o;
  }

  core::test_support::TempPlaces env_;
  fs::path files_;
  RecordingOutput recorder_;
};

TEST_F(StageTest, SoxFilesDecodeToTheAverageOfTheirChannels) {
  auto mono = decode_stage_file((files_ / "mono.wav").string());
  ASSERT_TRUE(mono.has_value());
  EXPECT_EQ(mono->rate, 22050.0f);
  for (const char* name : {"stereo.wav", "stereo.flac"}) {
    SCOPED_TRACE(name);
    auto stereo = decode_stage_file((files_ / name).string());
    ASSERT_TRUE(stereo.has_value());
    ASSERT_EQ(stereo->samples.size(), mono->samples.size());
    // 0.2 s at 22050 Hz is 4410 samples, so a step of 97 checks 46 of them. A 440 Hz period is
    // about 50 samples, so the checks land on different phases of the sine. The tolerance, 2e-4,
    // is some six steps of a 16-bit sample and leaves room for rounding.
    for (std::size_t i = 0; i < mono->samples.size(); i += 97)
      EXPECT_NEAR(stereo->samples[i], 0.5f * mono->samples[i], 2e-4f);
  }
  // One error covers a missing file, an empty path and a file that is no sound, so a caller cannot
  // tell them apart.
  const platform::AudioError unsupported{platform::AudioError::Kind::UnsupportedFormat, 0};
  EXPECT_EQ(decode_stage_file((files_ / "absent.wav").string()).error(), unsupported);
  EXPECT_EQ(decode_stage_file("").error(), unsupported);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is decoded.
  std::ofstream(files_ / "noise.wav") << "not a sound";
  EXPECT_EQ(decode_stage_file((files_ / "noise.wav").string()).error(), unsupported);
}

TEST_F(StageTest, AFileReachesTheOutputThreadAsMonoSamples) {
  ServerHarness server(test_bridge_context(true, env_, core::program_log()), options());
  auto path = (files_ / "stereo.flac").string();
  auto reply = server.call("/__host/stage?op=start&src=file&path=" + path + "&gain=1.5&point=fixed");
  EXPECT_EQ(reply.body, "{\"ok\":true,\"paused\":false}");
  ASSERT_TRUE(recorder_.wait_for(1));
  // A reference into the vector, valid only while no further start is recorded: another push_back
  // could move the elements.
  auto& start = recorder_.starts[0];
  EXPECT_TRUE(start.file);
  EXPECT_FALSE(start.sub);
  EXPECT_EQ(start.song_rate, 22050.0f);
  ASSERT_TRUE(start.song.has_value());
  // Exact equality of floats holds because both sides come from the same decoder reading the same
  // file.
  EXPECT_EQ(*start.song, decode_stage_file(path)->samples);
  // Gain is held in thousandths and capped at 1000, so 1.5 arrives as 1000 and not 1500.
  EXPECT_EQ(start.control->gain.load(), 1000u);
  EXPECT_TRUE(start.control->fixed.load());
  EXPECT_EQ(server.call("/__host/stage?op=stop").body, "{\"ok\":true}");
  EXPECT_TRUE(start.control->stop.load());
}

TEST_F(StageTest, OperationsOnTheScene) {
  ServerHarness server(test_bridge_context(true, env_, core::program_log()), options());
  EXPECT_EQ(server.call("/__host/stage?op=state").body, "{\"ok\":true,\"playing\":false,\"paused\":false}");
  EXPECT_EQ(server.call("/__host/stage?op=pause").body, "{\"ok\":false}");  // no scene
  EXPECT_EQ(server.call("/__host/stage?op=stop").body, "{\"ok\":true}");
  ASSERT_EQ(server.call("/__host/stage?op=start&src=sub&gain=-1").body, "{\"ok\":true,\"paused\":false}");
  ASSERT_TRUE(recorder_.wait_for(1));
  auto control = recorder_.starts[0].control;
  EXPECT_TRUE(recorder_.starts[0].sub);
  EXPECT_EQ(control->gain.load(), 0u);
  // The rows run in order on one scene, and several replies depend on the rows before. A bare
  // pause toggles; with v, 0.5 resumes and 0.6 pauses. The state row sees that last pause, and
  // rewind then clears it. Moving a row changes the expected replies.
  struct Case {
    const char* query;
    const char* reply;
  } cases[] = {
      {"op=pause", "{\"ok\":true,\"paused\":true}"},
      {"op=pause", "{\"ok\":true,\"paused\":false}"},
      {"op=pause&v=0.5", "{\"ok\":true,\"paused\":false}"},
      {"op=pause&v=0.6", "{\"ok\":true,\"paused\":true}"},
      {"op=state", "{\"ok\":true,\"playing\":true,\"paused\":true}"},
      {"op=rewind", "{\"ok\":true,\"paused\":false}"},
      {"op=move&x=0.25", "{\"ok\":false}"},
      {"op=move&x=2&y=-1", "{\"ok\":true}"},
      {"op=gain", "{\"ok\":false}"},
      {"op=gain&v=0.3", "{\"ok\":true}"},
      {"op=point&v=fixed", "{\"ok\":true}"},
      {"op=bogus", "{\"ok\":false}"},
      {"", "{\"ok\":false}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(server.call(std::string("/__host/stage?") + c.query).body, c.reply);
  }
  // Still raised after the later operations because the recorder, unlike a player, does nothing
  // with it.
  EXPECT_TRUE(control->rewind.load());
  // The values come from x=2 and y=-1, held to the range 0 to 1000. The move that gave x alone was
  // refused.
  EXPECT_EQ(control->x.load(), 1000u);
  EXPECT_EQ(control->y.load(), 0u);
  EXPECT_EQ(control->gain.load(), 300u);
  EXPECT_TRUE(control->fixed.load());
  EXPECT_EQ(server.call("/__host/stage?op=point&v=move").body, "{\"ok\":true}");
  EXPECT_FALSE(control->fixed.load());
}

TEST_F(StageTest, OverlappingStartsLeaveOneSceneWhichAStopEnds) {
  ServerHarness server(test_bridge_context(true, env_, core::program_log()), options());
  std::vector<std::thread> pages;
  // The threads use server by reference, so they must be joined before it leaves scope.
  for (int i = 0; i < 4; ++i)
    pages.emplace_back(
        [&] { EXPECT_EQ(server.call("/__host/stage?op=start").body, "{\"ok\":true,\"paused\":false}"); });
  for (auto& page : pages) page.join();
  // All four starts reach the output, even those replaced straight away, so the loops below see
  // every control.
  ASSERT_TRUE(recorder_.wait_for(4));
  recorder_.poke();
  std::size_t playing = 0;
  // Which start came last is left to chance; the rule is only that exactly one control is still
  // without its stop flag.
  for (auto& start : recorder_.starts) playing += start.control->stop.load() ? 0 : 1;
  EXPECT_EQ(playing, 1u);
  EXPECT_EQ(server.call("/__host/stage?op=state").body, "{\"ok\":true,\"playing\":true,\"paused\":false}");
  EXPECT_EQ(server.call("/__host/stage?op=stop").body, "{\"ok\":true}");
  for (auto& start : recorder_.starts) EXPECT_TRUE(start.control->stop.load());
  recorder_.poke();
  EXPECT_EQ(server.call("/__host/stage?op=state").body, "{\"ok\":true,\"playing\":false,\"paused\":false}");
}

TEST_F(StageTest, AMissingFileFailsAndLeavesNoScene) {
  ServerHarness server(test_bridge_context(true, env_, core::program_log()), options());
  // A scene must be playing first, so that the failing starts below have something to end.
  ASSERT_EQ(server.call("/__host/stage?op=start").body, "{\"ok\":true,\"paused\":false}");
  ASSERT_TRUE(recorder_.wait_for(1));
  EXPECT_EQ(server.call("/__host/stage?op=start&src=file&path=%2Fno%2Fsuch.wav").body,
            "{\"ok\":false,\"error\":\"audio.error.unsupportedFormat\"}");
  EXPECT_EQ(server.call("/__host/stage?op=start&src=file").body,
            "{\"ok\":false,\"error\":\"audio.error.unsupportedFormat\"}");
  EXPECT_TRUE(recorder_.starts[0].control->stop.load());  // the earlier scene is gone all the same
  // Still one: a start whose file cannot be decoded does not reach the output.
  EXPECT_EQ(recorder_.count(), 1u);
  EXPECT_EQ(server.call("/__host/stage?op=state").body, "{\"ok\":true,\"playing\":false,\"paused\":false}");
}

// The kernel keeps 15 bytes of a thread's name.
std::size_t threads_named(const std::string& name) {
  std::size_t count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm;
    // getline drops the newline that ends comm, so the comparison can be exact. A thread that ends
    // between the listing and this read leaves comm empty and is not counted.
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name.substr(0, 15)) ++count;
  }
  return count;
}

// A test that takes a playing one's place, then the owner's end: each ends its thread, and none
// is left once the owner is gone.
TEST(SpeakerTestPlayer, TheOwnersEndJoinsTheTestsThread) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint32_t> played;
  // Other threads may share the first 15 bytes, "larkspool-prueb", so the end is compared with
  // this count and not with zero.
  std::size_t before = threads_named("larkspool-prueba-altavoz");
  {
    SpeakerTestPlayer tests(
        [&](std::string, std::uint32_t channel, std::uint32_t, const std::atomic<bool>& stop) {
          std::unique_lock lock(mutex);
          played.push_back(channel);
          changed.notify_all();
          while (!stop.load()) changed.wait_for(lock, std::chrono::milliseconds(5));
        },
        core::program_log());
    ASSERT_TRUE(tests.play("altavoces", 0, 1000));
    {
      // The inner scope frees the mutex before the next play. That call ends the first thread,
      // which needs the mutex to leave its wait.
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return played.size() == 1; }));
    }
    ASSERT_TRUE(tests.play("altavoces", 1, 1000));
    // Declared after tests, so destroyed before it: the mutex is free again by the time the
    // player's destructor waits for the second thread.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return played.size() == 2; }));
  }
  EXPECT_EQ(played, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(threads_named("larkspool-prueba-altavoz"), before);
}

// Without an output thread no scene starts: every start is refused, and the stage's log says why
// once, however often the page asks.
TEST(StageWithoutOutput, RefusesEveryStartAndSaysWhyOnce) {
  testkit::CapturedLog log;
  Stage stage(Stage::Output{}, log.log());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stage.start_job(StageSource{}, 1.0f, false), "{\"ok\":false,\"error\":\"audio.error.unavailable\"}");
    EXPECT_EQ(stage.state(), std::nullopt);
  }
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"audio: no hay hilo de salida para el escenario; la escena no arranca"});
}

// The stage owns its scene's thread: a stop returns once the thread has, and so does the stage's
// end with a scene still playing.
TEST_F(StageTest, AStopAndTheStagesEndJoinTheScenesThread) {
  // Declared before the stage, so that it outlives the scene thread that works on it.
  RecordingOutput output;
  // Shared ownership keeps this control readable after the stage is gone.
  std::shared_ptr<stream_audio::StageControl> second;
  {
    Stage stage(output.body(), testkit::CapturedLog().log());
    ASSERT_EQ(stage.start_job(StageSource{}, 1.0f, false), "{\"ok\":true,\"paused\":false}");
    ASSERT_TRUE(output.wait_for(1));
    auto first = output.starts[0].control;
    EXPECT_EQ(stage.stop_job(), "{\"ok\":true}");
    // Read with no waiting in between, so it holds only if stop_job itself waited for the thread.
    EXPECT_TRUE(first->finished.load());
    ASSERT_EQ(stage.start_job(StageSource{}, 1.0f, false), "{\"ok\":true,\"paused\":false}");
    ASSERT_TRUE(output.wait_for(2));
    second = output.starts[1].control;
  }
  EXPECT_TRUE(second->stop.load());
  EXPECT_TRUE(second->finished.load());
}

}  // namespace
}  // namespace larkspool::client_vh
