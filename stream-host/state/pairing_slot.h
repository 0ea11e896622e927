// The PIN pairing attempts that wait together, kept between the separate /pair requests.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/async/channel.h"
#include "stream-host/state/private_address.h"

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

// One client's attempt, from its getservercert to its last step. Attempts are told apart by their
// number: clients may share a uniqueid, and a stranger may send anyone's.
struct PairingAttempt {
  // getservercert waits for the PIN (or the confirmation code) and builds the session. Dropped
  // with the attempt, `displaced` tells the waiting request that it lost its place.
  struct Waiting {
    std::optional<core::OneshotSender<std::uint8_t>> displaced;
  };
  struct Ready {
    std::optional<core::OneshotReceiver<std::uint8_t>> decision;  // the confirmation-code admission
    std::string device_key;
    PairingSession session;
    bool awaiting_admission = false;  // its first step waits for the person's answer
  };

  std::uint64_t number = 0;
  std::string uniqueid;
  std::string device_name;
  std::string peer;                                 // the address of its getservercert: its steps come from there alone
  std::string cert_fingerprint;                     // of the client's certificate, for a refusal to remember
  bool typed_pin = false;                           // the person types its PIN (else both sides compute the code)
  std::chrono::steady_clock::time_point started;    // set again when it becomes ready
  std::chrono::steady_clock::time_point last_step;  // its latest answered step, or when it became ready
  std::variant<Waiting, Ready> stage;
  PeerReach reach = PeerReach::Outside;  // of `peer`: how much its address tells, for a refusal
  // What it holds while it waits, as the queue counts it (pairing_attempt_bytes).
  std::size_t bytes = 0;
};

// What an attempt costs the queue: its record, its parked request and its row on the page (a
// fixed share), and what the client sent that it keeps (certificate, uniqueid, name).
constexpr std::size_t pairing_attempt_overhead = 4096;
constexpr std::size_t pairing_attempt_bytes(std::size_t cert_size, std::size_t uniqueid_size, std::size_t name_size) {
  return pairing_attempt_overhead + cert_size + uniqueid_size + name_size;
}

// At most one per address (an IPv6 one per /64); as many in all as the queue's budget holds.
struct PairingAttempts {
  std::vector<PairingAttempt> attempts;
};

}  // namespace larkspool::stream_host
