// The audio layer against a private PulseAudio with null sinks.
#include "platform/audio/audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <numbers>

#include "testkit/desktop/private_pulse.h"
#include "testkit/eventually.h"

namespace larkspool::platform {
namespace {

using Kind = AudioError::Kind;

// Exercises the audio layer against a private sound server that each of these tests starts for
// itself, with null sinks as outputs. A test shapes the server through pulse_, calls the layer
// with server_, and compares the answer with what was set up, or asks pactl whether a change
// arrived. Streams are checked from both ends: a tone written to an output is heard on its
// loopback. Sound and the loss of an output take time to arrive, so those tests poll with
// testkit::eventually. The error text test at the end needs no server.
class AudioLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testkit::PrivatePulse::start();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use pulse_
    // without checking it.
    ASSERT_TRUE(started) << started.error().detail;
    pulse_ = std::move(*started);
    server_ = pulse_->sound_server();
  }

  // The result points into the given list and is valid only while that list lives. It is null when
  // no id matches, so the tests assert on it before reading fields.
  const AudioDevice* find(const std::vector<AudioDevice>& devices, const std::string& id) {
    for (const auto& d : devices)
      if (d.id == id) return &d;
    return nullptr;
  }

  // gtest builds a new fixture object per test, so sinks and defaults set in one test do not reach
  // the next.
  std::unique_ptr<testkit::PrivatePulse> pulse_;
  SoundServer server_;
};

TEST_F(AudioLayer, ListsSinksAndRealSourcesWithDescriptionsChannelsAndDefault) {
  ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Altavoces (Realtek)", 2, "s16le", 44100}));
  ASSERT_TRUE(pulse_->add_null_sink({"surround", "Home theatre", 6, "float32le", 48000}));
  ASSERT_TRUE(pulse_->add_virtual_cable("line1", "Line 1 (Virtual Audio Cable)"));
  // The default is set to the sink that was not added first, so is_default has to follow the
  // server's setting and not the order of the list.
  ASSERT_TRUE(pulse_->pactl({"set-default-sink", "surround"}));

  auto outputs = list_audio_devices(server_, AudioFlow::Render);
  ASSERT_TRUE(outputs);
  // Two null sinks plus the sink that the virtual cable brings along.
  ASSERT_EQ(outputs->size(), 3u);
  auto* speakers = find(*outputs, "speakers");
  auto* surround = find(*outputs, "surround");
  ASSERT_NE(speakers, nullptr);
  ASSERT_NE(surround, nullptr);
  EXPECT_EQ(speakers->name, "Altavoces (Realtek)");
  EXPECT_EQ(speakers->channels, 2u);
  EXPECT_EQ(speakers->format, SampleFormat::Int16);
  EXPECT_FALSE(speakers->is_default);
  EXPECT_EQ(surround->channels, 6u);
  EXPECT_EQ(surround->format, SampleFormat::Float32);
  EXPECT_TRUE(surround->is_default);

  // Monitors are not inputs: only the cable's remapped source is.
  auto inputs = list_audio_devices(server_, AudioFlow::Capture);
  ASSERT_TRUE(inputs);
  ASSERT_EQ(inputs->size(), 1u);
  EXPECT_EQ((*inputs)[0].id, "line1_out");
  EXPECT_EQ((*inputs)[0].name, "Line 1 (Virtual Audio Cable)");
}

TEST_F(AudioLayer, EmptyServerListsNothingAndNoServerIsAnError) {
  auto outputs = list_audio_devices(server_, AudioFlow::Render);
  ASSERT_TRUE(outputs);
  // No sinks is a success with an empty list. Once the server is killed the same call gives an
  // error instead, so a caller can tell the two apart.
  EXPECT_TRUE(outputs->empty());
  pulse_->kill();
  auto gone = list_audio_devices(server_, AudioFlow::Render);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, Kind::System);
}

