// The client's stream parameters as the media threads get them, with the kinds of input the host
// injects and the encoder's tuning.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "stream-contract/encoder_tuning.h"
#include "stream-contract/video_codec.h"

namespace larkspool::stream_contract {

// Which kinds of client input the host injects.
struct InputAllow {
  bool mouse = true;
  bool keyboard = true;
  bool gamepad = true;

  bool operator==(const InputAllow&) const = default;
};

// The video's diagnosis switches, as the program's start read them; none is on by default.
struct VideoDiagnosis {
  std::filesystem::path dump_folder;       // empty: no dumps of any kind
  std::uint64_t dump_session_seconds = 0;  // 0: no session recording
  bool intra_refresh_off = false;          // no intra refresh even for a one-reference client
  float dither_amplitude = 1.0f;           // of the colour conversion's ordered dither, in output levels

  bool operator==(const VideoDiagnosis&) const = default;
};

// Bit of the client's feature flags that asks for encrypted audio payloads.
constexpr std::uint32_t client_feature_encrypted_audio = 0x20;

// The client's stream parameters for one stream.
struct StreamParameters {
  std::string display;            // the media start sets the display to capture
  std::string client_extensions;  // the client's "x-ls-" attribute lines joined by " · "
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 1;
  std::uint32_t packet_size = 64;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t min_fec_packets = 2;
  std::uint32_t slices_per_frame = 1;
  std::uint32_t max_ref_frames = 0;
  EncoderTuning encoder;
  std::uint32_t frame_times = 0;
  std::uint32_t encryption_enabled = 0;  // bit 0: encrypted control channel
  std::uint32_t client_features = 0;     // the client's feature flags, 0 when it sends none
  std::uint32_t audio_channels = 2;
  std::uint32_t audio_packet_ms = 5;
  std::uint32_t csc_mode = 0;
  bool hdr_requested = false;
  bool hdr_capable = false;
  VideoDiagnosis diagnosis;  // the host's own, set by the media start
  bool telemetry = false;
  bool audio_high_quality = false;
  VideoCodec codec = VideoCodec::H264;

  bool operator==(const StreamParameters&) const = default;
};

}  // namespace larkspool::stream_contract
