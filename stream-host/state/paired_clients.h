// The clients that completed pairing, kept in paired.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/log/log_sink.h"
#include "core/result.h"

namespace larkspool::stream_host {

struct PairedClient {
  std::string device_name;
  std::string cert_der_hex;  // upper-case hex of the client certificate's DER
  bool trusted = false;      // may let other devices in
  std::uint64_t paired_unix = 0;
  std::uint64_t last_seen_unix = 0;
  std::string device_key;  // empty when the client sent none

  bool operator==(const PairedClient&) const = default;
};

// Keyed by uniqueid, in UTF-8 byte order. Clients that share a uniqueid (every install of some
// clients sends the same one) but hold different certificates are different clients: the first
// keeps the uniqueid as its key, each other one is kept under "<uniqueid>#<fingerprint of its
// certificate>", so the file keeps its form and an older file reads as before.
struct PairedClients {
  std::map<std::string, PairedClient> by_unique_id;

  bool operator==(const PairedClients&) const = default;
};

// 16 upper-case hex digits: the first 8 bytes of the SHA-256 of the DER.
std::string cert_fingerprint16(std::span<const std::uint8_t> cert_der);

// The uniqueid a client paired under: its key, less the "#<fingerprint>" of its own certificate.
std::string_view paired_uniqueid(std::string_view key, const PairedClient& client);

// The key of the client paired under this uniqueid with exactly this certificate; none when there is none.
std::optional<std::string> find_paired_key(const PairedClients& clients, std::string_view uniqueid,
                                           std::span<const std::uint8_t> cert_der);

// The key of the first client (in key order) holding this certificate; none when none does.
std::optional<std::string> paired_key_of_certificate(const PairedClients& clients,
                                                     std::span<const std::uint8_t> cert_der);

// Fails, saying why, when the bytes break the reader rules of paired.json.
core::Result<PairedClients> parse_paired_json(std::string_view bytes);

// The file's bytes: two-space indent, clients in uniqueid order, no line break at the end.
std::string paired_json_text(const PairedClients& clients);

// Never fails: a missing, unreadable or invalid file gives an empty list; the last two with one
// line to `log` naming the file. An invalid one is set aside first (paired.json.damaged-<unix time>); an
// unreadable one stays as it is, and write_paired_json will not write over it.
PairedClients load_paired_clients(const std::filesystem::path& path, const core::Log& log);

// Writes the whole list through paired.json.tmp and a rename (missing folders created), so a
// crash or a full disk leaves the previous file whole; never over a paired.json that is there but
// cannot be read. A failure is logged to `log` and returned; the list in memory is not touched.
core::Result<void> write_paired_json(const PairedClients& clients, const std::filesystem::path& path,
                                     const core::Log& log);

// A completed pairing: keeps the first pairing time and the trust of the same client (the same
// uniqueid and certificate); any other client starts untrusted, paired now. Other entries stay as
// they are, those holding the same device key too (replaced_by names the one it would replace).
void record_pairing(PairedClients& clients, std::string_view uniqueid, std::string_view device_name,
                    std::span<const std::uint8_t> cert_der, std::string_view device_key);
// The same at a given time (unix seconds).
void record_pairing_at(PairedClients& clients, std::string_view uniqueid, std::string_view device_name,
                       std::span<const std::uint8_t> cert_der, std::string_view device_key, std::uint64_t now);

// (key, device name) of the entry that the one under `key` says it is: the first paired (then the
// first in key order) of those holding its device key, when that is another entry; none otherwise.
std::optional<std::pair<std::string, std::string>> replaced_by(const PairedClients& clients, std::string_view key);

// (uniqueid, device name) of the first entry with this device key; none for an empty key.
std::optional<std::pair<std::string, std::string>> find_paired_by_device_key(const PairedClients& clients,
                                                                             std::string_view device_key);

// True when a trusted entry holds exactly the upper-case hex of this certificate.
bool is_trusted_certificate(const PairedClients& clients, std::span<const std::uint8_t> cert_der);

}  // namespace larkspool::stream_host
