// The parameters of one launch or resume, as the pairing service collects them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <asio/ip/address.hpp>

#include "stream-host/state/apps/app_store.h"

namespace larkspool::stream_host {

// Copies are deep: the application entry travels with the record.
struct LaunchRecord {
  std::string uniqueid;
  // The paired client that launched, by its key in the paired list (it tells apart clients that
  // share a uniqueid); empty when the certificate was not seen.
  std::string paired_key;
  std::array<std::uint8_t, 16> rikey{};  // the session's AES key
  std::optional<AppEntry> app;
  std::uint32_t appid = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 1;
  std::uint32_t rikeyid = 0;
  std::uint32_t surround_audio_info = 0x30002;
  std::uint32_t display_mode = 0;
  bool local_audio_play_mode = false;
  bool hdr_mode = false;
  bool sops = false;
  std::optional<asio::ip::address> client_address;
  std::uint64_t serial = 0;  // one per launch or resume, so two with equal parameters still differ

  bool operator==(const LaunchRecord&) const = default;
};

}  // namespace larkspool::stream_host
