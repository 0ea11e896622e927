// paired.json: strict reading, the exact writer, and the merge rule of a completed pairing.
#include "stream-host/state/paired_clients.h"

#include <array>
#include <limits>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/clocks/unix_clock.h"
#include "core/files/durable_file.h"
#include "core/files/private_files.h"
#include "core/files/store_file.h"
#include "core/log/log_sink.h"
#include "core/text/hex.h"
#include "core/text/json_reader.h"
#include "core/text/json_writer.h"
#include "core/text/readable_name.h"

namespace larkspool::stream_host {

namespace fs = std::filesystem;
using core::JsonValue;

namespace {

// The order is a contract with read_client, which addresses the members by position: 0 is
// `device_name`, 5 is `device_key`. A new name belongs at the end, or every index there and the
// pair of required ones has to move with it.
constexpr std::array<std::string_view, 6> client_names{"device_name", "cert_der_hex",   "trusted",
                                                       "paired_unix", "last_seen_unix", "device_key"};
constexpr std::array<std::string_view, 1> root_names{"by_unique_id"};

std::unexpected<core::Error> invalid(std::string what) { return core::fail(core::Errc::invalid, std::move(what)); }

// Reads one entry in two steps: json_fields lines the members up with client_names, leaving a null
// pointer where one is absent, then each is converted to its type. The first failure ends the
// reading, and its text names the uniqueid so that the log line points at the entry.
core::Result<PairedClient> read_client(std::string_view uniqueid, const JsonValue& value) {
  auto fields = core::json_fields(value, client_names);
  if (!fields) return invalid(fmt::format("cliente {}: {}", uniqueid, fields.error().detail));
  const auto& f = *fields;
  // A member of the wrong type spoils the whole file: the reason names the first one.
  auto wrong = [&](std::size_t i) {
    return invalid(fmt::format("cliente {}: `{}` no es del tipo debido", uniqueid, client_names[i]));
  };
  // Only the name and the certificate are required. An entry without the other four still loads
  // with the defaults of PairedClient: not trusted, both times 0, no device key.
  for (std::size_t i : {0u, 1u})
    if (f[i] == nullptr) return invalid(fmt::format("cliente {}: falta `{}`", uniqueid, client_names[i]));
  PairedClient client;
  auto name = core::json_string(*f[0]);
  if (!name) return wrong(0);
  auto hex = core::json_string(*f[1]);
  if (!hex) return wrong(1);
  // A name stored before names were cleaned where they enter is cleaned as it is read: the file
  // still loads, and the next save keeps the clean name.
  client.device_name = core::readable_name(*name, std::numeric_limits<std::size_t>::max());
  // Kept as written, with no check of its digits here. The lookups compare it as text with the
  // output of hex_upper, so an entry in lower-case hex would load but match no certificate.
  client.cert_der_hex = std::move(*hex);
  if (f[2] != nullptr) {
    auto trusted = core::json_bool(*f[2]);
    if (!trusted) return wrong(2);
    client.trusted = *trusted;
  }
  // An absent time stays 0, which record_pairing_at reads as "not known" and replaces with the
  // current time when the client pairs again.
  if (f[3] != nullptr) {
    auto paired = core::json_u64(*f[3]);
    if (!paired) return wrong(3);
    client.paired_unix = *paired;
  }
  if (f[4] != nullptr) {
    auto seen = core::json_u64(*f[4]);
    if (!seen) return wrong(4);
    client.last_seen_unix = *seen;
  }
  if (f[5] != nullptr) {
    auto key = core::json_string(*f[5]);
    if (!key) return wrong(5);
    client.device_key = std::move(*key);
  }
  return client;
}

void append_member(std::string& out, std::string_view indent, std::string_view name) {
  out += indent;
  core::append_json_string(out, name, /*short_forms=*/true);
  out += ": ";
}

}  // namespace

// All or nothing: the list is returned only when every entry reads well, so a caller never gets
// part of the clients and then saves that part over the rest.
core::Result<PairedClients> parse_paired_json(std::string_view bytes) {
  auto root = core::read_json(bytes);
  if (!root) return std::unexpected(std::move(root.error()));
  auto fields = core::json_fields(*root, root_names);
  if (!fields) return std::unexpected(std::move(fields.error()));
  if ((*fields)[0] == nullptr) return invalid("falta `by_unique_id`");
  const JsonValue& map = *(*fields)[0];
  // Checked before `members` is walked, so that a value of another kind is reported as an error
  // and not taken for a list without clients.
  if (map.kind != JsonValue::Kind::Object) return invalid("`by_unique_id` no es un objeto");
  PairedClients clients;
  for (const auto& [uniqueid, value] : map.members) {
    auto client = read_client(uniqueid, value);
    if (!client) return std::unexpected(std::move(client.error()));
    clients.by_unique_id.insert_or_assign(uniqueid, std::move(*client));  // a repeated uniqueid: the later wins
  }
  return clients;
}

// Built by hand so that the layout is fixed. Every member is written, defaults included, and the
// map gives the order of the clients, so equal lists give equal bytes.
std::string paired_json_text(const PairedClients& clients) {
  std::string out = "{\n";
  append_member(out, "  ", "by_unique_id");
  // An empty list closes on the same line: `{`, then `  "by_unique_id": {}`, then `}`. The loop's
  // layout would leave a line break between the inner braces.
  if (clients.by_unique_id.empty()) {
    out += "{}\n}";
    return out;
  }
  out += "{\n";
  std::size_t left = clients.by_unique_id.size();
  for (const auto& [uniqueid, c] : clients.by_unique_id) {
    out += "    ";
    core::append_json_string(out, uniqueid, /*short_forms=*/true);
    out += ": {\n";
    append_member(out, "      ", "device_name");
    core::append_json_string(out, c.device_name, /*short_forms=*/true);
    out += ",\n";
    append_member(out, "      ", "cert_der_hex");
    core::append_json_string(out, c.cert_der_hex, /*short_forms=*/true);
    out += ",\n";
    append_member(out, "      ", "trusted");
    out += c.trusted ? "true" : "false";
    out += ",\n";
    append_member(out, "      ", "paired_unix");
    out += fmt::format("{},\n", c.paired_unix);
    append_member(out, "      ", "last_seen_unix");
    out += fmt::format("{},\n", c.last_seen_unix);
    append_member(out, "      ", "device_key");
    core::append_json_string(out, c.device_key, /*short_forms=*/true);
    // `device_key` is the last member and so has no comma after it; a member added below it must
    // bring one.
    out += "\n    }";
    // `left` counts the clients still to come. With two clients it drops to 1 after the first,
    // which gets a comma, and to 0 after the second, which gets none, as JSON allows no trailing
    // comma.
    out += --left > 0 ? ",\n" : "\n";
  }
  out += "  }\n}";
  return out;
}

PairedClients load_paired_clients(const fs::path& path, const core::Log& log) {
  constexpr std::string_view who = "host de streaming";
  auto file = core::read_store_file(path);
  switch (file.state) {
    case core::StoreFile::State::Missing: return {};  // no client has paired yet
    case core::StoreFile::State::Unreadable:
      // Nothing is remembered about this for later: write_paired_json tests the file again at each
      // save, so saving resumes once the file can be read.
      core::log_unreadable_store(who, path, file.reason,
                                 "se empieza sin clientes emparejados y no se escribe encima mientras siga así", log);
      return {};
    case core::StoreFile::State::Damaged: break;
    case core::StoreFile::State::Present: {
      auto clients = parse_paired_json(file.bytes);
      if (clients) return std::move(*clients);
      // The parser's reason takes the place of the file's, so text that breaks the rules and a
      // file found damaged on reading leave by the same path below.
      file.reason = std::move(clients.error().detail);
      break;
    }
  }
  core::set_aside_and_log(who, path, file.reason, "se empieza sin clientes emparejados", log);
  return {};
}

core::Result<void> write_paired_json(const PairedClients& clients, const fs::path& path, const core::Log& log) {
  // Each step returns its failure from this lambda, so that one place below logs it, once,
  // whichever step it was.
  auto result = [&]() -> core::Result<void> {
    // Clients would vanish from a file that was only unreadable for a while.
    if (auto reason = core::unreadable_reason(path))
      return core::fail(core::Errc::io, fmt::format("{} está pero no se puede leer ({}); no se escribe encima",
                                                    path.string(), reason->text));
    // A bare file name has an empty parent path, and then there is no folder to make.
    if (path.has_parent_path()) {
      if (auto made = core::make_private_folder(path.parent_path()); !made) return made;
    }
    // `paired.json` loses `.json` and gains `.json.tmp`, giving `paired.json.tmp` in the same
    // folder, which keeps the rename within one file system.
    auto tmp = fs::path(path).replace_extension("json.tmp");
    if (auto replaced = core::replace_file(path, tmp, paired_json_text(clients), core::private_file_mode); !replaced)
      return std::unexpected(core::describe_file_failure(replaced.error()));
    return {};
  }();
  if (!result)
    log.line(
        fmt::format("host de streaming: no se pudo guardar paired.json ({}); los emparejados siguen en "
                    "memoria y se guardarán en el próximo cambio",
                    result.error().detail));
  return result;
}

std::string cert_fingerprint16(std::span<const std::uint8_t> cert_der) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(cert_der.data(), cert_der.size(), digest.data(), &length, EVP_sha256(), nullptr);
  // SHA-256 fills 32 bytes of the buffer. The first 8 give 16 hex digits, the length that
  // paired_uniqueid counts back from the end of a key.
  return core::hex_upper(std::span(digest).first(8));
}

