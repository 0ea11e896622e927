// The host's lasting identity: RSA key, self-signed certificate and unique id, kept in the
// host folder (the key sealed for the user).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "core/log/log_sink.h"
#include "core/result.h"
#include "platform/options.h"

namespace larkspool::stream_host {

// Associated data of the host key's seal; the seal's secret is the user's own key.
constexpr std::string_view host_key_entropy = "wolbrenna-fask-ulmory-z9q3";
constexpr std::string_view host_certificate_name = "Larkspool Gamestream Host";

enum class IdentityError { Generate, Unreadable, Unwritable, BadCertificate };

// "host.error.identityGenerate", "host.error.identityUnreadable", "host.error.identityUnwritable",
// "host.error.badCertificate".
std::string_view identity_error_key(IdentityError error);

struct HostIdentity {
  std::shared_ptr<EVP_PKEY> signing_key;  // RSA, for PKCS#1 v1.5 SHA-256 signatures
  std::string key_pem;                    // PKCS#8 "PRIVATE KEY", LF line ends
  std::string cert_pem;                   // as generated (CR LF) or as read, byte for byte
  std::vector<std::uint8_t> cert_der;
  std::vector<std::uint8_t> cert_signature;  // signatureValue without the unused-bits octet
  std::string unique_id;

  HostIdentity() = default;
  HostIdentity(const HostIdentity&) = default;
  HostIdentity(HostIdentity&&) noexcept = default;
  HostIdentity& operator=(const HostIdentity&) = default;
  HostIdentity& operator=(HostIdentity&&) noexcept = default;
  ~HostIdentity();  // wipes key_pem
};

using IdentityResult = core::Expected<HostIdentity, IdentityError>;

struct ParsedCertificate {
  std::vector<std::uint8_t> der;
  std::vector<std::uint8_t> signature;
  std::vector<std::uint8_t> public_key_info;  // SubjectPublicKeyInfo DER
};

// The identity kept in `host_folder` (host-key.sealed, host-cert.pem, host-id.txt), mended where
// it can be, with one line to `log` for each file that is missing, damaged or cannot be read:
// - none of the three: a new identity, saved;
// - the key serves: it is kept; a missing or damaged certificate (also one of another key) is
//   replaced by a new one of that key, a missing or damaged id (anything but the 8-4-4-4-12
//   upper-case form, blanks around it aside) by a new random id, and the rest is kept; a damaged
//   file is set aside as <name>.damaged-<unix time> first;
// - the key missing, damaged or no longer opening (seal key lost): every file of the set is set
//   aside and a new identity saved;
// - the key file, or the seal key, cannot be read, or a file that must be set aside cannot be
//   moved: a new identity for this run only, and nothing is written.
// Writes go through .tmp files and renames; a new set is renamed only when all three are on disk.
// The key is sealed with the seal key of the config folder `seal` names.
IdentityResult load_or_create_host_identity(const std::filesystem::path& host_folder,
                                            const platform::PlatformOptions& seal, const core::Log& log);

// A new key, unique id and certificate; writes nothing.
IdentityResult generate_host_identity();

// Builds the identity from its texts; without a certificate text a self-signed one of the key is
// made, with a random serial.
IdentityResult host_identity_from_parts(std::string key_pem, std::optional<std::string> cert_pem,
                                        std::string unique_id);

// 32 random upper-case hex digits in groups of 8-4-4-4-12.
std::string new_host_unique_id();

// 36 characters: groups of 8, 4, 4, 4 and 12 upper-case hex digits joined by "-".
bool is_host_unique_id(std::string_view text);

// 16 bytes from the thread's cryptographic random generator. Any thread.
std::array<std::uint8_t, 16> random_bytes16();

// The first "CERTIFICATE" section of a PEM text; absent when none decodes to an X.509 certificate.
std::optional<ParsedCertificate> parse_certificate_pem(std::string_view text);

// True when the certificate's public key is the public half of `key`.
bool certificate_matches_key(std::span<const std::uint8_t> cert_der, EVP_PKEY* key);

}  // namespace larkspool::stream_host
