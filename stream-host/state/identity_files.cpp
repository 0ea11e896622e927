// The host identity's three files: read, mended around the key where they can be, set aside when
// they are damaged, never written over while they cannot be read.
#include <algorithm>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/files/durable_file.h"
#include "core/files/private_files.h"
#include "core/files/store_file.h"
#include "core/log/log_sink.h"
#include "core/text/utf8.h"
#include "platform/seal/seal.h"
#include "stream-host/state/identity.h"

namespace larkspool::stream_host {

namespace fs = std::filesystem;

namespace {

using State = core::StoreFile::State;

constexpr std::string_view who = "host de streaming";
constexpr const char* key_file_name = "host-key.sealed";
constexpr const char* cert_file_name = "host-cert.pem";
constexpr const char* id_file_name = "host-id.txt";
constexpr std::string_view provisional_note = "el host usa una identidad provisional que no se guarda";

struct SetFile {
  fs::path path;
  core::StoreFile read;
};

fs::path tmp_of(const fs::path& path) { return fs::path(path) += ".tmp"; }

// The three files go to .tmp first; only when all are on disk are they renamed over the old
// ones, key first, so an interrupted set shows a key that the certificate does not match.
IdentityResult save_identity(const fs::path& folder, HostIdentity identity, const platform::PlatformOptions& seal,
                             const core::Log& log) {
  if (!core::make_private_folder(folder)) return std::unexpected(IdentityError::Unwritable);
  std::error_code ec;
  Bytes plain(identity.key_pem.begin(), identity.key_pem.end());
  auto sealed = platform::seal(seal, plain, host_key_entropy, log);
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!sealed && sealed.error().code == core::Errc::unavailable) {
    // The seal key may be put right; until then the host still serves.
    log.line(fmt::format("host de streaming: no se puede sellar la clave nueva ({}); {}", sealed.error().detail,
                         provisional_note));
    return identity;
  }
  if (!sealed) return std::unexpected(IdentityError::Unwritable);

  const std::pair<fs::path, std::string_view> files[] = {
      {folder / key_file_name, {reinterpret_cast<const char*>(sealed->data()), sealed->size()}},
      {folder / cert_file_name, identity.cert_pem},
      {folder / id_file_name, identity.unique_id},
  };
  auto drop_tmps = [&] {
    for (const auto& [path, bytes] : files) fs::remove(tmp_of(path), ec);
  };
  for (const auto& [path, bytes] : files) {
    if (!core::write_file_synced(tmp_of(path), bytes, core::private_file_mode)) {
      drop_tmps();
      return std::unexpected(IdentityError::Unwritable);
    }
  }
  for (const auto& [path, bytes] : files) {
    if (!core::rename_over(tmp_of(path), path)) {
      drop_tmps();
      return std::unexpected(IdentityError::Unwritable);
    }
  }
  core::sync_folder(folder);
  return identity;
}

IdentityResult create_identity(const fs::path& folder, const platform::PlatformOptions& seal, const core::Log& log) {
  auto identity = generate_host_identity();
  if (!identity) return identity;
  return save_identity(folder, std::move(*identity), seal, log);
}

// A file made anew. A failed write leaves it for the next start to make again.
void write_mended(const fs::path& path, std::string_view bytes, const core::Log& log) {
  auto written = core::replace_file(path, tmp_of(path), bytes, core::private_file_mode);
  if (!written)
    log.line(fmt::format("host de streaming: no se pudo guardar {} ({}); sirve para esta vez", path.string(),
                         core::describe_file_failure(written.error()).detail));
}

// The stored key does not serve: every file of the set that is there goes aside, and a new
// identity is saved in its place. A file that cannot be read or moved may still be whole, so
// then nothing is written and the new identity lasts this run only.
IdentityResult replace_set(const fs::path& folder, std::span<const SetFile> set, std::string_view problem,
                           const platform::PlatformOptions& seal, const core::Log& log) {
  const std::string key = set[0].path.string();
  for (const auto& file : set) {
    if (file.read.state != State::Unreadable) continue;
    log.line(
        fmt::format("host de streaming: {} no sirve ({}) y {} no se puede leer ({}); {} y los ficheros se "
                    "quedan como están",
                    key, problem, file.path.string(), file.read.reason, provisional_note));
    return generate_host_identity();
  }
  std::vector<std::string> moved;
  for (const auto& file : set) {
    if (file.read.state == State::Missing) continue;
    auto aside = core::set_aside_damaged(file.path);
    if (!aside) {
      log.line(fmt::format("host de streaming: {} no sirve ({}) y {} no se pudo apartar ({}); {}", key, problem,
                           file.path.string(), aside.error().detail, provisional_note));
      return generate_host_identity();
    }
    moved.push_back(fmt::format("{} como {}", file.path.filename().string(), aside->filename().string()));
  }
  std::string list;
  for (const auto& item : moved) list += (list.empty() ? "" : ", ") + item;
  log.line(
      fmt::format("host de streaming: {} no sirve ({}); la identidad guardada queda apartada ({}) y se "
                  "crea una nueva",
                  key, problem, list));
  return create_identity(folder, seal, log);
}

// A text from a file, short enough to quote in one log line.
std::string quoted(std::string_view text) {
  constexpr std::size_t shown = 40;
  auto head = core::utf8_prefix(text, shown);
  return fmt::format("«{}{}»", head, head.size() < text.size() ? "…" : "");
}

// What the loader keeps of a certificate or id file: the stored text when it serves, or none
// when a new one is made, saved in its place when `save`.
struct Mend {
  std::optional<std::string> kept;
  bool save = false;
};

// `stored` is the key with the stored certificate, when that certificate could be read at all.
Mend mend_certificate(const SetFile& cert, const HostIdentity* stored, const core::Log& log) {
  constexpr std::string_view then = "se hace uno nuevo con la clave guardada";
  std::string problem;
  switch (cert.read.state) {
    case State::Missing:
      log.line(fmt::format("host de streaming: no está {}; {}", cert.path.string(), then));
      return {std::nullopt, true};
    case State::Unreadable:
      core::log_unreadable_store(who, cert.path, cert.read.reason,
                                 "se usa un certificado nuevo de la clave guardada sin guardarlo", log);
      return {};
    case State::Damaged: problem = cert.read.reason; break;
    case State::Present: {
      if (!core::is_valid_utf8(cert.read.bytes)) {
        problem = "no es texto UTF-8";
      } else if (stored == nullptr) {
        problem = "no tiene ningún certificado legible";
      } else if (!certificate_matches_key(stored->cert_der, stored->signing_key.get())) {
        // Every TLS handshake and pairing would fail with it.
        problem = "es el certificado de otra clave";
      } else {
        return {cert.read.bytes, false};
      }
      break;
    }
  }
  return {std::nullopt, core::set_aside_and_log(who, cert.path, problem, then, log)};
}

// The stored id when it has the form of one (blanks around it aside).
Mend mend_id(const SetFile& id, const core::Log& log) {
  constexpr std::string_view then = "se crea un id nuevo";
  std::string problem;
  switch (id.read.state) {
    case State::Missing:
      log.line(fmt::format("host de streaming: no está {}; {}", id.path.string(), then));
      return {std::nullopt, true};
    case State::Unreadable:
      core::log_unreadable_store(who, id.path, id.read.reason, "se usa un id nuevo sin guardarlo", log);
      return {};
    case State::Damaged: problem = id.read.reason; break;
    case State::Present: {
      if (!core::is_valid_utf8(id.read.bytes)) {
        problem = "no es texto UTF-8";
        break;
      }
      auto trimmed = core::trim_unicode_space(id.read.bytes);
      if (is_host_unique_id(trimmed)) return {std::string(trimmed), false};
      // Clients would be handed it as the host's uniqueid.
      problem = trimmed.empty() ? "está vacío" : quoted(trimmed) + " no es un id de la forma 8-4-4-4-12 en mayúsculas";
      break;
    }
  }
  return {std::nullopt, core::set_aside_and_log(who, id.path, problem, then, log)};
}

}  // namespace

