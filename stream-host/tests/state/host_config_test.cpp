/*
 * Checks how a HostConfig is made from the user's settings and the facts of the machine. The small
 * conversions come first, tried at their limits: encoder values are clamped, megabits become
 * kilobits without overflow, and the host name is picked from three sources. The tests of
 * build_host_config then show such results beside fixed ports and limits and the file paths under
 * the given folder, and the last test reads the printed form. No state is shared, as each test
 * makes its own input.
 */
#include "stream-host/state/host_config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace larkspool::stream_host {
namespace {

// The five inputs stand in the order of the EncoderTuning fields, so each lines up with its number
// in want.
struct TuningCase {
  const char* what;
  std::uint32_t preset, two_pass, aq, vbv, min_qp;
  stream_contract::EncoderTuning want;
};

// The tops are 7, 3, 2, 400 and 51. vbv also has a floor of 100 with 0 exempt: 0 stays 0, while 1
// rises to 100. The clamp has to work on the full 32-bit value: 256 becomes 7 as a preset but
// stays 256 as vbv, where it is inside the range.
TEST(EncoderTuningFromSettings, ClampsEachValueToItsRange) {
  const TuningCase cases[] = {
      {"all zero is the default tuning", 0, 0, 0, 0, 0, {0, 0, 0, 0, 0}},
      {"inside the ranges", 3, 2, 1, 250, 20, {3, 2, 1, 250, 20}},
      {"tops", 7, 3, 2, 400, 51, {7, 3, 2, 400, 51}},
      {"above the tops", 9, 5, 3, 4000, 60, {7, 3, 2, 400, 51}},
      {"vbv 1 is raised to 100", 0, 0, 0, 1, 0, {0, 0, 0, 100, 0}},
      {"vbv 100 stays", 0, 0, 0, 100, 0, {0, 0, 0, 100, 0}},
      {"vbv 101 stays", 0, 0, 0, 101, 0, {0, 0, 0, 101, 0}},
      {"vbv 399 stays", 0, 0, 0, 399, 0, {0, 0, 0, 399, 0}},
      {"u32 maximum does not wrap", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, {7, 3, 2, 400, 51}},
      // A cast to u8 before clamping would turn 256 into 0.
      {"256 does not wrap to 0", 256, 256, 256, 256, 256, {7, 3, 2, 256, 51}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    core::UserSettings settings;
    settings.host_enc_preset = c.preset;
    settings.host_enc_two_pass = c.two_pass;
    settings.host_enc_aq = c.aq;
    settings.host_enc_vbv = c.vbv;
    settings.host_enc_min_qp = c.min_qp;
    EXPECT_EQ(encoder_tuning_from_settings(settings), c.want);
  }
}

// 4294967 times 1000 is 4294967000, which still fits in 32 bits. One megabit more makes
// 4294968000, above 4294967295, and is held at that maximum; wrapped, it would come out as 704
// kbps.
TEST(MaxBitrateKbps, SaturatesInsteadOfWrapping) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 0}, {100, 100000}, {4294967, 4294967000u}, {4294968, 4294967295u}, {0xFFFFFFFF, 4294967295u}};
  for (auto [mbps, want] : cases) EXPECT_EQ(max_bitrate_kbps_from_mbps(mbps), want) << mbps;
}

// The setting is trimmed before it is judged, so one made of blanks, the no-break space included,
// counts as not set and the computer's name is used.
TEST(ResolveHostName, SettingThenComputerNameThenFallback) {
  EXPECT_EQ(resolve_host_name("  Salón PC \t", "OTHER"), "Salón PC");
  EXPECT_EQ(resolve_host_name(" \u00A0 ", "DESKTOP-1"), "DESKTOP-1");
  EXPECT_EQ(resolve_host_name("", " spaced "), " spaced ");  // the PC's name is taken unchanged
  EXPECT_EQ(resolve_host_name("", std::nullopt), "Larkspool");
}

