// The program's orderly stop in the middle of a stream on X: a paired test client streams at a
// size that changes the X output's mode with the PC's sound moved to a virtual output; SIGTERM
// ends the program with code 0, the output's mode and the default output are as before the session,
// no witness file is left, and the next start has nothing to put back. And the host's own sink:
// the stop takes it away, and after kill -9 the guardian or the next start does.
//
// The test process runs in a network namespace of its own: the host binds its fixed ports there.
#include "client-host/tests/streaming_program_fixture.h"
#include "platform/audio/audio.h"

namespace larkspool {
namespace {

using namespace display_desk;

constexpr std::string_view at_rest = "screen=1920x1080 output=1920x1080 monitors=screen:1920x1080+0+0";
constexpr std::string_view in_session = "screen=1280x720 output=1280x720 monitors=screen:1280x720+0+0";

struct StopOnX : StreamingProgram {
  void SetUp() override {
    StreamingProgram::SetUp();
    if (IsSkipped()) return;
    auto xvfb = tk::start_randr_desk({tk::mode_1920x1080, tk::mode_1280x720});
    ASSERT_TRUE(xvfb) << xvfb.error().detail;
    use_x_server(std::move(*xvfb));
  }

  std::string desk() const {
    auto view = tk::read_randr_desk(*xvfb_);
    return view ? view->summary() : "xrandr failed";
  }
  std::string default_sink() const {
    auto name = pulse_->pactl({"get-default-sink"});
    return name ? *name : "pactl failed";
  }
  bool no_witness_left() const { return witnesses_gone() && !fs::exists(host_dir() / "audio-default.txt"); }
};

TEST_F(StopOnX, SigtermMidStreamLeavesNothingForTheNextStartToPutBack) {
  ASSERT_EQ(desk(), at_rest);
  ASSERT_EQ(default_sink(), "speakers\n");
  pid_t program_pid = spawn(program(), {"--tray"}, -1);
  ASSERT_TRUE(wait_log(0, "host de streaming: escuchando en")) << read_file(log_file());

  auto client = paired_client();
  ASSERT_TRUE(client.has_value()) << read_file(log_file());
  // 1280×720 is a mode the output lists; the PC's sound goes quiet and moves to the virtual output.
  auto stream = start_stream(*client, "mode=1280x720x60&sops=1&localAudioPlayMode=0");
  ASSERT_TRUE(stream.has_value());

  // Mid-stream: the session changed the mode and the default output, and left its witnesses.
  EXPECT_EQ(desk(), in_session) << read_file(log_file());
  EXPECT_EQ(default_sink(), "steam\n") << read_file(log_file());
  EXPECT_TRUE(fs::exists(host_dir() / "audio-default.txt")) << read_file(log_file());

  // The window is up, so the stop's limit below measures the stop alone, not a slow start.
  // The window is up (its handler has started), so the stop's limit below measures the stop alone,
  // not a window still being made on a slow machine.
  ASSERT_TRUE(wait_log(0, "interfaz: a la vista")) << read_file(log_file());
  ASSERT_EQ(::kill(program_pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(program_pid), 0) << read_file(log_file());
  stream->serving.request_stop();
  auto first_run = read_file(log_file());
  // Within the stop's own limit: no line says it gave up waiting.
  EXPECT_EQ(first_run.find("parada: no terminó"), std::string::npos) << first_run;
  EXPECT_NE(first_run.find("parada: terminado"), std::string::npos) << first_run;
  EXPECT_EQ(desk(), at_rest) << first_run;
  EXPECT_EQ(default_sink(), "speakers\n") << first_run;
  EXPECT_TRUE(no_witness_left()) << first_run;
  // The session's guardian saw its program end in order and has nothing to do.
  EXPECT_TRUE(tk::eventually([&] { return find_process({"--guardian", std::to_string(program_pid)}) == 0; }));

  // The next start finds nothing to put back.
  auto offset = first_run.size();
  pid_t next = spawn(program(), {"--tray"}, -1);
  ASSERT_TRUE(wait_log(offset, "host de streaming: escuchando en")) << log_since(offset);
  ASSERT_EQ(::kill(next, SIGTERM), 0);
  EXPECT_EQ(wait_exit(next), 0);
  auto second_run = log_since(offset);
  for (auto road : {"pantalla: se ha", "audio: se ha devuelto", "sesión anterior"}) {
    SCOPED_TRACE(road);
    EXPECT_EQ(second_run.find(road), std::string::npos) << second_run;
  }
  EXPECT_EQ(desk(), at_rest);
  EXPECT_EQ(default_sink(), "speakers\n");
}

// PulseAudio keeps the modules of a program that ends, so the host's own sink outlives it unless a
// road takes it away: an orderly stop does so itself; after kill -9 the guardian does, and when the
// guardian is gone too, the next start does. The last session is 7.1 on the stereo PC.
TEST_F(StopOnX, TheHostsOwnSinkGoesByTheStopTheGuardianOrTheNextStart) {
  // PulseAudio's usual output and no virtual sink of any kind.
  ASSERT_TRUE(pulse_->pactl({"unload-module", "module-null-sink"}));
  ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Speakers", 2, "s16le"}));
  ASSERT_TRUE(pulse_->pactl({"set-default-sink", "speakers"}));
  const std::string own(platform::stream_sink_name);
  auto own_sink_there = [&] {
    return pulse_->pactl({"list", "short", "sinks"}).value_or("").find(own) != std::string::npos;
  };
  auto audio_witness = host_dir() / "audio-default.txt";
  enum class Road { Stop, Guardian, NextStart };
  struct Case {
    const char* name;
    Road road;
    std::uint32_t channels = 2, channel_mask = 0x3;
  } cases[] = {{"SIGTERM", Road::Stop},
               {"kill -9, the guardian", Road::Guardian},
               {"7.1, kill -9, the next start", Road::NextStart, 8, 0x63F}};
  std::optional<tk::GameStreamClient> client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto offset = read_file(log_file()).size();
    pid_t program_pid = spawn(program(), {"--tray"}, -1);
    ASSERT_TRUE(wait_log(offset, "host de streaming: escuchando en")) << log_since(offset);
    if (!client) client = paired_client();
    ASSERT_TRUE(client.has_value()) << log_since(offset);
    // Stereo asks to silence the PC; 7.1 keeps it sounding, which a stereo PC cannot.
    tk::AnnounceParams announce;
    announce.audio_channels = c.channels;
    announce.channel_mask = c.channel_mask;
    auto stream = start_stream(*client,
                               fmt::format("mode=1280x720x60&localAudioPlayMode={}&surroundAudioInfo={}",
                                           c.channels == 2 ? 0 : 1, (c.channel_mask << 16) | c.channels),
                               announce);
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE(tk::eventually([&] { return default_sink() == own + "\n"; })) << log_since(offset);
    EXPECT_TRUE(wait_log(offset, fmt::format("«{}» ({} canales)", platform::stream_sink_description, c.channels)))
        << log_since(offset);
    EXPECT_TRUE(fs::exists(audio_witness));
    pid_t guardian = 0;
    ASSERT_TRUE(tk::eventually([&] {
      return (guardian = find_process({"--guardian", std::to_string(program_pid)})) > 0;
    }));
    if (c.road == Road::NextStart) {
      ASSERT_EQ(::kill(guardian, SIGKILL), 0);
      ASSERT_TRUE(tk::eventually([&] { return find_process({"--guardian", std::to_string(program_pid)}) == 0; }));
    }

    if (c.road == Road::Stop) {
      ASSERT_EQ(::kill(program_pid, SIGTERM), 0);
      EXPECT_EQ(wait_exit(program_pid), 0);
      // Gone before the program ended, not by the guardian.
      EXPECT_FALSE(own_sink_there());
      EXPECT_EQ(default_sink(), "speakers\n");
    } else {
      ASSERT_EQ(::kill(program_pid, SIGKILL), 0);
      EXPECT_EQ(wait_exit(program_pid), 128 + SIGKILL);
    }
    stream.reset();
    if (c.road == Road::NextStart) {
      EXPECT_TRUE(own_sink_there());  // nothing took it away
      EXPECT_EQ(default_sink(), own + "\n");
    } else {
      EXPECT_TRUE(tk::eventually([&] { return !own_sink_there() && !fs::exists(audio_witness); }));
      EXPECT_EQ(default_sink(), "speakers\n");
    }
    EXPECT_TRUE(tk::eventually([&] { return find_process({"--guardian", std::to_string(program_pid)}) == 0; }));
    if (c.road == Road::Guardian) {
      // What the guardian put back is in the program's log: its standard error reaches no one.
      auto said = log_since(offset);
      EXPECT_NE(said.find("guardián: audio: se ha devuelto la salida por defecto a «Speakers»"), std::string::npos)
          << said;
      EXPECT_NE(said.find("guardián: audio: se ha quitado de PulseAudio la salida"), std::string::npos) << said;
    }

    // The next start: it puts back what is left, and says so only when something was.
    bool left = c.road == Road::NextStart;
    auto next_from = read_file(log_file()).size();
    pid_t next = spawn(program(), {"--tray"}, -1);
    ASSERT_TRUE(wait_log(next_from, "host de streaming: escuchando en")) << log_since(next_from);
    ASSERT_EQ(::kill(next, SIGTERM), 0);
    EXPECT_EQ(wait_exit(next), 0);
    auto said = log_since(next_from);
    EXPECT_EQ(said.find("audio: se ha quitado de PulseAudio la salida") != std::string::npos, left) << said;
    EXPECT_EQ(said.find("audio: se ha devuelto la salida por defecto a «Speakers»") != std::string::npos, left) << said;
    EXPECT_FALSE(own_sink_there());
    EXPECT_EQ(default_sink(), "speakers\n");
    EXPECT_FALSE(fs::exists(audio_witness));
    EXPECT_EQ(desk(), at_rest) << said;
  }
}

}  // namespace
}  // namespace larkspool
