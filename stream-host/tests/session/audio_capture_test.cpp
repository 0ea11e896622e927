// The stream's audio thread against a private PulseAudio, heard by the test client's receiver
// over loopback UDP and decoded with libopus.
#include "stream-host/session/audio_capture.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <fstream>
#include <future>
#include <numbers>
#include <thread>

#include <fmt/format.h>
#include <asio/io_context.hpp>

#include "core/async/channel.h"
#include "core/tests/temp_data_env.h"
#include "platform/process/process.h"
#include "stream-audio/audio_endpoints.h"
#include "stream-audio/default_output_restore.h"
#include "stream-audio/tests/test_sounds.h"
#include "stream-host/session/sound_routing.h"
#include "testkit/desktop/private_pulse.h"
#include "testkit/eventually.h"
#include "testkit/gamestream/audio_receiver.h"

namespace larkspool::stream_host {
namespace {

using stream_audio::test_sounds::dominant_hz;

// The strongest frequency of one channel, by a plain DFT over 4,800 frames (10 Hz bins).
double rms(const std::vector<std::int16_t>& pcm, std::uint32_t channels, std::uint32_t channel, std::size_t from,
           std::size_t frames) {
  double sum = 0;
  for (std::size_t f = from; f < from + frames; ++f)
    sum += static_cast<double>(pcm[f * channels + channel]) * pcm[f * channels + channel];
  return std::sqrt(sum / static_cast<double>(frames));
}

// The level of a steady tone: the median of its 5 ms blocks, so the silent frames a loaded
// machine's late capture brings in do not count as a quieter tone.
double tone_level(const std::vector<std::int16_t>& pcm, std::uint32_t channels, std::uint32_t channel, std::size_t from,
                  std::size_t frames) {
  std::vector<double> blocks;
  for (std::size_t f = from; f + 240 <= from + frames; f += 240) blocks.push_back(rms(pcm, channels, channel, f, 240));
  std::nth_element(blocks.begin(), blocks.begin() + blocks.size() / 2, blocks.end());
  return blocks[blocks.size() / 2];
}

class AudioThread : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testkit::PrivatePulse::start();
    ASSERT_TRUE(started) << started.error().detail;
    pulse_ = std::move(*started);
  }
  void TearDown() override { stop(); }

