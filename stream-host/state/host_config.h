// The configuration of one run of the streaming host, built once at start and never changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

#include "core/files/paths.h"
#include "core/settings/settings.h"
#include "stream-contract/encoder_tuning.h"
#include "stream-contract/stream_parameters.h"

namespace larkspool::stream_host {

constexpr std::string_view no_mac_address = "00:00:00:00:00:00";
constexpr std::string_view fallback_host_name = "Larkspool";
constexpr std::uint32_t ls_caps_base = 0x21;
constexpr std::uint32_t ls_caps_ten_bit = 0x140;

struct HostConfig {
  std::string hostname;
  asio::ip::address local_ip = asio::ip::address_v4::loopback();
  std::string mac{no_mac_address};
  std::uint16_t http_port = 7577;
  std::uint16_t https_port = 7578;
  std::uint16_t rtsp_port = 7579;
  std::uint16_t video_port = 7581;
  std::uint16_t control_port = 7582;
  std::uint16_t audio_port = 7583;
  std::uint32_t codec_modes = 0x101;  // H.264 and HEVC Main
  bool ten_bit_encoder = false;
  bool hdr_capture = false;  // the capture can deliver the desktop in HDR
  std::uint64_t max_luma_pixels_hevc = 1869449984;
  std::filesystem::path apps_path;
  std::string desktop_title = "Desktop";
  std::optional<std::string> audio_device;
  bool audio_virtual_sink = true;
  std::string capture_display;
  bool virtual_display = true;
  std::string virtual_display_device;
  bool match_client_resolution = true;
  stream_contract::EncoderTuning encoder;
  stream_contract::InputAllow input;
  std::uint32_t max_bitrate_kbps = 0;  // 0: no cap
  std::uint32_t max_packet_size = 1392;
  std::filesystem::path paired_path;
  std::uint32_t ls_caps = ls_caps_base;
  bool remote_enabled = true;
  stream_contract::VideoDiagnosis video_diagnosis;  // from the start's options, never from the settings
  std::string search_path;  // where a bare program name is looked for (PATH), from the start's options

  bool operator==(const HostConfig&) const = default;
};

// What the host start finds out about the machine before it builds the configuration.
struct MachineFacts {
  std::string hostname;
  asio::ip::address local_ip = asio::ip::address_v4::loopback();
  std::string mac{no_mac_address};
  bool ten_bit_encoder = false;
  bool hdr_capture = false;           // the capture can deliver the desktop in HDR
  std::uint32_t codec_modes = 0x101;  // what the machine's encoder makes (encoder_codec_modes)
};

// The data folder's "host" folder, where it would be when there is no data folder (never below the
// working folder), for the places given: the host's start, the sessions' displays and the roads back
// are each handed them, or this folder. Creates nothing beyond what data_folder() creates; never fails.
std::filesystem::path host_state_dir(const core::DataPlaces& places);

// The host_name setting trimmed; else the PC's name (platform::computer_name) as it is; else "Larkspool".
std::string resolve_host_name(std::string_view host_name_setting, const std::optional<std::string>& computer_name);

// The five encoder settings clamped to their ranges.
stream_contract::EncoderTuning encoder_tuning_from_settings(const core::UserSettings& settings);

// Megabits to kilobits in 32 bits, saturating instead of wrapping.
std::uint32_t max_bitrate_kbps_from_mbps(std::uint32_t mbps);

// The kinds of client input the settings' three switches let a session inject.
stream_contract::InputAllow input_allow(const core::UserSettings& settings);

// The complete configuration: fixed values, the machine facts, and the settings copied in.
HostConfig build_host_config(const core::UserSettings& settings, const MachineFacts& facts,
                             const std::filesystem::path& host_folder);

// Diagnostic text: every field named, in declared order.
std::string host_config_text(const HostConfig& config);

}  // namespace larkspool::stream_host