namespace {

constexpr char key_separator = '#';

// The fingerprint of a stored certificate; empty when the text is no hex.
std::string stored_fingerprint(const PairedClient& client) {
  auto der = core::hex_decode(client.cert_der_hex);
  return der ? cert_fingerprint16(*der) : std::string();
}

}  // namespace

// The result is a view into `key`, not a copy, so it must not outlive the string the caller
// passed.
std::string_view paired_uniqueid(std::string_view key, const PairedClient& client) {
  // The suffix counts only when it names the entry's own certificate, so a uniqueid that merely
  // contains the separator is read whole.
  constexpr std::size_t suffix = 1 + 16;
  // For `abc#0123456789ABCDEF` the size is 20 and the separator is looked for at 20 - 17 = 3,
  // leaving `abc`. The size test comes first because the subtraction would wrap on a short key; a
  // key of exactly 17 characters is read whole, as nothing would be left before the separator.
  if (key.size() <= suffix || key[key.size() - suffix] != key_separator) return key;
  // When the stored certificate is no hex its fingerprint is empty, which never equals 16
  // characters, so the key is read whole.
  if (key.substr(key.size() - 16) != stored_fingerprint(client)) return key;
  return key.substr(0, key.size() - suffix);
}

std::optional<std::string> find_paired_key(const PairedClients& clients, std::string_view uniqueid,
                                           std::span<const std::uint8_t> cert_der) {
  auto hex = core::hex_upper(cert_der);
  for (auto key :
       {std::string(uniqueid), fmt::format("{}{}{}", uniqueid, key_separator, cert_fingerprint16(cert_der))}) {
    auto found = clients.by_unique_id.find(key);
    // Finding the key is not enough: the bare uniqueid may belong to another client that sends the
    // same one. The whole certificate decides, and the suffixed key is tried next.
    if (found != clients.by_unique_id.end() && found->second.cert_der_hex == hex) return key;
  }
  return std::nullopt;
}