TEST_F(AudioLayer, DefaultOutputIsSetPerRole) {
  ASSERT_TRUE(pulse_->add_null_sink({"a", "A"}));
  ASSERT_TRUE(pulse_->add_null_sink({"b", "B"}));
  ASSERT_TRUE(set_default_output_for_role(server_, "b", 1));
  auto shown = pulse_->pactl({"get-default-sink"});
  ASSERT_TRUE(shown);
  // pactl ends its answer with a newline.
  EXPECT_EQ(*shown, "b\n");

  auto unknown = set_default_output_for_role(server_, "nowhere", 0);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, Kind::Unavailable);
  // The refused call must leave the earlier default in place.
  EXPECT_EQ(pulse_->pactl({"get-default-sink"}).value_or(""), "b\n");
}

TEST_F(AudioLayer, NullSinkVolumeIsSoftwareWithDecibelsScalarAndMute) {
  ASSERT_TRUE(pulse_->add_null_sink({"cable", "CABLE Input (VB-Audio Virtual Cable)"}));
  ASSERT_TRUE(pulse_->pactl({"set-sink-volume", "cable", "46%"}));
  auto volume = read_output_volume(server_, "cable");
  ASSERT_TRUE(volume);
  EXPECT_TRUE(volume->software);
  // The server keeps volumes as whole steps, 65536 of them for 100%, so 46% comes back only
  // approximately.
  EXPECT_NEAR(volume->scalar, 0.46, 0.001);
  // Amplitude is the cube of the scalar, and 20·log10(v³) is 60·log10(v): 0.46 gives about -20.2
  // dB.
  EXPECT_NEAR(volume->decibels, 60 * std::log10(0.46), 0.05);  // the service's cubic curve
  EXPECT_FALSE(volume->muted);

  ASSERT_TRUE(set_output_volume(server_, "cable", 1.0));
  // Mute is separate from the volume: the scalar must still read 1.0 afterwards.
  ASSERT_TRUE(set_output_mute(server_, "cable", true));
  volume = read_output_volume(server_, "cable");
  ASSERT_TRUE(volume);
  EXPECT_NEAR(volume->scalar, 1.0, 0.001);
  EXPECT_NEAR(volume->decibels, 0.0, 0.001);
  EXPECT_TRUE(volume->muted);
  // Asked from outside the layer, to show that the change reached the server.
  auto shown = pulse_->pactl({"get-sink-volume", "cable"});
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->find("100%"), std::string::npos) << *shown;

  EXPECT_EQ(read_output_volume(server_, "nowhere").error().kind, Kind::Unavailable);
}

TEST_F(AudioLayer, LoopbackRefusesOddChannelCountsAndUnknownOutputs) {
  ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Speakers"}));
  // The output exists, so only the channel count can be the reason for the refusal. The list
  // leaves out 1, 2, 6 and 8.
  for (std::uint32_t channels : {0u, 3u, 4u, 5u, 7u, 9u}) {
    SCOPED_TRACE(channels);
    auto opened = open_loopback(server_, "speakers", channels);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, Kind::UnsupportedFormat);
  }
  auto unknown = open_loopback(server_, "nowhere", 2);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, Kind::Unavailable);
}

