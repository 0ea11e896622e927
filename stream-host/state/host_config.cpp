// Building the host configuration from the settings and the machine facts.
#include "stream-host/state/host_config.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/files/paths.h"
#include "core/text/json_writer.h"
#include "core/text/utf8.h"

namespace larkspool::stream_host {

namespace fs = std::filesystem;

namespace {

// Turns the user's settings and the facts found about the machine into one HostConfig, and prints
// such a configuration as text. build_host_config does the assembly: it trims the text settings,
// sends the numeric ones through the limiting functions and leaves fields it does not set at their
// defaults. It copies facts.hostname as it stands and does not call resolve_host_name, so the name
// has to be settled before the facts are handed in. Nothing here keeps state.
std::string trimmed(std::string_view text) { return std::string(core::trim_unicode_space(text)); }

std::string debug_string(std::string_view text) { return core::json_escape_into(text); }

const char* yes_no(bool value) { return value ? "true" : "false"; }

}  // namespace

fs::path host_state_dir(const core::DataPlaces& places) { return core::data_folder_or_place(places) / "host"; }

std::string resolve_host_name(std::string_view host_name_setting, const std::optional<std::string>& computer_name) {
  // A setting made only of spaces trims to nothing and counts as not given, so the computer's name
  // is tried next.
  auto name = trimmed(host_name_setting);
  if (!name.empty()) return name;
  if (computer_name) return *computer_name;
  return std::string(fallback_host_name);
}

stream_contract::EncoderTuning encoder_tuning_from_settings(const core::UserSettings& settings) {
  stream_contract::EncoderTuning tuning;
  tuning.preset = std::min<std::uint32_t>(settings.host_enc_preset, 7);
  // The limit comes before the cast: 256 becomes 3 here, while casting first would wrap it to 0.
  tuning.two_pass = static_cast<std::uint8_t>(std::min<std::uint32_t>(settings.host_enc_two_pass, 3));
  tuning.aq = static_cast<std::uint8_t>(std::min<std::uint32_t>(settings.host_enc_aq, 2));
  // Zero is kept apart because the clamp would raise it to 100. So 0 stays 0, 50 becomes 100 and
  // 900 becomes 400.
  tuning.vbv_percent = settings.host_enc_vbv == 0 ? 0 : std::clamp<std::uint32_t>(settings.host_enc_vbv, 100, 400);
  tuning.min_qp = static_cast<std::uint8_t>(std::min<std::uint32_t>(settings.host_enc_min_qp, 51));
  return tuning;
}

std::uint32_t max_bitrate_kbps_from_mbps(std::uint32_t mbps) {
  // Widened before multiplying: 5,000,000 Mbps makes 5,000,000,000, which the next line caps at
  // 4,294,967,295, where 32-bit arithmetic would wrap to 705,032,704. Zero stays zero, which the
  // configuration reads as no cap.
  std::uint64_t kbps = static_cast<std::uint64_t>(mbps) * 1000;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(kbps, 0xFFFFFFFFull));
}

// Also used by apply_live_host_settings, so a switch means the same at start and in a running
// session. The values are matched by position, so their order must follow InputAllow's.
stream_contract::InputAllow input_allow(const core::UserSettings& settings) {
  return stream_contract::InputAllow{settings.host_input_mouse, settings.host_input_keyboard,
                                     settings.host_input_gamepad};
}

HostConfig build_host_config(const core::UserSettings& settings, const MachineFacts& facts,
                             const fs::path& host_folder) {
  HostConfig config;
  config.hostname = facts.hostname;
  config.local_ip = facts.local_ip;
  config.paired_path = host_folder / "paired.json";
  // Works on a copy, so paired_path keeps its own name and both files lie side by side in the host
  // folder.
  config.apps_path = fs::path(config.paired_path).replace_filename("apps.json");
  config.mac = facts.mac;
  config.ls_caps = ls_caps_base;
  config.codec_modes = facts.codec_modes;
  if (facts.ten_bit_encoder) {
    config.ten_bit_encoder = true;
    // Adds to the base set on an earlier line, so that assignment must come first: 0x21 with 0x140
    // gives 0x161.
    config.ls_caps |= ls_caps_ten_bit;
  }
  config.hdr_capture = facts.hdr_capture;
  auto audio_device = trimmed(settings.host_audio_device);
  // A blank setting leaves the optional empty, so no device chosen differs from a device with an
  // empty name. The two display settings below stay plain strings and are empty instead.
  if (!audio_device.empty()) config.audio_device = std::move(audio_device);
  config.audio_virtual_sink = settings.host_audio_sink;
  config.capture_display = trimmed(settings.host_display);
  config.max_bitrate_kbps = max_bitrate_kbps_from_mbps(settings.host_max_mbps);
  config.input = input_allow(settings);
  config.remote_enabled = settings.host_remote;
  config.virtual_display = settings.host_virtual_display;
  config.virtual_display_device = trimmed(settings.host_virtual_display_device);
  config.match_client_resolution = settings.host_match_client_resolution;
  config.encoder = encoder_tuning_from_settings(settings);
  return config;
}

std::string host_config_text(const HostConfig& c) {
  auto audio_device = c.audio_device ? fmt::format("Some({})", debug_string(*c.audio_device)) : std::string("None");
  // Arguments match the placeholders by position alone, so a new field needs its name and its
  // value at the same place in both lists. Doubled braces print as single ones.
  return fmt::format(
      "HostConfig {{ hostname: {}, local_ip: {}, mac: {}, http_port: {}, https_port: {}, rtsp_port: {}, "
      "video_port: {}, control_port: {}, audio_port: {}, codec_modes: {}, ten_bit_encoder: {}, "
      "hdr_capture: {}, max_luma_pixels_hevc: {}, apps_path: {}, desktop_title: {}, audio_device: {}, audio_virtual_sink: {}, "
      "capture_display: {}, virtual_display: {}, virtual_display_device: {}, match_client_resolution: {}, "
      "encoder: EncoderTuning {{ preset: {}, two_pass: {}, aq: {}, vbv_percent: {}, min_qp: {} }}, "
      "input: InputAllow {{ mouse: {}, keyboard: {}, gamepad: {} }}, max_bitrate_kbps: {}, max_packet_size: {}, "
      "paired_path: {}, ls_caps: {}, remote_enabled: {} }}",
      debug_string(c.hostname), c.local_ip.to_string(), debug_string(c.mac), c.http_port, c.https_port, c.rtsp_port,
      c.video_port, c.control_port, c.audio_port, c.codec_modes, yes_no(c.ten_bit_encoder), yes_no(c.hdr_capture),
      c.max_luma_pixels_hevc, debug_string(c.apps_path.string()), debug_string(c.desktop_title), audio_device,
      yes_no(c.audio_virtual_sink), debug_string(c.capture_display), yes_no(c.virtual_display),
      debug_string(c.virtual_display_device), yes_no(c.match_client_resolution), c.encoder.preset, c.encoder.two_pass,
      c.encoder.aq, c.encoder.vbv_percent, c.encoder.min_qp, yes_no(c.input.mouse), yes_no(c.input.keyboard),
      yes_no(c.input.gamepad), c.max_bitrate_kbps, c.max_packet_size, debug_string(c.paired_path.string()), c.ls_caps,
      yes_no(c.remote_enabled));
}

}  // namespace larkspool::stream_host
