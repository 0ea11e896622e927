// The phone's microphone heard on a private PulseAudio: the fake phone sends a 440 Hz tone as Opus
// frames while the session waits for its device, the bridge plays them into a virtual cable (a null
// sink and a source of the same name), and parecord on the cable's other end hears 440 Hz.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client-vh/context/cells.h"
#include "client-vh/link/virtual_cable.h"
#include "client-vh/runtime/bridge_session.h"
#include "client-vh/runtime/runtime_workers.h"
#include "client-vh/runtime/session_state.h"
#include "client-vh/tests/bridge_test_support.h"
#include "client-vh/tests/test_bridge_context.h"
#include "platform/process/process.h"
#include "testkit/desktop/private_pulse.h"
#include "testkit/log/captured_log.h"
#include "testkit/phone/fake_phone.h"
#include "testkit/phone/phone_microphone.h"

namespace larkspool::client_vh {
namespace {

using namespace test_support;

constexpr std::uint32_t rate = 48000;
constexpr int amplitude_floor = 2000;  // a half-scale tone through Opus stays well above it

std::vector<std::int16_t> read_samples(const fs::path& path) {
  auto bytes = read_file(path);
  std::vector<std::int16_t> samples(bytes.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// The first sample of the recording that is clearly sound; none while it is all silence.
std::optional<std::size_t> onset(const std::vector<std::int16_t>& samples) {
  for (std::size_t i = 0; i < samples.size(); ++i)
    if (std::abs(samples[i]) > amplitude_floor) return i;
  return std::nullopt;
}

// The frequency from the median distance between rising zero crossings over `count` samples from
// `from`: a stall of the output (silence in the recording) leaves the median alone.
double frequency(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t count) {
  std::vector<double> periods;
  std::optional<double> last;
  for (std::size_t i = from + 1; i < from + count; ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      // Where the line between the two samples crosses zero.
      double at = static_cast<double>(i - 1) + samples[i - 1] / static_cast<double>(samples[i - 1] - samples[i]);
      if (last) periods.push_back(at - *last);
      last = at;
    }
  }
  if (periods.empty()) return 0;
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  return rate / periods[periods.size() / 2];
}

class MicOnPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.cells->select_device(0x045E, 0x02EA);
    auto pulse = testkit::PrivatePulse::start();
    ASSERT_TRUE(pulse) << pulse.error().detail;
    pulse_ = std::move(*pulse);
    // The bridge plays on it: the session's microphone and the login's probes are handed it.
    context_.places.platform.sound_server = pulse_->sound_server();
    ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Altavoces"}));
    if (with_cable_) {
      ASSERT_TRUE(pulse_->add_virtual_cable("phone_mic", "Micrófono del móvil (Virtual Cable)"));
    }
    recording_ = env_.root() / "heard.raw";
  }
  void TearDown() override {
    if (parecord_) (void)platform::terminate_process_group(*parecord_, 5s);
    io_.stop();
  }

  // parecord on the cable's capture end, as raw 16-bit mono at 48 kHz; ready once the server lists it.
  void start_recording(const std::string& source = "phone_mic_out", const std::string& sink = "phone_mic") {
    auto group = platform::spawn_process_group(
        "/usr/bin/env", {"PULSE_SERVER=" + pulse_->server(), "parecord", "--device=" + source, "--raw",
                         "--format=s16le", "--channels=1", "--rate=48000", "--latency-msec=20", recording_.string()});
    ASSERT_TRUE(group) << group.error().detail;
    parecord_ = std::move(*group);
    // A null sink renders ahead in blocks of the latency its listeners ask for, two seconds when
    // nobody asks: the recording's short latency reaches the cable only once the long block in
    // progress has run out. A device plays as it goes, so the phone starts after that.
    ASSERT_TRUE(eventually([&] {
      auto latency = cable_latency_us(sink);
      return latency && *latency < 200000;
    }));
  }
  std::optional<long> cable_latency_us(const std::string& sink) {
    auto sinks = pulse_->pactl({"list", "sinks"});
    if (!sinks) return std::nullopt;
    auto at = sinks->find("Name: " + sink + "\n");
    if (at == std::string::npos) return std::nullopt;
    static const std::regex latency(R"(Latency: (\d+) usec)");
    std::smatch m;
    std::string rest = sinks->substr(at);
    if (!std::regex_search(rest, m, latency)) return std::nullopt;
    return std::stol(m[1]);
  }