// Plays a tone through a playback stream and hears it on the loopback of the same output.
TEST_F(AudioLayer, RenderedSoundComesBackOnTheLoopbackAndAVanishedOutputIsLost) {
  auto module = pulse_->add_null_sink({"speakers", "Speakers", 2, "float32le", 48000});
  ASSERT_TRUE(module);
  // An empty name means the default output, which is speakers because it is the only sink.
  auto loopback = open_loopback(server_, "", 2);
  ASSERT_TRUE(loopback) << loopback.error().display_text();
  EXPECT_EQ((*loopback)->output(), "speakers");

  auto render = open_render(server_, "speakers", RenderSpec{SampleFormat::Float32, 1, 48000});
  ASSERT_TRUE(render) << render.error().display_text();
  EXPECT_EQ((*render)->buffer_frames(), 4800u);  // 100 ms
  // One second of a 1000 Hz mono tone at half of full scale, 48 samples to a cycle.
  std::vector<float> tone(48000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(i) / 48000));
  std::size_t written = 0;
  std::vector<float> heard;
  float loudest = 0;
  // Playing and listening take turns on one thread: each poll tops up the playback buffer, then
  // drains the loopback. loudest is kept across polls, while heard holds just the latest read.
  ASSERT_TRUE(testkit::eventually([&] {
    if (written < 48000) {
      auto room = (*render)->free_frames();
      if (!room) return false;
      std::uint32_t n = std::min<std::uint32_t>(*room, 4800);
      // The last piece is cut to what is left of the tone: with 45600 frames written, at most 2400
      // go out.
      n = static_cast<std::uint32_t>(std::min<std::size_t>(n, 48000 - written));
      // written moves on only after a successful write, so a refused piece is offered again at the
      // next poll.
      if (n > 0 && (*render)->write(tone.data() + written, n)) written += n;
    }
    heard.clear();
    if (!(*loopback)->read_available(heard)) return false;
    for (float s : heard) loudest = std::max(loudest, std::abs(s));
    return loudest > 0.4f;
  }));
  // The tone peaks at 0.5, so a peak between 0.4 and 0.55 shows that it came back at about its own
  // level.
  EXPECT_LT(loudest, 0.55f);

  // With the output gone the loopback does not move elsewhere: it is lost.
  ASSERT_TRUE(pulse_->pactl({"unload-module", std::to_string(*module)}));
  // Starts out as a success. Reads may go on succeeding until word of the unloading arrives, so
  // the poll repeats until one fails.
  AudioResult<std::size_t> after = 0;
  ASSERT_TRUE(testkit::eventually([&] {
    heard.clear();
    after = (*loopback)->read_available(heard);
    return !after;
  }));
  EXPECT_EQ(after.error().kind, Kind::DeviceLost);
}

// The loopback's wait: woken by arriving sound, ended by the deadline while the output is
// suspended, and by the output's end, long before a deadline a minute away.
TEST_F(AudioLayer, LoopbackWaitWakesOnSoundTheDeadlineOrALostOutput) {
  auto module = pulse_->add_null_sink({"speakers", "Speakers", 2, "float32le", 48000});
  ASSERT_TRUE(module);
  auto loopback = open_loopback(server_, "speakers", 2);
  ASSERT_TRUE(loopback) << loopback.error().display_text();
  using std::chrono::steady_clock;
  // A function, so that each wait gets a full minute from its own start. A wait that missed its
  // wake-up would run to the deadline and return a value, failing the checks below.
  const auto far = [] { return steady_clock::now() + std::chrono::minutes(1); };
  // A running null sink's monitor brings silence: the wait ends with samples to read.
  auto ready = (*loopback)->wait_readable(far());
  ASSERT_TRUE(ready) << ready.error().display_text();
  EXPECT_TRUE(*ready);
  std::vector<float> heard;
  ASSERT_TRUE((*loopback)->read_available(heard));
  EXPECT_FALSE(heard.empty());

  // Suspended, the monitor brings nothing once what was on its way is read: the deadline ends it.
  ASSERT_TRUE(pulse_->pactl({"suspend-sink", "speakers", "1"}));
  // A wait that returns false reached its deadline with nothing to read, which is the state looked
  // for. The short 50 ms deadline keeps each try brief.
  ASSERT_TRUE(testkit::eventually([&] {
    auto got = (*loopback)->wait_readable(steady_clock::now() + std::chrono::milliseconds(50));
    // Samples still on their way are read and thrown away; the comma expression then yields false,
    // for another try.
    if (!got || *got) return (void)(*loopback)->read_available(heard), false;
    return true;
  }));

  // Waiting on the suspended output when it goes away: the wait ends with DeviceLost.
  auto waiting = std::async(std::launch::async, [&] { return (*loopback)->wait_readable(far()); });
  // The loss is expected as the result even if the unloading happens before the other thread has
  // begun to wait.
  ASSERT_TRUE(pulse_->pactl({"unload-module", std::to_string(*module)}));
  const AudioResult<bool> lost = waiting.get();
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().kind, Kind::DeviceLost);
}