  void start(std::uint32_t channels, std::uint32_t frame_ms, std::optional<std::string> device) {
    auto receiver = testkit::AudioReceiver::open(channels);
    ASSERT_TRUE(receiver) << receiver.error().detail;
    receiver_ = std::move(*receiver);
    socket_ = std::make_shared<asio::ip::udp::socket>(io_);
    socket_->open(asio::ip::udp::v4());
    socket_->bind({asio::ip::make_address("127.0.0.1"), 0});
    shared_ = std::make_shared<stream_contract::AudioShared>();
    shared_->client_audio_addr.set(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), receiver_->port()));
    stream_contract::StreamParameters request;
    request.audio_channels = channels;
    request.audio_packet_ms = frame_ms;
    AudioParams params{request, std::move(device), socket_, shared_, events_.first};
    thread_ = std::thread([params = std::move(params), server = pulse_->sound_server()]() mutable {
      run_audio_capture(std::move(params), server);
    });
  }
  void stop() {
    if (!thread_.joinable()) return;
    shared_->stop = 1;
    thread_.join();
  }
  // Log texts and notices sent so far.
  std::vector<std::string> drain() {
    while (auto event = events_.second.try_recv()) {
      if (auto* log = std::get_if<stream_contract::HostEvent::Log>(&event->value)) lines_.push_back(log->text);
      if (auto* notice = std::get_if<stream_contract::HostEvent::Notice>(&event->value))
        lines_.push_back("Notice " + std::string(notice->key) + " " + notice->detail);
    }
    return lines_;
  }
  bool has(std::string_view part) {
    for (const auto& l : drain())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // Plays a file made by sox into the sink, in the background, until the test ends.
  void play(const std::string& sink, std::vector<std::string> synth, std::uint32_t channels) {
    auto file = std::filesystem::temp_directory_path() /
                ("larkspool-play-" + std::to_string(::getpid()) + "-" + std::to_string(plays_++) + ".wav");
    std::vector<std::string> args = {"sox", "-n", "-r",          "48000", "-c", std::to_string(channels),
                                     "-b",  "16", file.string(), "synth", "8"};
    args.insert(args.end(), synth.begin(), synth.end());
    auto made = pulse_->run(args);
    ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : "");
    players_.push_back(std::async(std::launch::async, [this, sink, file] {
      (void)pulse_->run({"paplay", "--device=" + sink, file.string()}, std::chrono::seconds(60));
      std::filesystem::remove(file);
    }));
  }
  // Waits until `frames` decoded frames past `from` arrived.
  testkit::ReceivedAudio wait_frames(std::size_t frames) {
    testkit::ReceivedAudio got;
    EXPECT_TRUE(testkit::eventually(
        [&] {
          got = receiver_->snapshot();
          return got.pcm.size() / receiver_->channels() >= frames;
        },
        std::chrono::seconds(60)));
    return got;
  }
  // Waits until sound arrived and `frames` frames more after its first 100 ms; what arrived, and
  // where those frames start.
  std::pair<testkit::ReceivedAudio, std::size_t> wait_sound(std::size_t frames) {
    testkit::ReceivedAudio got;
    std::size_t from = 0;
    EXPECT_TRUE(testkit::eventually(
        [&] {
          got = receiver_->snapshot();
          std::size_t c = receiver_->channels();
          from = first_sound(got.pcm, c) + 4800;
          return from + frames <= got.pcm.size() / c;
        },
        std::chrono::seconds(60)));
    return {got, from};
  }
  // The first frame where channel 0..c carries sound.
  static std::size_t first_sound(const std::vector<std::int16_t>& pcm, std::uint32_t channels) {
    for (std::size_t i = 0; i < pcm.size(); ++i)
      if (std::abs(pcm[i]) > 300) return i / channels;
    return pcm.size() / channels;
  }
  double rough_frequency(const std::vector<std::int16_t>& pcm, std::uint32_t channels, std::size_t from) {
    auto raw = std::filesystem::temp_directory_path() / ("larkspool-rough-" + std::to_string(::getpid()) + ".raw");
    {
      std::ofstream out(raw, std::ios::binary);
      for (std::size_t f = from; f < pcm.size() / channels; ++f)
        out.write(reinterpret_cast<const char*>(&pcm[f * channels]), 2);
    }
    auto stat = pulse_->run(
        {"sox", "-t", "raw", "-r", "48000", "-e", "signed", "-b", "16", "-c", "1", raw.string(), "-n", "stat"});
    std::filesystem::remove(raw);
    if (!stat) return 0;
    auto at = stat->err.find("Rough   frequency:");
    return at == std::string::npos ? 0 : std::stod(stat->err.substr(at + 18));
  }

  std::unique_ptr<testkit::PrivatePulse> pulse_;
  asio::io_context io_;
  std::shared_ptr<asio::ip::udp::socket> socket_;
  std::shared_ptr<stream_contract::AudioShared> shared_;
  std::unique_ptr<testkit::AudioReceiver> receiver_;
  std::pair<stream_contract::HostEventSender, stream_contract::HostEventReceiver> events_ =
      core::mpsc_channel<stream_contract::HostEvent>();
  std::vector<std::string> lines_;
  std::thread thread_;
  std::vector<std::future<void>> players_;
  int plays_ = 0;
};

TEST_F(AudioThread, StereoToneArrivesAsTheToneAndTheLowVolumeIsCompensated) {
  ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Altavoces"}));
  ASSERT_TRUE(pulse_->pactl({"set-sink-volume", "speakers", "46%"}));
  start(2, 5, std::nullopt);
  play("speakers", {"sine", "1000", "vol", "0.5"}, 2);
  auto [got, from] = wait_sound(48000);
  ASSERT_LE(from + 48000, got.pcm.size() / 2);
  EXPECT_NEAR(rough_frequency(got.pcm, 2, from), 1000, 30);
  // Compensated back to the source's level (0.5 of full scale, as a sine's RMS).
  EXPECT_NEAR(20 * std::log10(tone_level(got.pcm, 2, 0, from, 48000) / (0.5 * 32767 / std::sqrt(2.0))), 0, 1.0);
  EXPECT_TRUE(has("sonido: se captura «Altavoces (la de por omisión)» · 2 canal(es) · trama 5 ms"));
  EXPECT_TRUE(has("sonido: OJO — «Altavoces (la de por omisión)» tiene el volumen de PulseAudio muy bajo (-20 dB)"));
  EXPECT_TRUE(has("Se compensa ×10"));
  EXPECT_EQ(got.decode_failures, 0u);
  // The numbering starts at the first frame and runs without gaps.
  for (std::size_t i = 1; i < got.sequences.size(); ++i)
    ASSERT_EQ(static_cast<std::uint16_t>(got.sequences[i - 1] + 1), got.sequences[i]);
  EXPECT_GT(got.parity_datagrams, 0u);
}