  bool with_cable_ = true;
  core::test_support::TempPlaces env_;
  std::unique_ptr<testkit::PrivatePulse> pulse_;
  fs::path recording_;
  std::optional<platform::ProcessGroup> parecord_;
  IoThread io_{runtime_worker_count};
  testkit::CapturedLog log_;
  BridgeContext context_ = test_bridge_context(false, env_, log_.log());
};

TEST_F(MicOnPulse, ThePhonesToneIsHeardOnTheCableAt440Hz) {
  testkit::FakePhone phone({});
  auto mic = testkit::PhoneMicrophone::start(440);
  ASSERT_TRUE(mic) << mic.error().detail;
  start_recording();

  context_.cells->set_current_server(phone.server_address());
  auto session = io_.spawn(
      bridge_session_loop(phone.server_address(), "PC-PRUEBA", SessionParts(context_), testkit::free_port(), {}));
  ASSERT_TRUE(phone.wait_until([](const auto& sessions) { return !sessions.empty() && sessions.back().hello; }));

  // Fifty frames at the phone's own pace; five of them never arrive.
  auto next = std::chrono::steady_clock::now();
  for (std::uint32_t sequence = 0; sequence < 55; ++sequence) {
    auto packet = (*mic)->next_packet();
    std::uint8_t flags = sequence == 0    ? testkit::phone_mic_flag::first
                         : sequence == 54 ? testkit::phone_mic_flag::last
                                          : 0;
    if (sequence < 25 || sequence >= 30) phone.send_message(testkit::phone_mic_message(sequence, flags, packet));
    next += 20ms;
    std::this_thread::sleep_until(next);  // the phone's microphone clock
  }

  ASSERT_TRUE(eventually_logged(
      log_, literal("micrófono del móvil: abierto; se oye en el PC como «Micrófono del móvil (Virtual Cable)»") + "$"));
  ASSERT_TRUE(eventually_logged(
      log_, literal("micrófono del móvil: cerrado (5 tramas perdidas, ") + R"(\d+ descartadas por retraso\)$)"));

  // 400 ms of the tone, taken after its first 100 ms so the decoder's start is not measured.
  const std::size_t window = rate * 4 / 10, settle = rate / 10;
  std::vector<std::int16_t> heard;
  ASSERT_TRUE(eventually([&] {
    heard = read_samples(recording_);
    auto start = onset(heard);
    return start && heard.size() >= *start + settle + window;
  })) << heard.size()
      << " samples recorded";
  EXPECT_NEAR(frequency(heard, *onset(heard) + settle, window), 440.0, 3.0);

  context_.cells->select_device(0x054C, 0x09CC);
  auto ended = wait_result(session);
  EXPECT_TRUE(ended) << ended.error().detail;
}

// Without a cable the program makes its own virtual microphone while the phone's microphone plays:
// a recording from the source it names hears the tone, and the devices are gone once the phone's
// microphone stops.
class OwnMicOnPulse : public MicOnPulse {
 protected:
  OwnMicOnPulse() { with_cable_ = false; }
  // Sink and source names of the server, one per line.
  std::string devices() {
    auto sinks = pulse_->pactl({"list", "short", "sinks"});
    auto sources = pulse_->pactl({"list", "short", "sources"});
    return (sinks ? *sinks : "?") + (sources ? *sources : "?");
  }
  bool has_virtual_mic() {
    auto text = devices();
    return text.find(std::string(platform::virtual_mic_sink)) != std::string::npos ||
           text.find(std::string(platform::virtual_mic_source) + "\t") != std::string::npos;
  }
};

TEST_F(OwnMicOnPulse, ARecordingFromTheVirtualMicrophoneHearsThePhoneThenItIsGone) {
  testkit::FakePhone phone({});
  auto mic = testkit::PhoneMicrophone::start(440);
  ASSERT_TRUE(mic) << mic.error().detail;

  context_.cells->set_current_server(phone.server_address());
  auto session = io_.spawn(
      bridge_session_loop(phone.server_address(), "PC-PRUEBA", SessionParts(context_), testkit::free_port(), {}));
  ASSERT_TRUE(phone.wait_until([](const auto& sessions) { return !sessions.empty() && sessions.back().hello; }));
  // The phone hears the microphone is there, under the name a user sees.
  EXPECT_TRUE(phone.wait_until([](const auto& sessions) {
    for (const auto& frame : sessions.back().frames) {
      std::string body(frame.body.begin(), frame.body.end());
      if (frame.is_control() && !body.empty() && body[0] == 0x48 &&
          body.find("mic.device=Micrófono del móvil (Larkspool)") != std::string::npos)
        return true;
    }
    return false;
  }));

  // The phone's microphone at its own pace, from its first frame until told to stop: the source
  // exists only from that first frame, and the recording starts on it then.
  std::atomic<bool> stop{false};
  std::atomic<std::uint32_t> sent{0};
  std::thread phone_mic([&] {
    auto next = std::chrono::steady_clock::now();
    for (std::uint32_t sequence = 0;; ++sequence) {
      bool last = stop.load();
      auto packet = (*mic)->next_packet();
      std::uint8_t flags = sequence == 0 ? testkit::phone_mic_flag::first : last ? testkit::phone_mic_flag::last : 0;
      phone.send_message(testkit::phone_mic_message(sequence, flags, packet));
      sent = sequence + 1;
      if (last) return;
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  });
  ASSERT_TRUE(eventually([&] { return has_virtual_mic(); })) << devices();
  EXPECT_TRUE(eventually_logged(
      log_, literal("micrófono del móvil: abierto; se oye en el PC como «Micrófono del móvil (Larkspool)»") + "$"));
  EXPECT_TRUE(fs::exists(virtual_mic_witness(env_.places()).value_or("")));
  // The source carries the name a user sees in the sound settings.
  auto sources = pulse_->pactl({"list", "sources"});
  ASSERT_TRUE(sources);
  EXPECT_NE(sources->find("Description: Micrófono del móvil (Larkspool)"), std::string::npos);
  start_recording(std::string(platform::virtual_mic_source), std::string(platform::virtual_mic_sink));

  const std::size_t window = rate * 4 / 10, settle = rate / 10;
  std::vector<std::int16_t> heard;
  bool enough = eventually([&] {
    heard = read_samples(recording_);
    auto start = onset(heard);
    return start && heard.size() >= *start + settle + window;
  });
  stop = true;
  phone_mic.join();
  ASSERT_TRUE(enough) << heard.size() << " samples recorded";
  EXPECT_NEAR(frequency(heard, *onset(heard) + settle, window), 440.0, 3.0);

  // The phone's last frame removes the devices and their witness.
  EXPECT_TRUE(eventually([&] {
    return !has_virtual_mic() && !fs::exists(virtual_mic_witness(env_.places()).value_or(""));
  })) << devices();

  context_.cells->select_device(0x054C, 0x09CC);
  auto ended = wait_result(session);
  EXPECT_TRUE(ended) << ended.error().detail;
}

// A run killed while the phone's microphone played leaves the devices and their witness; the next
// start removes both, and a start without a witness touches nothing.
TEST_F(OwnMicOnPulse, DevicesLeftByAKilledRunGoAtTheNextStart) {
  const auto server = pulse_->sound_server();
  EXPECT_EQ(remove_leftover_phone_microphone(server, env_.places()), std::nullopt);
  auto made = make_phone_microphone(server, env_.places());
  ASSERT_TRUE(made) << made.error().display_text();
  EXPECT_EQ(made->source, platform::virtual_mic_source);
  ASSERT_TRUE(has_virtual_mic()) << devices();
  ASSERT_TRUE(fs::exists(virtual_mic_witness(env_.places()).value_or("")));

  EXPECT_EQ(remove_leftover_phone_microphone(server, env_.places()),
            std::optional<std::string>("micrófono del móvil: quitado el micrófono virtual que dejó una ejecución "
                                       "anterior (2 módulos de PulseAudio)"));
  EXPECT_FALSE(has_virtual_mic()) << devices();
  EXPECT_FALSE(fs::exists(virtual_mic_witness(env_.places()).value_or("")));
  EXPECT_EQ(remove_leftover_phone_microphone(server, env_.places()), std::nullopt);
}

// The program itself, on the same PulseAudio and data folder: its start removes what a killed run
// left, and its end by SIGTERM removes the microphone it has made.
TEST_F(OwnMicOnPulse, TheProgramRemovesTheDevicesAtItsStartAndAtItsEnd) {
  fs::create_directories(env_.data());
  std::ofstream(env_.data() / "config.ini") << "host_enabled=0\nserver=127.0.0.1:1\nservers=127.0.0.1:1\n";
  // The program's own environment, handed to it alone: the test's data folder, loopback services,
  // the private sound service (its libpulse reads it, as it reads the user's at a real start) and
  // no window (the bridge runs on without one).
  const std::vector<std::string> environment = {
      "-u",
      "DISPLAY",
      "-u",
      "WAYLAND_DISPLAY",
      "PULSE_SERVER=" + pulse_->server(),
      "LOCALAPPDATA=" + env_.root().string(),
      "XDG_CONFIG_HOME=" + (env_.root() / "config").string(),
      "LARKSPOOL_UI_PORT=" + std::to_string(testkit::free_port()),
      "LARKSPOOL_RENDEZVOUS=127.0.0.1:1",
      "LARKSPOOL_PUBLIC_IP_URLS=",
      "LARKSPOOL_UPDATE_URL=http://127.0.0.1:1/api/v1",
  };
  auto log = [&] { return core::test_support::read_text(env_.data() / "larkspool-puente.log"); };
  const auto program = fs::read_symlink("/proc/self/exe").parent_path() / "larkspool";

  // A run killed while the phone's microphone played.
  ASSERT_TRUE(make_phone_microphone(pulse_->sound_server(), env_.places()));
  ASSERT_TRUE(has_virtual_mic()) << devices();
  auto args = environment;
  args.insert(args.end(), {program.string(), "--tray"});
  auto run = platform::spawn_process_group("/usr/bin/env", args);
  ASSERT_TRUE(run) << run.error().detail;
  EXPECT_TRUE(eventually([&] {
    return log().find(
               "micrófono del móvil: quitado el micrófono virtual que dejó una ejecución anterior (2 módulos "
               "de PulseAudio)") != std::string::npos;
  })) << log();
  EXPECT_FALSE(has_virtual_mic()) << devices();
  EXPECT_FALSE(fs::exists(virtual_mic_witness(env_.places()).value_or("")));

  // The running program's microphone, as the phone's first frame makes it; then the program ends.
  ASSERT_TRUE(make_phone_microphone(pulse_->sound_server(), env_.places()));
  ASSERT_TRUE(has_virtual_mic()) << devices();
  ASSERT_TRUE(platform::terminate_process_group(*run, 10s));
  EXPECT_NE(log().find("micrófono del móvil: quitado el micrófono virtual «Micrófono del móvil (Larkspool)» de "
                       "PulseAudio"),
            std::string::npos)
      << log();
  EXPECT_FALSE(has_virtual_mic()) << devices();
  EXPECT_FALSE(fs::exists(virtual_mic_witness(env_.places()).value_or(""))) << log();
}

}  // namespace
}  // namespace larkspool::client_vh