TEST_F(AudioLayer, RenderTakesTheOutputsOwnLayoutWhenNoneIsAsked) {
  ASSERT_TRUE(pulse_->add_null_sink({"old", "Old card", 2, "s16le", 44100}));
  auto render = open_render(server_, "old", std::nullopt);
  ASSERT_TRUE(render);
  EXPECT_EQ((*render)->spec().format, SampleFormat::Int16);
  EXPECT_EQ((*render)->spec().rate, 44100u);
  // 100 ms again, this time at the output's own rate: 44100 / 10.
  EXPECT_EQ((*render)->buffer_frames(), 4410u);
  float sample = 0;
  // The stream took Int16 from the output, so float samples must be refused, not reinterpreted.
  EXPECT_EQ((*render)->write(&sample, 1).error().kind, Kind::UnsupportedFormat);
  EXPECT_EQ(open_render(server_, "nowhere", std::nullopt).error().kind, Kind::Unavailable);
}

TEST_F(AudioLayer, SurroundMountReloadsNullSinksOnly) {
  ASSERT_TRUE(pulse_->add_null_sink({"cable", "CABLE Input (VB-Audio Virtual Cable)"}));
  ASSERT_TRUE(pulse_->pactl({"set-default-sink", "cable"}));
  auto mounted = mount_output_surround(server_, "cable", 6);
  ASSERT_TRUE(mounted);
  EXPECT_EQ(mounted->rate, 48000u);
  EXPECT_EQ(mounted->bits, 16u);
  auto outputs = list_audio_devices(server_, AudioFlow::Render);
  ASSERT_TRUE(outputs);
  auto* cable = find(*outputs, "cable");
  ASSERT_NE(cable, nullptr);
  // Only the channel count may change. Name, sample format and the default mark set before the
  // call must survive the reload.
  EXPECT_EQ(cable->channels, 6u);
  EXPECT_EQ(cable->name, "CABLE Input (VB-Audio Virtual Cable)");
  EXPECT_EQ(cable->format, SampleFormat::Int16);
  EXPECT_TRUE(cable->is_default);

  // A sink of another kind (here a remap of the cable) is left alone.
  ASSERT_TRUE(pulse_->pactl({"load-module", "module-remap-sink", "sink_name=remapped", "master=cable"}));
  // This sink exists, so the error is about its kind; a name that is not there gives Unavailable
  // instead.
  auto refused = mount_output_surround(server_, "remapped", 8);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::UnsupportedFormat);
  EXPECT_EQ(mount_output_surround(server_, "nowhere", 6).error().kind, Kind::Unavailable);
}

TEST(AudioErrorText, KeysAndDisplayTexts) {
  struct Case {
    AudioError error;
    const char* key;
    const char* text;
  };
  // Encoder and System put their code into the text, the first as a signed decimal, the second as
  // eight hex digits padded with zeros, so 5 shows as 0x00000005. The cast row checks that a value
  // with the top bit set keeps its hex digits although the code is stored signed.
  const Case cases[] = {
      {{Kind::Unavailable, 0}, "audio.error.unavailable", "no hay salida de sonido"},
      {{Kind::DeviceLost, 0}, "audio.error.deviceLost", "la salida de sonido desapareció"},
      {{Kind::UnsupportedFormat, 0}, "audio.error.unsupportedFormat", "ese formato de sonido no se admite"},
      {{Kind::Encoder, -3}, "audio.error.encoder", "el codificador de sonido falló (-3)"},
      {{Kind::System, static_cast<std::int32_t>(0x88890004u)},
       "audio.error.system",
       "el sistema de sonido dio un error (0x88890004)"},
      {{Kind::System, 5}, "audio.error.system", "el sistema de sonido dio un error (0x00000005)"},
  };
  for (const auto& c : cases) {
    // Names the failing row by its text.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.key(), c.key);
    EXPECT_EQ(c.error.display_text(), c.text);
  }
}

}  // namespace
}  // namespace larkspool::platform
