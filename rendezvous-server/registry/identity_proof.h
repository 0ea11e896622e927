// Who holds an identity: a PC's register names an identity tag (the first 8 bytes of the SHA-256
// of its certificate); the server challenges it with a fresh nonce and registers it only once it
// shows that certificate and a signature over the nonce made with the certificate's key.
#pragma once

#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/result.h"
#include "rendezvous-lines/rendezvous_message.h"

namespace larkspool::rendezvous_server {

// 32 random bytes in Base64, from OpenSSL's generator.
std::string new_challenge_nonce();

// Why a proof whose certificate holds a key of another kind or size is refused.
inline constexpr std::string_view unfit_key_why =
    "the certificate's key must be RSA of 2048 to 4096 bits with a public exponent of at most 65537, or P-256 "
    "or P-384";

// The certificate's DER when the proof holds: `prove.cert` is a certificate whose digest gives
// `ident`, its key is of a kind `unfit_key_why` allows, and `prove.sig` verifies with that key
// over the proof message of `nonce`, `ident` and `host`. Otherwise the refusal's text.
core::Result<Bytes> check_identity_proof(std::string_view nonce, std::string_view ident, std::string_view host,
                                         const stream_host::ToServer::Prove& prove);

// The identity tag of a certificate: 16 lower-case hexadecimal digits.
std::string identity_tag_of(ByteView cert_der);

// Whether the proof shows the certificate `ident` names, whatever its signature: a digest, no
// parsing, no signature check.
bool shows_certificate_of(const stream_host::ToServer::Prove& prove, std::string_view ident);

}  // namespace larkspool::rendezvous_server
