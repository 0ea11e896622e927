// The ledger's refusals and asks; each operation takes one of its locks for a short change.
#include "stream-host/state/running/pairing_ledger.h"

#include <algorithm>

#include <fmt/format.h>

namespace larkspool::stream_host {

namespace {

using std::chrono::steady_clock;

std::string refused_client_key(std::string_view uniqueid, std::string_view peer) {
  return fmt::format("{} {}", uniqueid, peer.empty() ? std::string() : address_group(peer));
}

template <class Entries>
void keep_newest(Entries& entries, std::size_t kept) {
  if (entries.size() > kept) entries.erase(entries.begin(), entries.begin() + (entries.size() - kept));
}

}  // namespace

void remember_refusal(PairingRefusals& refusals, const std::string& fingerprint, std::string_view uniqueid,
                      std::string_view peer, PeerReach reach, steady_clock::time_point now) {
  if (!fingerprint.empty()) {
    std::erase(refusals.certificates, fingerprint);
    refusals.certificates.push_back(fingerprint);
    while (refusals.certificates.size() > refused_certificates_kept) refusals.certificates.pop_front();
  }
  auto client = refused_client_key(uniqueid, peer);
  std::erase_if(refusals.clients, [&](const auto& entry) {
    return entry.first == client || now - entry.second >= refused_client_window;
  });
  refusals.clients.emplace_back(client, now);
  keep_newest(refusals.clients, refused_clients_kept);
  // No address, nothing to hold back: the certificate and the uniqueid still are.
  if (peer.empty()) return;
  auto group = held_address_group(peer, reach);
  std::erase_if(refusals.addresses, [&](const auto& entry) { return entry.first == group || entry.second <= now; });
  refusals.addresses.emplace_back(group,
                                  now + (reach == PeerReach::Home ? steady_clock::duration(home_address_hold)
                                                                  : steady_clock::duration(outside_address_hold)));
  keep_newest(refusals.addresses, refused_clients_kept);
}

bool is_refused(PairingRefusals& refusals, std::string_view fingerprint, std::string_view uniqueid,
                std::string_view peer, PeerReach reach, steady_clock::time_point now) {
  if (std::ranges::find(refusals.certificates, fingerprint) != refusals.certificates.end()) return true;
  std::erase_if(refusals.clients, [&](const auto& entry) { return now - entry.second >= refused_client_window; });
  auto client = refused_client_key(uniqueid, peer);
  if (std::ranges::any_of(refusals.clients, [&](const auto& entry) { return entry.first == client; })) return true;
  if (peer.empty()) return false;
  std::erase_if(refusals.addresses, [&](const auto& entry) { return entry.second <= now; });
  auto group = held_address_group(peer, reach);
  return std::ranges::any_of(refusals.addresses, [&](const auto& entry) { return entry.first == group; });
}

void add_forget_ask(PairingLedger& ledger, ForgetAsk ask) {
  ledger.forget_asks.with([&](std::vector<ForgetAsk>& asks) {
    std::erase_if(asks, [&](const ForgetAsk& held) { return held.id == ask.id; });
    asks.push_back(std::move(ask));
  });
}

bool drop_forget_ask(PairingLedger& ledger, std::string_view id) {
  return ledger.forget_asks
      .with([&](std::vector<ForgetAsk>& asks) {
        return std::erase_if(asks, [&](const ForgetAsk& held) { return held.id == id; }) > 0;
      })
      .value_or(false);
}

std::vector<ForgetAsk> forget_asks(PairingLedger& ledger) {
  return ledger.forget_asks.get().value_or(std::vector<ForgetAsk>{});
}

}  // namespace larkspool::stream_host