TEST_F(AudioThread, SurroundKeepsADistinctToneOnEveryChannel) {
  ASSERT_TRUE(pulse_->add_null_sink({"theatre", "Cine en casa", 6}));
  start(6, 10, "theatre");
  play("theatre",
       {"sine", "300", "sine", "400", "sine", "500", "sine", "600", "sine", "700", "sine", "800", "vol", "0.4"}, 6);
  auto [got, from] = wait_sound(4800);
  ASSERT_LE(from + 4800, got.pcm.size() / 6);
  const double want[] = {300, 400, 500, 600, 700, 800};
  for (std::uint32_t ch = 0; ch < 6; ++ch)
    EXPECT_NEAR(dominant_hz(got.pcm, 6, ch, from), want[ch], 10) << "channel " << ch;
}

TEST_F(AudioThread, ATestToneReplacesTheSoundOnOneChannel) {
  ASSERT_TRUE(pulse_->add_null_sink({"theatre", "Cine en casa", 6}));
  start(6, 5, "theatre");
  play("theatre", {"sine", "300", "vol", "0.4"}, 6);
  auto before = wait_sound(2400).first;
  shared_->tone_request.set(stream_contract::ToneRequest{3, 200, 200});
  ASSERT_TRUE(testkit::eventually([&] { return shared_->tone_request.get().remaining == 0; }));
  auto got = wait_frames(before.pcm.size() / 6 + 240 * 220);
  // The tone replaces the sound on every channel: it starts where the front left goes quiet while
  // the third channel sounds (a gap in the capture, on a slow run, silences both).
  std::size_t frames = got.pcm.size() / 6;
  auto quiet_run = [&](std::size_t f) {
    bool tone = false;
    for (std::size_t k = 0; k < 480; ++k) {
      if (std::abs(got.pcm[(f + k) * 6]) > 50) return false;
      tone = tone || std::abs(got.pcm[(f + k) * 6 + 2]) > 50;
    }
    return tone;
  };
  std::size_t loud = before.pcm.size() / 6;
  while (loud + 480 < frames && !quiet_run(loud)) ++loud;
  std::size_t middle = loud + 240 * 60;
  ASSERT_LT(middle + 4800, got.pcm.size() / 6);
  EXPECT_NEAR(dominant_hz(got.pcm, 6, 2, middle), 660, 10);
  double tone_level = rms(got.pcm, 6, 2, middle, 4800);
  EXPECT_NEAR(tone_level / 32767, 0.22 / std::sqrt(2.0), 0.02);
  for (std::uint32_t ch : {0u, 1u, 3u, 4u, 5u})
    EXPECT_LT(20 * std::log10((rms(got.pcm, 6, ch, middle, 4800) + 1) / tone_level), -40) << "channel " << ch;
}