std::optional<std::string> paired_key_of_certificate(const PairedClients& clients,
                                                     std::span<const std::uint8_t> cert_der) {
  auto hex = core::hex_upper(cert_der);
  for (const auto& [key, client] : clients.by_unique_id) {
    if (client.cert_der_hex == hex) return key;
  }
  return std::nullopt;
}

void record_pairing(PairedClients& clients, std::string_view uniqueid, std::string_view device_name,
                    std::span<const std::uint8_t> cert_der, std::string_view device_key) {
  record_pairing_at(clients, uniqueid, device_name, cert_der, device_key, core::unix_now());
}

// Say A pairs as `X`: it is stored under `X`. B, with another certificate, also sends `X` and goes
// under `X#` and its fingerprint. When A pairs again its entry is found by certificate and
// rewritten under `X`, with its first pairing time and trust kept.
void record_pairing_at(PairedClients& clients, std::string_view uniqueid, std::string_view device_name,
                       std::span<const std::uint8_t> cert_der, std::string_view device_key, std::uint64_t now) {
  auto& map = clients.by_unique_id;
  std::uint64_t paired = now;
  bool trusted = false;
  // Looked up before anything is written, because the insertion below replaces the whole entry and
  // the old time and trust would be gone.
  auto same = find_paired_key(clients, uniqueid, cert_der);
  if (same) {
    const auto& own = map.at(*same);
    paired = own.paired_unix != 0 ? own.paired_unix : now;
    trusted = own.trusted;
  }
  // A device key is sent in the clear: one another entry holds gives the newcomer nothing of that
  // entry's, and takes nothing from it. Both stay until the person says which goes.
  // A new client takes the bare uniqueid while no other client holds it.
  std::string key = same ? *same
                    : map.contains(std::string(uniqueid))
                        ? fmt::format("{}{}{}", uniqueid, key_separator, cert_fingerprint16(cert_der))
                        : std::string(uniqueid);
  // The values follow the field order of PairedClient. `paired` and `now` have the same type, so
  // swapping them would compile and mix up the first pairing with the last sighting.
  map.insert_or_assign(std::move(key), PairedClient{std::string(device_name), core::hex_upper(cert_der), trusted,
                                                    paired, now, std::string(device_key)});
}

