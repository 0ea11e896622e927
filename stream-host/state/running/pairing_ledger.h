// What the person at the PC said about pairings, and the asks still waiting for an answer, kept
// for the program's life: whoever starts the host hands the same ledger to every start, so a
// setting that starts the host again forgets no refusal.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/locked.h"
#include "stream-host/state/private_address.h"

namespace larkspool::stream_host {

// A certificate refused is refused for the program's life. Its uniqueid on its address group is
// refused for `refused_client_window`. Its address is held back, with no PIN asked and no place
// given, for `home_address_hold` from home and `outside_address_hold` from outside, counted from
// its latest refusal: a stranger who brings a new certificate and uniqueid after each refusal asks
// in vain from there, while someone else who shares an outside address waits a minute at most.
struct PairingRefusals {
  std::deque<std::string> certificates;  // fingerprints, newest last
  // "uniqueid address-group", refused at; newest last.
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> clients;
  // Address group, held back until.
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> addresses;
};

// Past these the oldest entry goes: what a stranger makes refused costs at most a few MiB.
constexpr std::size_t refused_certificates_kept = 16384;
constexpr std::size_t refused_clients_kept = 4096;
constexpr auto refused_client_window = std::chrono::minutes(10);
constexpr auto home_address_hold = std::chrono::minutes(30);
constexpr auto outside_address_hold = std::chrono::minutes(1);

// One refusal, at `now`, of the attempt with this certificate and uniqueid from `peer`.
void remember_refusal(PairingRefusals& refusals, const std::string& fingerprint, std::string_view uniqueid,
                      std::string_view peer, PeerReach reach, std::chrono::steady_clock::time_point now);
// The certificate was refused, or this uniqueid on this address group within the window, or the
// address is held back at `now`.
bool is_refused(PairingRefusals& refusals, std::string_view fingerprint, std::string_view uniqueid,
                std::string_view peer, PeerReach reach, std::chrono::steady_clock::time_point now);

// A client without its certificate asked to be forgotten (a plain /unpair naming a paired
// uniqueid): nothing is removed until the person answers on the page.
struct ForgetAsk {
  std::string id;    // the paired entry's key
  std::string name;  // its device name
  std::string from;  // the address that asked
  std::uint64_t since = 0;

  bool operator==(const ForgetAsk&) const = default;
};

// One ask per paired entry, the latest; there are never more than paired entries.
struct PairingLedger {
  core::Locked<PairingRefusals> refusals;
  core::Locked<std::vector<ForgetAsk>> forget_asks;
};

// Keeps the ask, in place of an earlier one for the same entry.
void add_forget_ask(PairingLedger& ledger, ForgetAsk ask);
// Takes the ask of that entry away; false when there was none.
bool drop_forget_ask(PairingLedger& ledger, std::string_view id);
// The asks, oldest first.
std::vector<ForgetAsk> forget_asks(PairingLedger& ledger);

}  // namespace larkspool::stream_host