IdentityResult load_or_create_host_identity(const fs::path& host_folder, const platform::PlatformOptions& seal,
                                            const core::Log& log) {
  SetFile set[] = {
      {host_folder / key_file_name, {}}, {host_folder / cert_file_name, {}}, {host_folder / id_file_name, {}}};
  for (auto& file : set) file.read = core::read_store_file(file.path);
  const SetFile& key = set[0];

  if (std::all_of(std::begin(set), std::end(set), [](const SetFile& f) { return f.read.state == State::Missing; })) {
    log.line(
        fmt::format("host de streaming: no hay identidad guardada en {}; se crea una nueva", host_folder.string()));
    return create_identity(host_folder, seal, log);
  }
  switch (key.read.state) {
    case State::Unreadable:
      core::log_unreadable_store(who, key.path, key.read.reason,
                                 fmt::format("{} y los ficheros se quedan como están", provisional_note), log);
      return generate_host_identity();
    case State::Missing: return replace_set(host_folder, set, "no está", seal, log);
    case State::Damaged: return replace_set(host_folder, set, key.read.reason, seal, log);
    case State::Present: break;
  }

  auto unsealed = platform::unseal(seal, Bytes(key.read.bytes.begin(), key.read.bytes.end()), host_key_entropy);
  if (!unsealed && unsealed.error().code == core::Errc::unavailable) {
    // The blob may open once the seal key is put right: it is kept for that.
    log.line(fmt::format("host de streaming: no se puede abrir {} ({}); {} y los ficheros se quedan como están",
                         key.path.string(), unsealed.error().detail, provisional_note));
    return generate_host_identity();
  }
  if (!unsealed) return replace_set(host_folder, set, "no abre: " + unsealed.error().detail, seal, log);
  std::string key_pem(unsealed->begin(), unsealed->end());
  OPENSSL_cleanse(unsealed->data(), unsealed->size());
  if (!core::is_valid_utf8(key_pem)) {
    OPENSSL_cleanse(key_pem.data(), key_pem.size());
    return replace_set(host_folder, set, "lo que guarda no es una clave", seal, log);
  }

  // The key with the stored certificate; an empty text stands for one that is not there.
  const SetFile& cert = set[1];
  auto stored = host_identity_from_parts(key_pem, cert.read.state == State::Present ? cert.read.bytes : "", "");
  if (!stored && stored.error() != IdentityError::BadCertificate) {
    OPENSSL_cleanse(key_pem.data(), key_pem.size());
    if (stored.error() != IdentityError::Unreadable) return stored;
    return replace_set(host_folder, set, "lo que guarda no es una clave RSA válida", seal, log);
  }
  Mend cert_mend = mend_certificate(cert, stored ? &*stored : nullptr, log);
  Mend id_mend = mend_id(set[2], log);
  std::string unique_id = id_mend.kept ? std::move(*id_mend.kept) : new_host_unique_id();
  if (cert_mend.kept) {
    // Key and certificate serve as they are.
    OPENSSL_cleanse(key_pem.data(), key_pem.size());
    stored->unique_id = std::move(unique_id);
  } else {
    stored = host_identity_from_parts(std::move(key_pem), std::nullopt, std::move(unique_id));
    if (!stored) return stored;
    if (cert_mend.save) write_mended(cert.path, stored->cert_pem, log);
  }
  if (id_mend.save) write_mended(set[2].path, stored->unique_id, log);
  return stored;
}

}  // namespace larkspool::stream_host