std::optional<std::pair<std::string, std::string>> replaced_by(const PairedClients& clients, std::string_view key) {
  auto entry = clients.by_unique_id.find(std::string(key));
  if (entry == clients.by_unique_id.end() || entry->second.device_key.empty()) return std::nullopt;
  auto earlier = [](const auto& a, const auto& b) {
    // Compares the time first and the key only on a tie: of `B` and `A`, both paired at 100, `A`
    // is earlier. An entry whose time is 0 comes before all dated ones.
    return std::pair{a.second.paired_unix, a.first} < std::pair{b.second.paired_unix, b.first};
  };
  const std::pair<const std::string, PairedClient>* first = nullptr;
  for (const auto& other : clients.by_unique_id) {
    if (other.second.device_key != entry->second.device_key) continue;
    if (first == nullptr || earlier(other, *first)) first = &other;
  }
  // The scan includes the entry itself. With `X` paired at 100 and `Y` at 200 under one device
  // key, asking for `Y` gives `X`, while asking for `X` finds itself and gives none.
  if (first == nullptr || first->first == entry->first) return std::nullopt;
  return std::pair{first->first, first->second.device_name};
}

std::optional<std::pair<std::string, std::string>> find_paired_by_device_key(const PairedClients& clients,
                                                                             std::string_view device_key) {
  // Clients that sent no device key all store an empty one, so without this test an empty key
  // would match the first of them.
  if (device_key.empty()) return std::nullopt;
  for (const auto& [uniqueid, client] : clients.by_unique_id) {
    if (client.device_key == device_key) return std::pair{uniqueid, client.device_name};
  }
  return std::nullopt;
}

bool is_trusted_certificate(const PairedClients& clients, std::span<const std::uint8_t> cert_der) {
  auto hex = core::hex_upper(cert_der);
  // Goes on past an untrusted match, since the same certificate may be stored under several
  // uniqueids and trusted under only one.
  for (const auto& [uniqueid, client] : clients.by_unique_id) {
    if (client.trusted && client.cert_der_hex == hex) return true;
  }
  return false;
}

}  // namespace larkspool::stream_host
