// The stream's sound routing on a private PulseAudio: when the PC's sound moves to a virtual
// sink (a user's or the host's own), the witness file, the guard that puts it back, surround
// mounting and the log lines.
#include "stream-host/session/sound_routing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "core/async/channel.h"
#include "platform/audio/audio.h"
#include "stream-audio/audio_endpoints.h"
#include "stream-audio/default_output_restore.h"
#include "testkit/desktop/private_pulse.h"

namespace larkspool::stream_host {
namespace {

class SoundRoutingOnPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testkit::PrivatePulse::start();
    ASSERT_TRUE(started) << started.error().detail;
    pulse_ = std::move(*started);
    server_ = pulse_->sound_server();
    witness_ = std::filesystem::path(std::getenv("LOCALAPPDATA")) / "Larkspool" / "host" / "audio-default.txt";
    std::filesystem::remove(witness_);
  }
  SoundRouting route(std::uint32_t requested, std::uint32_t host_channels, bool keep,
                     std::optional<std::string> device = std::nullopt, bool may_move = true) {
    return route_stream_sound(server_, SoundRequest{requested, host_channels, keep, may_move, std::move(device)},
                              witness_, events_.first, {}, switch_default_);
  }
  std::string default_sink() { return pulse_->pactl({"get-default-sink"}).value_or(""); }
  // The sound service says no to the switch of the default output, with a code of its own.
  void refuse_switch() {
    switch_default_ = [](const platform::SoundServer&, const std::string&) -> platform::AudioResult<void> {
      return std::unexpected(platform::AudioError{platform::AudioError::Kind::System, 0x42});
    };
  }
  // Every Log text and the HostAudio labels sent so far.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto event = events_.second.try_recv()) {
      if (auto* log = std::get_if<stream_contract::HostEvent::Log>(&event->value)) out.push_back(log->text);
      if (auto* audio = std::get_if<stream_contract::HostEvent::HostAudio>(&event->value))
        out.push_back("HostAudio " + std::string(stream_contract::pc_sound_text(audio->sound)));
      if (auto* notice = std::get_if<stream_contract::HostEvent::Notice>(&event->value))
        out.push_back("Notice " + std::string(notice->key) + " " + notice->detail);
    }
    return out;
  }
  static bool has(const std::vector<std::string>& lines, std::string_view part) {
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  std::unique_ptr<testkit::PrivatePulse> pulse_;
  platform::SoundServer server_;
  std::filesystem::path witness_;
  // The routing's switch of the default output: PulseAudio's, unless a test has it refused.
  DefaultOutputSwitch switch_default_ = stream_audio::set_default_audio_endpoint;
  std::pair<stream_contract::HostEventSender, stream_contract::HostEventReceiver> events_ =
      core::mpsc_channel<stream_contract::HostEvent>();
};

TEST_F(SoundRoutingOnPulse, KeepingTheSoundOnAPcThatHasTheChannels) {
  ASSERT_TRUE(pulse_->add_null_sink({"theatre", "Cine en casa", 6}));
  ASSERT_TRUE(pulse_->add_null_sink({"steam", "Steam Streaming Speakers"}));
  ASSERT_TRUE(pulse_->pactl({"set-default-sink", "theatre"}));
  auto routing = route(6, 6, true);
  EXPECT_EQ(routing.pc_sound, stream_contract::PcSound::Playing);
  EXPECT_EQ(routing.capture_device, std::nullopt);
  EXPECT_EQ(routing.guard, nullptr);
  EXPECT_EQ(default_sink(), "theatre\n");
  auto lines = drain();
  EXPECT_TRUE(has(lines, "HostAudio playing"));
  EXPECT_TRUE(has(
      lines,
      "audio: 6 canales pedidos · se captura de «la salida por defecto de PulseAudio» · Opus 4 flujos 2 acoplados · mapeo 012345"));
}

