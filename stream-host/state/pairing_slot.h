// The host's single PIN pairing attempt, kept between the separate /pair requests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/async/channel.h"

namespace larkspool::stream_host {

// One pairing attempt after getservercert.
struct PairingSession {
  std::string uniqueid;
  std::string device_name;
  std::vector<std::uint8_t> client_cert_der;
  std::vector<std::uint8_t> client_cert_signature;
  std::vector<std::uint8_t> client_public_key;  // SubjectPublicKeyInfo DER
  std::vector<std::uint8_t> client_hash;        // empty until step 2, then 32 bytes
  std::array<std::uint8_t, 16> aes_key{};
  std::array<std::uint8_t, 16> server_secret{};
  std::array<std::uint8_t, 16> server_challenge{};
  std::uint8_t phase = 0;  // 0 after getservercert, then 1, 2, 3 after each step
  // The latest x-ls-native size of the attempt; it reaches the virtual display only once paired.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> native_size;
};

struct PairingSlot {
  struct Empty {};
  // getservercert waits for the PIN and builds the session.
  struct Reserved {
    std::string uniqueid;
    std::chrono::steady_clock::time_point started;
    std::uint64_t attempt = 0;     // tells apart attempts of one uniqueid (devices share them)
    std::string cert_fingerprint;  // of the client's certificate, for a refusal to remember
    // Dropped with the reservation: the waiting request learns that it lost its place.
    std::optional<core::OneshotSender<std::uint8_t>> displaced;
    std::string peer;  // the client's address, for a refusal to cool down; empty when none
  };
  struct Ready {
    std::optional<core::OneshotReceiver<std::uint8_t>> decision;  // the confirmation-code admission
    std::string device_key;
    std::chrono::steady_clock::time_point started;
    PairingSession session;
    std::uint64_t attempt = 0;
    bool awaiting_admission = false;  // its first step waits for the person's answer
    std::string peer;                 // the address of its getservercert: its steps come from there alone
  };

  std::variant<Empty, Reserved, Ready> state;
};

}  // namespace larkspool::stream_host