TEST(BuildHostConfig, FixedValuesFactsAndSettings) {
  core::UserSettings settings;
  settings.host_audio_device = "  Altavoces (Realtek)  ";
  settings.host_display = "   ";
  settings.host_virtual_display_device = " VDD by MTT ";
  settings.host_audio_sink = false;
  settings.host_virtual_display = false;
  settings.host_match_client_resolution = false;
  settings.host_input_keyboard = false;
  settings.host_remote = false;
  settings.host_max_mbps = 100;
  settings.host_enc_preset = 9;
  // No host_name is set above, so the hostname expected below has to come from these facts.
  MachineFacts facts{"salon", asio::ip::make_address("192.168.1.20"), "a4:bb:6d:00:12:3f", false};

  auto config = build_host_config(settings, facts, "/data/Larkspool/host");

  EXPECT_EQ(config.hostname, "salon");
  EXPECT_EQ(config.local_ip, asio::ip::make_address("192.168.1.20"));
  EXPECT_EQ(config.mac, "a4:bb:6d:00:12:3f");
  // Ports and limits are fixed, never read from the settings.
  EXPECT_EQ(config.http_port, 7577);
  EXPECT_EQ(config.https_port, 7578);
  EXPECT_EQ(config.rtsp_port, 7579);
  EXPECT_EQ(config.video_port, 7581);
  EXPECT_EQ(config.control_port, 7582);
  EXPECT_EQ(config.audio_port, 7583);
  EXPECT_EQ(config.codec_modes, 0x101u);
  EXPECT_EQ(config.max_luma_pixels_hevc, 1869449984u);
  EXPECT_EQ(config.max_packet_size, 1392u);
  EXPECT_EQ(config.desktop_title, "Desktop");
  EXPECT_EQ(config.paired_path, "/data/Larkspool/host/paired.json");
  EXPECT_EQ(config.apps_path, "/data/Larkspool/host/apps.json");
  EXPECT_FALSE(config.ten_bit_encoder);
  EXPECT_EQ(config.ls_caps, 0x21u);

  EXPECT_EQ(config.audio_device, std::optional<std::string>("Altavoces (Realtek)"));
  EXPECT_EQ(config.capture_display, "");  // only spaces: empty, not absent
  EXPECT_EQ(config.virtual_display_device, "VDD by MTT");
  EXPECT_FALSE(config.audio_virtual_sink);
  EXPECT_FALSE(config.virtual_display);
  EXPECT_FALSE(config.match_client_resolution);
  // The order is mouse, keyboard, gamepad. Just the keyboard was switched off, so a mix-up between
  // the three would show.
  EXPECT_EQ(config.input, (stream_contract::InputAllow{true, false, true}));
  EXPECT_FALSE(config.remote_enabled);
  EXPECT_EQ(config.max_bitrate_kbps, 100000u);
  // The setting was 9; getting 7 shows that the config takes the clamped value and not the raw
  // one.
  EXPECT_EQ(config.encoder.preset, 7u);
}

// Absent and empty are different results: a blank audio device becomes nullopt, whereas the blank
// display in the test before stays an empty string. Default facts still give a usable address, the
// loopback one, and a MAC of zeros.
TEST(BuildHostConfig, AudioDeviceOfOnlySpacesIsAbsent) {
  core::UserSettings settings;
  settings.host_audio_device = " \t ";
  auto config = build_host_config(settings, MachineFacts{}, "h");
  EXPECT_EQ(config.audio_device, std::nullopt);
  EXPECT_EQ(config.local_ip, asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(config.mac, "00:00:00:00:00:00");
}

TEST(BuildHostConfig, TenBitEncoderAddsItsCapabilityBits) {
  MachineFacts facts;
  facts.ten_bit_encoder = true;
  auto config = build_host_config(core::UserSettings{}, facts, "h");
  EXPECT_TRUE(config.ten_bit_encoder);
  // This is the 0x21 of a host without the encoder plus 0x140, so the base bits stay set.
  EXPECT_EQ(config.ls_caps, 0x161u);
}

// Names listed with a value check the formatting as well, the others just presence and place. Bit
// sets are printed in decimal: 257 is 0x101 and 33 is 0x21.
TEST(HostConfigText, NamesEveryFieldInOrder) {
  auto config = build_host_config(core::UserSettings{}, MachineFacts{"pc", asio::ip::make_address("10.0.0.2")}, "h");
  auto text = host_config_text(config);
  const char* names[] = {"hostname: \"pc\"",
                         "local_ip: 10.0.0.2",
                         "mac:",
                         "http_port: 7577",
                         "https_port:",
                         "rtsp_port:",
                         "video_port:",
                         "control_port:",
                         "audio_port:",
                         "codec_modes: 257",
                         "ten_bit_encoder: false",
                         "hdr_capture: false",
                         "max_luma_pixels_hevc:",
                         "apps_path:",
                         "desktop_title:",
                         "audio_device: None",
                         "audio_virtual_sink:",
                         "capture_display:",
                         "virtual_display:",
                         "virtual_display_device:",
                         "match_client_resolution:",
                         "encoder: EncoderTuning { preset: 0, two_pass: 0, aq: 0, vbv_percent: 0, min_qp: 0 }",
                         "input: InputAllow { mouse: true, keyboard: true, gamepad: true }",
                         "max_bitrate_kbps:",
                         "max_packet_size: 1392",
                         "paired_path:",
                         "ls_caps: 33",
                         "remote_enabled: true"};
  // Each search starts where the previous name was found, so a field printed before its turn is
  // missed and the test fails. The assertion stops at the first miss because at would otherwise
  // become npos and make the later searches fail too.
  std::size_t at = 0;
  for (const char* name : names) {
    auto found = text.find(name, at);
    ASSERT_NE(found, std::string::npos) << name << " in " << text;
    at = found;
  }
}

}  // namespace
}  // namespace larkspool::stream_host