TEST_F(SoundRoutingOnPulse, StereoMovesTheDefaultToTheSinkAndTheGuardPutsItBack) {
  ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Altavoces"}));
  ASSERT_TRUE(pulse_->add_null_sink({"cable", "CABLE Input (VB-Audio Virtual Cable)"}));
  ASSERT_TRUE(pulse_->pactl({"set-default-sink", "speakers"}));
  auto routing = route(2, 2, false, "speakers");
  EXPECT_EQ(routing.pc_sound, stream_contract::PcSound::Muted);
  EXPECT_EQ(routing.capture_device, "cable");
  ASSERT_NE(routing.guard, nullptr);
  EXPECT_EQ(default_sink(), "cable\n");
  EXPECT_EQ(stream_audio::read_audio_witness(witness_), (std::pair<std::string, std::string>{"cable", "speakers"}));
  auto lines = drain();
  EXPECT_TRUE(has(lines, "audio: el PC queda en silencio — su salida pasa a «CABLE Input (VB-Audio Virtual Cable)»"));
  EXPECT_TRUE(has(lines, "audio: se captura del dispositivo al que se mandó el sonido"));
  EXPECT_FALSE(has(lines, "montado"));  // stereo mounts nothing

  routing.guard->release();
  EXPECT_EQ(default_sink(), "speakers\n");
  EXPECT_FALSE(std::filesystem::exists(witness_));
  // Once only: a second release changes nothing.
  ASSERT_TRUE(pulse_->pactl({"set-default-sink", "cable"}));
  routing.guard->release();
  EXPECT_EQ(default_sink(), "cable\n");
}

TEST_F(SoundRoutingOnPulse, SurroundOnAStereoPcMountsTheSinkEvenWhenTheSoundShouldStay) {
  ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Altavoces"}));
  ASSERT_TRUE(pulse_->add_null_sink({"steam", "Steam Streaming Speakers"}));
  ASSERT_TRUE(pulse_->pactl({"set-default-sink", "speakers"}));
  auto routing = route(6, 6, true);
  EXPECT_EQ(routing.pc_sound, stream_contract::PcSound::Muted);
  EXPECT_EQ(routing.capture_device, "steam");
  EXPECT_EQ(stream_audio::default_endpoint_channels(server_, "steam"), 6u);
  EXPECT_EQ(default_sink(), "steam\n");
  auto lines = drain();
  EXPECT_TRUE(has(lines, "audio: el aparato pide 6 canales y la salida del PC solo tiene 2 montados"));
  EXPECT_TRUE(has(lines, "audio: «Steam Streaming Speakers» montado en 6 canales (48 kHz) para esta sesión"));
  routing.guard->release();
  EXPECT_EQ(default_sink(), "speakers\n");
}