TEST_F(AudioThread, ASuspendedSinkBringsSilentFramesAndAReloadedOneResumesWithoutANotice) {
  auto module = pulse_->add_null_sink({"speakers", "Altavoces"});
  ASSERT_TRUE(module);
  start(2, 5, "speakers");
  play("speakers", {"sine", "1000", "vol", "0.5"}, 2);
  ASSERT_TRUE(testkit::eventually([&] { return receiver_->snapshot().data_datagrams > 200; }));
  ASSERT_TRUE(pulse_->pactl({"suspend-sink", "speakers", "1"}));
  auto silent_before = shared_->silent_frames.load();
  // Suspended, the monitor delivers nothing: silent frames keep the stream at its rate.
  ASSERT_TRUE(testkit::eventually([&] { return shared_->silent_frames.load() > silent_before + 400; }));
  ASSERT_TRUE(pulse_->pactl({"suspend-sink", "speakers", "0"}));

  ASSERT_TRUE(pulse_->pactl({"unload-module", std::to_string(*module)}));
  ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Altavoces"}));
  play("speakers", {"sine", "1000", "vol", "0.5"}, 2);
  receiver_->clear();
  // Sound again on the reopened capture.
  ASSERT_TRUE(testkit::eventually(
      [&] {
        auto got = receiver_->snapshot();
        return first_sound(got.pcm, 2) + 4800 < got.pcm.size() / 2;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(shared_->failed.load(), 0);
  EXPECT_FALSE(has("Notice"));
}

// Nothing to capture from the start: the thread paces the silent frames on its own, numbered
// without gaps, and a stop still ends it (its wait on the capture never outlasts a frame).
TEST_F(AudioThread, AStopEndsTheThreadWhileTheOutputBringsNothing) {
  ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Altavoces"}));
  ASSERT_TRUE(pulse_->pactl({"suspend-sink", "speakers", "1"}));
  start(2, 20, "speakers");
  ASSERT_TRUE(testkit::eventually([&] { return receiver_->snapshot().data_datagrams > 50; }));
  stop();
  auto got = receiver_->snapshot();
  EXPECT_EQ(shared_->silent_frames.load(), shared_->frames_sent.load());
  for (std::size_t i = 1; i < got.sequences.size(); ++i)
    ASSERT_EQ(static_cast<std::uint16_t>(got.sequences[i - 1] + 1), got.sequences[i]);
  EXPECT_EQ(shared_->failed.load(), 0);
  EXPECT_FALSE(has("Notice"));
}

// A client whose audio port changes mid-stream (its ping came from a new port): the packets up to
// the change went to the old port, every one after it to the new port, numbered on without a gap,
// so none was lost to the old port once the thread saw the change.
TEST_F(AudioThread, PacketsFollowTheClientToItsNewPort) {
  ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Altavoces"}));
  start(2, 5, "speakers");
  play("speakers", {"sine", "1000", "vol", "0.5"}, 2);
  auto moved = testkit::AudioReceiver::open(2);
  ASSERT_TRUE(moved) << moved.error().detail;
  ASSERT_TRUE(testkit::eventually([&] { return receiver_->snapshot().data_datagrams > 100; }));
  stream_contract::set_audio_peer_address(
      *shared_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), (*moved)->port()));
  ASSERT_TRUE(testkit::eventually([&] { return (*moved)->snapshot().data_datagrams > 100; }));
  stop();
  // Every packet sent arrives, at one port or the other.
  testkit::ReceivedAudio before, after;
  EXPECT_TRUE(testkit::eventually([&] {
    before = receiver_->snapshot();
    after = (*moved)->snapshot();
    return before.data_datagrams + after.data_datagrams >= shared_->frames_sent.load();
  }));
  ASSERT_FALSE(before.sequences.empty());
  ASSERT_FALSE(after.sequences.empty());
  std::vector<std::uint16_t> all = before.sequences;
  all.insert(all.end(), after.sequences.begin(), after.sequences.end());
  for (std::size_t i = 1; i < all.size(); ++i)
    ASSERT_EQ(static_cast<std::uint16_t>(all[i - 1] + 1), all[i]) << "packet " << i << " of " << all.size();
  EXPECT_EQ(all.size(), shared_->frames_sent.load());
  EXPECT_EQ(shared_->failed.load(), 0);
}

TEST_F(AudioThread, AVirtualCableIsCapturedAtFullVolumeAndPutBack) {
  ASSERT_TRUE(pulse_->add_null_sink({"cable", "CABLE Input (VB-Audio Virtual Cable)"}));
  ASSERT_TRUE(pulse_->pactl({"set-sink-volume", "cable", "35%"}));
  start(2, 5, "cable");
  // Packets going out: the capture is open, its volume raised and its line sent.
  ASSERT_TRUE(testkit::eventually([&] { return shared_->frames_sent.load() > 0; }));
  EXPECT_TRUE(
      has("sonido: se captura «CABLE Input (VB-Audio Virtual Cable)» · 2 canal(es) · trama 5 ms · es un sink "
          "virtual: se captura a volumen completo (estaba al 35 %)"));
  EXPECT_NE(pulse_->pactl({"get-sink-volume", "cable"}).value_or("").find("100%"), std::string::npos);
  stop();
  EXPECT_NE(pulse_->pactl({"get-sink-volume", "cable"}).value_or("").find("35%"), std::string::npos);
}

TEST_F(AudioThread, AnUnknownOutputFailsWithANotice) {
  start(2, 5, "nowhere");
  // The thread raises the failed flag and then sends its notice: wait for the later of the two.
  ASSERT_TRUE(testkit::eventually([&] { return has("Notice audio.error.unavailable no hay salida de sonido"); }))
      << testing::PrintToString(lines_);
  EXPECT_NE(shared_->failed.load(), 0);
}

// The host's side of a stream in a process of its own, for the test below (a fresh program, as
// libpulse refuses to work in a forked copy of one that already used it): the routing, then the
// audio thread until the kill. Skipped in any other run.
TEST(KilledHost, StreamsUntilKilled) {
  // "<receiver port> <sound server> <witness path>"
  const char* task = std::getenv("LARKSPOOL_TEST_KILLED_HOST");
  if (task == nullptr) GTEST_SKIP() << "run by AudioThread.AfterAKillMidStreamTheNextStartPutsTheOutputBack";
  std::string text = task;
  auto space = text.find(' ');
  auto port = static_cast<std::uint16_t>(std::stoul(text.substr(0, space)));
  auto second = text.find(' ', space + 1);
  const platform::SoundServer server{text.substr(space + 1, second - space - 1)};
  std::filesystem::path witness = text.substr(second + 1);
  auto [events, ignored] = core::mpsc_channel<stream_contract::HostEvent>();
  auto routing = route_stream_sound(server, SoundRequest{2, 2, false, true, std::nullopt}, witness, events);
  ASSERT_EQ(routing.capture_device, "steam");
  ASSERT_NE(routing.guard, nullptr);
  asio::io_context io;
  auto socket = std::make_shared<asio::ip::udp::socket>(io);
  socket->open(asio::ip::udp::v4());
  auto audio = std::make_shared<stream_contract::AudioShared>();
  audio->client_audio_addr.set(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  stream_contract::StreamParameters request;
  request.audio_channels = 2;
  request.audio_packet_ms = 5;
  run_audio_capture(AudioParams{request, routing.capture_device, socket, audio, events}, server);
}

// A host killed with SIGKILL in the middle of a stream leaves the PC's sound on the virtual sink;
// the next start finds the witness and puts the output back.
TEST_F(AudioThread, AfterAKillMidStreamTheNextStartPutsTheOutputBack) {
  ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Altavoces"}));
  ASSERT_TRUE(pulse_->add_null_sink({"steam", "Steam Streaming Speakers"}));
  ASSERT_TRUE(pulse_->pactl({"set-default-sink", "speakers"}));
  auto receiver = testkit::AudioReceiver::open(2);
  ASSERT_TRUE(receiver) << receiver.error().detail;
  // The host folder and, beside it, the killed program's temp folder, which it never removes itself:
  // in a folder of this test's own, removed here. Its task and temp folder are its own environment,
  // handed to it alone.
  core::test_support::TempPlaces folder("larkspool-killed-host");
  auto witness = default_output_witness(folder.root() / "host");
  auto scratch = folder.root() / "killed-host-tmp";
  std::filesystem::create_directories(scratch);
  auto host = platform::spawn_process_group(
      "/usr/bin/env",
      {"TMPDIR=" + scratch.string(),
       fmt::format("LARKSPOOL_TEST_KILLED_HOST={} {} {}", (*receiver)->port(), pulse_->server(), witness.string()),
       std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=KilledHost.StreamsUntilKilled"});
  ASSERT_TRUE(host) << host.error().detail;
  // Mid-stream: the sound has moved and frames are arriving.
  bool streaming = testkit::eventually([&] { return (*receiver)->snapshot().data_datagrams > 100; });
  ::kill(host->pid, SIGKILL);
  ASSERT_TRUE(platform::wait_for_exit(*host, testkit::wait_guard));
  ASSERT_TRUE(streaming);
  EXPECT_EQ(platform::exit_status(*host), 128 + SIGKILL);
  EXPECT_EQ(pulse_->pactl({"get-default-sink"}).value_or(""), "steam\n");
  EXPECT_EQ(stream_audio::read_audio_witness(witness), (std::pair<std::string, std::string>{"steam", "speakers"}));

  // What the bridge's start does first.
  EXPECT_EQ(
      stream_audio::restore_default_output_at_start(pulse_->sound_server(), witness),
      std::vector<std::string>{
          "audio: se ha devuelto la salida por defecto a «Altavoces» (la sesión anterior no llegó a restaurarla)"});
  EXPECT_EQ(pulse_->pactl({"get-default-sink"}).value_or(""), "speakers\n");
  EXPECT_FALSE(std::filesystem::exists(witness));
}

}  // namespace
}  // namespace larkspool::stream_host