// The mount keeps the sink's own rate, and the line names that rate.
TEST_F(SoundRoutingOnPulse, TheMountLineSaysTheRateTheSinkRunsAt) {
  struct Case {
    std::uint32_t rate;
    const char* said;
  } cases[] = {{44100, "(44,1 kHz)"}, {96000, "(96 kHz)"}};
  ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Altavoces"}));
  ASSERT_TRUE(pulse_->pactl({"set-default-sink", "speakers"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    ASSERT_TRUE(pulse_->add_null_sink({"steam", "Steam Streaming Speakers", 2, "float32le", c.rate}));
    auto routing = route(8, 8, false);
    ASSERT_EQ(routing.capture_device, "steam");
    auto outputs = platform::list_audio_devices(server_, platform::AudioFlow::Render);
    ASSERT_TRUE(outputs);
    auto steam = std::find_if(outputs->begin(), outputs->end(), [](const auto& d) { return d.id == "steam"; });
    ASSERT_NE(steam, outputs->end());
    EXPECT_EQ(steam->channels, 8u);
    EXPECT_EQ(steam->rate, c.rate);
    auto lines = drain();
    EXPECT_TRUE(
        has(lines, fmt::format("audio: «Steam Streaming Speakers» montado en 8 canales {} para esta sesión", c.said)));
    EXPECT_FALSE(has(lines, "48 kHz"));
    routing.guard->release();
    ASSERT_TRUE(pulse_->pactl({"unload-module", "module-null-sink"}));
    ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Altavoces"}));
    ASSERT_TRUE(pulse_->pactl({"set-default-sink", "speakers"}));
  }
}

// A PC whose only output is an s16le sink, as PulseAudio makes them by default: a session that
// silences the PC or wants more channels gets the host's own sink at its layout, and the guard
// takes it away with the default output back.
TEST_F(SoundRoutingOnPulse, WithoutAVirtualSinkTheHostMakesItsOwnAndTakesItAway) {
  struct Case {
    const char* name;
    std::uint32_t channels;
    bool keep;
    const char* first_line;
  } cases[] = {
      {"stereo silenced", 2, false, "audio: no hay ningún sink virtual en PulseAudio, así que el host ha creado"},
      {"7.1 kept on the PC", 8, true, "audio: el aparato pide 8 canales y la salida del PC solo tiene 2 montados"},
  };
  ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Altavoces", 2, "s16le"}));
  ASSERT_TRUE(pulse_->pactl({"set-default-sink", "speakers"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto routing = route(c.channels, c.channels, c.keep, "speakers");
    EXPECT_EQ(routing.pc_sound, stream_contract::PcSound::Muted);
    EXPECT_EQ(routing.capture_device, std::string(platform::stream_sink_name));
    ASSERT_NE(routing.guard, nullptr);
    EXPECT_EQ(default_sink(), std::string(platform::stream_sink_name) + "\n");
    EXPECT_EQ(stream_audio::default_endpoint_channels(server_, std::string(platform::stream_sink_name)), c.channels);
    EXPECT_EQ(stream_audio::read_audio_witness(witness_),
              (std::pair<std::string, std::string>{std::string(platform::stream_sink_name), "speakers"}));
    EXPECT_EQ(std::filesystem::status(witness_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto lines = drain();
    EXPECT_TRUE(has(lines, c.first_line));
    EXPECT_TRUE(has(lines, fmt::format("«{}» ({} canales)", platform::stream_sink_description, c.channels)));
    EXPECT_TRUE(has(lines, "HostAudio muted"));
    EXPECT_FALSE(has(lines, "rellenados"));

    routing.guard->release();
    EXPECT_EQ(default_sink(), "speakers\n");
    EXPECT_EQ(pulse_->pactl({"list", "short", "sinks"}).value_or("").find(platform::stream_sink_name),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(witness_));
  }
}

// A sink the user made, of any name, serves when the settings choose it; the host makes none.
TEST_F(SoundRoutingOnPulse, ASinkOfAnyNameChosenInTheSettingsServes) {
  ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Altavoces", 2, "s16le"}));
  ASSERT_TRUE(pulse_->add_null_sink({"mine", "Mi salida para el salón"}));
  ASSERT_TRUE(pulse_->pactl({"set-default-sink", "speakers"}));
  auto routing = route(2, 2, false, "mine");
  EXPECT_EQ(routing.pc_sound, stream_contract::PcSound::Muted);
  EXPECT_EQ(routing.capture_device, "mine");
  EXPECT_EQ(default_sink(), "mine\n");
  auto lines = drain();
  EXPECT_TRUE(has(lines, "audio: el PC queda en silencio — su salida pasa a «Mi salida para el salón»"));
  EXPECT_FALSE(has(lines, "se captura del dispositivo al que se mandó"));  // it is the one chosen
  EXPECT_EQ(pulse_->pactl({"list", "short", "sinks"}).value_or("").find(platform::stream_sink_name), std::string::npos);
  routing.guard->release();
  EXPECT_EQ(default_sink(), "speakers\n");
}

// A session that dies without its guard (the program killed) leaves the sink and the witness;
// the next road (the next start, the guardian, or the next session) puts both back.
TEST_F(SoundRoutingOnPulse, TheOwnSinkLeftByAKilledSessionGoesAtTheNextRoad) {
  ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Altavoces", 2, "s16le"}));
  ASSERT_TRUE(pulse_->pactl({"set-default-sink", "speakers"}));
  auto sinks = [&] { return pulse_->pactl({"list", "short", "sinks"}).value_or(""); };

  ASSERT_NE(route(2, 2, false).guard, nullptr);  // dropped unreleased, as a kill leaves it
  auto restored = stream_audio::restore_default_output_at_start(server_, witness_);
  EXPECT_EQ(restored, (std::vector<std::string>{
                          "audio: se ha devuelto la salida por defecto a «Altavoces» (la sesión anterior no llegó a "
                          "restaurarla)",
                          fmt::format("audio: se ha quitado de PulseAudio la salida «{}» que dejó una sesión anterior",
                                      platform::stream_sink_description)}));
  EXPECT_EQ(default_sink(), "speakers\n");
  EXPECT_EQ(sinks().find(platform::stream_sink_name), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(witness_));
  EXPECT_TRUE(stream_audio::restore_default_output_at_start(server_, witness_).empty());

  // Left again, then the user picks another output; a new session in the same run takes the old
  // sink away (it is no longer the default) and makes its own again.
  ASSERT_NE(route(8, 8, false).guard, nullptr);
  ASSERT_TRUE(pulse_->add_null_sink({"headphones", "Auriculares", 2, "s16le"}));
  ASSERT_TRUE(pulse_->pactl({"set-default-sink", "headphones"}));
  drain();
  auto next = route(2, 2, false);
  ASSERT_NE(next.guard, nullptr);
  auto lines = drain();
  EXPECT_FALSE(has(lines, "audio: se ha devuelto la salida por defecto")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(has(lines, "audio: se ha quitado de PulseAudio la salida")) << ::testing::PrintToString(lines);
  EXPECT_EQ(stream_audio::default_endpoint_channels(server_, std::string(platform::stream_sink_name)), 2u);
  EXPECT_EQ(stream_audio::read_audio_witness(witness_),
            (std::pair<std::string, std::string>{std::string(platform::stream_sink_name), "headphones"}));
  next.guard->release();
  EXPECT_EQ(default_sink(), "headphones\n");
  EXPECT_EQ(sinks().find(platform::stream_sink_name), std::string::npos);
}

// The session's end puts the output back only while it is still the sink the session moved it to:
// a user who picked another output meanwhile keeps it, and the host's own sink goes all the same.
TEST_F(SoundRoutingOnPulse, AnOutputTheUserPickedDuringTheSessionStays) {
  struct Case {
    const char* name;
    bool users_sink;  // a sink by product name; else the host makes its own
    bool picked;      // the user chose the headphones during the session
    const char* after;
  } cases[] = {
      {"own sink, left alone", false, false, "speakers\n"},
      {"own sink, headphones picked", false, true, "headphones\n"},
      {"user's sink, left alone", true, false, "speakers\n"},
      {"user's sink, headphones picked", true, true, "headphones\n"},
  };
  ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Altavoces", 2, "s16le"}));
  ASSERT_TRUE(pulse_->add_null_sink({"headphones", "Auriculares", 2, "s16le"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::uint32_t> steam;
    if (c.users_sink) {
      auto loaded = pulse_->add_null_sink({"steam", "Steam Streaming Speakers"});
      ASSERT_TRUE(loaded);
      steam = *loaded;
    }
    ASSERT_TRUE(pulse_->pactl({"set-default-sink", "speakers"}));
    auto routing = route(2, 2, false);
    ASSERT_NE(routing.guard, nullptr);
    ASSERT_EQ(default_sink(), (c.users_sink ? std::string("steam") : std::string(platform::stream_sink_name)) + "\n");
    drain();
    if (c.picked) {
      ASSERT_TRUE(pulse_->pactl({"set-default-sink", "headphones"}));
    }
    routing.guard->release();
    EXPECT_EQ(default_sink(), c.after);
    EXPECT_EQ(pulse_->pactl({"list", "short", "sinks"}).value_or("").find(platform::stream_sink_name),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(witness_));
    EXPECT_EQ(has(drain(),
                  "audio: la salida por defecto pasó a «Auriculares» durante la sesión; se queda esa y no se "
                  "vuelve a «Altavoces»"),
              c.picked);
    if (steam) {
      ASSERT_TRUE(pulse_->pactl({"unload-module", std::to_string(*steam)}));
    }
  }
}

// A stream that starts while an earlier one of the session (or the launch it replaced) has the PC's
// output on a sink keeps that sink: the default never goes back to the speakers in between and the
// host's own sink is not made again, only remounted for a layout it lacks.
TEST_F(SoundRoutingOnPulse, AResumedSessionKeepsTheSinkItHas) {
  struct Case {
    const char* name;
    bool users_sink;
    std::uint32_t first, second;   // channels of the two starts (one silenced stereo, or surround)
    std::uint32_t channels_after;  // the sink's, after the second start
  } cases[] = {
      {"own sink, stereo twice", false, 2, 2, 2},
      {"own sink, 7.1 then stereo", false, 8, 2, 8},
      {"own sink, stereo then 5.1", false, 2, 6, 6},
      {"user's sink, stereo twice", true, 2, 2, 2},
  };
  ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Altavoces", 2, "s16le"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::uint32_t> steam;
    if (c.users_sink) {
      auto loaded = pulse_->add_null_sink({"steam", "Steam Streaming Speakers"});
      ASSERT_TRUE(loaded);
      steam = *loaded;
    }
    ASSERT_TRUE(pulse_->pactl({"set-default-sink", "speakers"}));
    std::string sink = c.users_sink ? "steam" : std::string(platform::stream_sink_name);
    auto first = route(c.first, c.first, false);
    ASSERT_NE(first.guard, nullptr);
    ASSERT_EQ(default_sink(), sink + "\n");
    auto owner = [&] { return pulse_->pactl({"list", "short", "modules"}).value_or(""); };
    auto modules_before = owner();
    drain();
    auto watch = pulse_->watch_default();
    ASSERT_TRUE(watch) << watch.error().detail;

    auto second = route(c.second, c.second, false);
    first.guard.reset();  // replaced: discarded without being released
    ASSERT_NE(second.guard, nullptr);
    EXPECT_EQ(second.capture_device, sink);
    // The default never moves; a remount is held by a silent sink of its own for that moment, never
    // by the speakers.
    auto seen = (*watch)->seen();
    EXPECT_EQ(seen.defaults.back(), sink);
    EXPECT_EQ(std::count(seen.defaults.begin(), seen.defaults.end(), "speakers"), 0)
        << ::testing::PrintToString(seen.defaults);
    if (c.channels_after == c.first) {
      EXPECT_EQ(seen.changes, 0);
    }
    EXPECT_EQ(stream_audio::default_endpoint_channels(server_, sink), c.channels_after);
    EXPECT_EQ(pulse_->pactl({"list", "short", "sinks"}).value_or("").find(platform::remount_hold_sink_name),
              std::string::npos);
    if (c.channels_after == c.first) {
      EXPECT_EQ(owner(), modules_before);
    }  // nothing unloaded or loaded
    auto lines = drain();
    EXPECT_TRUE(has(lines, "venía puesto de una sesión anterior")) << ::testing::PrintToString(lines);
    EXPECT_FALSE(has(lines, "se ha devuelto")) << ::testing::PrintToString(lines);
    EXPECT_EQ(stream_audio::read_audio_witness(witness_), (std::pair<std::string, std::string>{sink, "speakers"}));

    second.guard->release();
    EXPECT_EQ(default_sink(), "speakers\n");
    EXPECT_EQ(pulse_->pactl({"list", "short", "sinks"}).value_or("").find(platform::stream_sink_name),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(witness_));
    if (steam) {
      ASSERT_TRUE(pulse_->pactl({"unload-module", std::to_string(*steam)}));
    }
  }
}

// With "Mute the PC" off the default output never moves, whatever the client asks: the PC keeps
// its sound, and a surround request on a stereo PC is filled from what the PC plays.
TEST_F(SoundRoutingOnPulse, WithMuteThePcOffTheDefaultOutputNeverMoves) {
  struct Case {
    const char* name;
    std::uint32_t channels;
    bool keep;
    const char* line;  // none when nothing is worth saying
  } cases[] = {
      {"stereo, silence asked", 2, false, "audio: «Silenciar el PC» está desactivado: la salida del PC no se cambia"},
      {"7.1 on a stereo PC", 8, true,
       "audio: el aparato pide 8 canales y la salida del PC solo tiene 2, pero «Silenciar el PC» está desactivado"},
      {"stereo kept on the PC", 2, true, nullptr},
  };
  ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Altavoces", 2, "s16le"}));
  ASSERT_TRUE(pulse_->add_null_sink({"steam", "Steam Streaming Speakers"}));
  ASSERT_TRUE(pulse_->pactl({"set-default-sink", "speakers"}));
  auto watch = pulse_->watch_default();
  ASSERT_TRUE(watch) << watch.error().detail;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto routing = route(c.channels, c.channels, c.keep, std::nullopt, false);
    EXPECT_EQ(routing.pc_sound, stream_contract::PcSound::Playing);
    EXPECT_EQ(routing.capture_device, std::nullopt);
    EXPECT_EQ(routing.guard, nullptr);
    EXPECT_FALSE(std::filesystem::exists(witness_));
    EXPECT_EQ(stream_audio::default_endpoint_channels(server_, "steam"), 2u);  // not mounted either
    auto lines = drain();
    EXPECT_TRUE(has(lines, "HostAudio playing"));
    if (c.line) {
      EXPECT_TRUE(has(lines, c.line)) << ::testing::PrintToString(lines);
    }
    if (!c.line) {
      EXPECT_FALSE(has(lines, "Silenciar el PC")) << ::testing::PrintToString(lines);
    }
  }
  auto seen = (*watch)->seen();
  EXPECT_EQ(seen.defaults, (std::vector<std::string>{"speakers"}));
  EXPECT_EQ(seen.changes, 0);
  EXPECT_EQ(pulse_->pactl({"list", "short", "sinks"}).value_or("").find(platform::stream_sink_name), std::string::npos);
}

// PulseAudio refuses to make the own sink the default: it goes again, and the sound stays on the PC.
TEST_F(SoundRoutingOnPulse, ARefusedSwitchTakesTheOwnSinkAwayAgain) {
  ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Altavoces", 2, "s16le"}));
  ASSERT_TRUE(pulse_->pactl({"set-default-sink", "speakers"}));
  refuse_switch();
  auto routing = route(2, 2, false, "speakers");
  EXPECT_EQ(routing.pc_sound, stream_contract::PcSound::NoDevice);
  EXPECT_EQ(routing.capture_device, "speakers");
  EXPECT_EQ(routing.guard, nullptr);
  EXPECT_EQ(default_sink(), "speakers\n");
  EXPECT_EQ(pulse_->pactl({"list", "short", "sinks"}).value_or("").find(platform::stream_sink_name), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(witness_));
  auto lines = drain();
  EXPECT_TRUE(has(lines, "Notice audio.error.system virtual sink: el sistema de sonido dio un error (0x00000042)"));
  EXPECT_TRUE(
      has(lines,
          "audio: el cliente pidió silenciar el PC, pero no hay ningún sink virtual en PulseAudio donde mandarlo "
          "y no se pudo crear uno (PulseAudio no dejó ponerla por defecto); el sonido sigue saliendo por los "
          "altavoces"));
  EXPECT_TRUE(has(lines, "HostAudio no_device"));
}

TEST_F(SoundRoutingOnPulse, SinksAreTriedInNameOrderWhateverTheirListOrder) {
  ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Altavoces"}));
  ASSERT_TRUE(pulse_->add_null_sink({"cable", "CABLE Input (VB-Audio Virtual Cable)"}));
  ASSERT_TRUE(pulse_->add_null_sink({"steam", "Steam Streaming Speakers"}));
  ASSERT_TRUE(pulse_->pactl({"set-default-sink", "speakers"}));
  EXPECT_EQ(route(2, 2, false).capture_device, "steam");
}

TEST_F(SoundRoutingOnPulse, ASinkLeftAsDefaultIsAdoptedOnlyWhenTheWitnessNamesIt) {
  ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Altavoces"}));
  ASSERT_TRUE(pulse_->add_null_sink({"steam", "Steam Streaming Speakers"}));
  ASSERT_TRUE(pulse_->pactl({"set-default-sink", "steam"}));
  EXPECT_EQ(route(2, 2, false).guard, nullptr);  // no witness
  std::filesystem::create_directories(witness_.parent_path());
  std::ofstream(witness_) << "sink=other\nprev=speakers\n";
  EXPECT_EQ(route(2, 2, false).guard, nullptr);
  drain();
  std::ofstream(witness_) << "sink=steam\nprev=speakers\n";
  auto adopted = route(2, 2, false);
  ASSERT_NE(adopted.guard, nullptr);
  EXPECT_TRUE(has(drain(), "audio: el sink virtual «Steam Streaming Speakers» venía puesto de una sesión anterior"));
  adopted.guard->release();
  EXPECT_EQ(default_sink(), "speakers\n");
  EXPECT_FALSE(std::filesystem::exists(witness_));
}

// A second announce in the same session: the output stays on the sink, the new guard takes over
// from the witness, and the output comes back once.
TEST_F(SoundRoutingOnPulse, ASecondStartKeepsTheOutputOnTheSink) {
  ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Altavoces"}));
  ASSERT_TRUE(pulse_->add_null_sink({"steam", "Steam Streaming Speakers"}));
  ASSERT_TRUE(pulse_->pactl({"set-default-sink", "speakers"}));
  auto first = route(2, 2, false);
  ASSERT_NE(first.guard, nullptr);
  auto second = route(2, 2, false);
  ASSERT_NE(second.guard, nullptr);
  EXPECT_EQ(default_sink(), "steam\n");
  first.guard.reset();  // replaced: discarded without being released
  EXPECT_EQ(default_sink(), "steam\n");
  second.guard->release();
  EXPECT_EQ(default_sink(), "speakers\n");
}

TEST_F(SoundRoutingOnPulse, ARefusedSwitchDeletesTheWitnessWithANotice) {
  ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Altavoces"}));
  ASSERT_TRUE(pulse_->add_null_sink({"steam", "Steam Streaming Speakers"}));
  ASSERT_TRUE(pulse_->pactl({"set-default-sink", "speakers"}));
  refuse_switch();
  auto routing = route(2, 2, false);
  EXPECT_EQ(routing.pc_sound, stream_contract::PcSound::Muted);
  EXPECT_EQ(routing.capture_device, "steam");
  EXPECT_EQ(routing.guard, nullptr);
  EXPECT_FALSE(std::filesystem::exists(witness_));
  EXPECT_TRUE(has(drain(), "Notice audio.error.system virtual sink: el sistema de sonido dio un error (0x00000042)"));
}

// Without a witness a crash would leave the PC's output on the sink for good: no witness, no switch.
TEST_F(SoundRoutingOnPulse, AWitnessThatCannotBeWrittenLeavesTheOutputAsItIs) {
  ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Altavoces"}));
  ASSERT_TRUE(pulse_->add_null_sink({"steam", "Steam Streaming Speakers"}));
  ASSERT_TRUE(pulse_->pactl({"set-default-sink", "speakers"}));
  std::filesystem::create_directories(witness_);  // a folder where the file goes
  auto routing = route(2, 2, false);
  EXPECT_EQ(routing.guard, nullptr);
  EXPECT_EQ(default_sink(), "speakers\n");
  EXPECT_TRUE(std::filesystem::is_directory(witness_));
  EXPECT_TRUE(has(drain(), "audio: no se pudo guardar a dónde volver (open "));
  std::filesystem::remove(witness_);
}

}  // namespace
}  // namespace larkspool::stream_host
