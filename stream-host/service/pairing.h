// PIN pairing over /pair, the confirmation-code path of the program's own clients, and the
// admission of a waiting device by a trusted one (/pending, /decide).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/types.h>
#include <asio/awaitable.hpp>

#include "core/result.h"
#include "stream-host/service/nvhttp_format.h"
#include "stream-host/service/nvhttp_router.h"
#include "stream-host/state/pairing_slot.h"

namespace larkspool::stream_host {

struct ServiceHost;

enum class PairError : std::uint8_t {
  Invalid = 0,          // 400 "Invalid pairing request"
  BadCertificate = 1,   // 400 "Invalid client certificate"
  UnexpectedPhase = 2,  // 400 "Unexpected pairing phase"
  IncorrectPin = 3,     // 401 "Incorrect PIN"
  BadSignature = 4,     // 401 "Client signature verification failed"
};

// A step's success: <paired>1</paired> and maybe one more element (name, upper-case hex).
struct PairStepReply {
  std::optional<std::pair<std::string, std::string>> extra;
};

using PairStepResult = core::Expected<PairStepReply, PairError>;

NvReply pairing_error_reply(PairError error);

// The answer to a client whose PIN pairing the person at the PC refused (403).
constexpr std::string_view refused_message = "The person at the PC refused this pairing";

// Each 16-byte block on its own (ECB); the data zero-padded to a multiple of 16, never unpadded.
std::vector<std::uint8_t> aes128_ecb_zero_padded(std::span<const std::uint8_t, 16> key,
                                                 std::span<const std::uint8_t> data, bool encrypt);

// Step 1: the encrypted client challenge in, the hash and server challenge out.
PairStepResult pair_client_challenge(PairingSession& session, std::span<const std::uint8_t> host_cert_signature,
                                     std::string_view value);
// Step 2: the client's hash in, the server secret and its signature out.
PairStepResult pair_server_challenge_response(PairingSession& session, EVP_PKEY* host_key, std::string_view value);
// Step 3: the client secret and its signature, checked against the hash of step 2.
PairStepResult pair_client_pairing_secret(PairingSession& session, std::string_view value);

// The six digits both sides compute from the two certificates and the salt text.
std::string pairing_confirmation_code(std::span<const std::uint8_t> host_cert_der,
                                      std::span<const std::uint8_t> client_cert_der, std::string_view salt_text);

// The cleaned device name of a /pair request (larkname, else devicename, else "client").
std::string pairing_device_name(const std::map<std::string, std::string>& query);

// The trimmed "larkid" parameter when it is 8..128 printable ASCII characters; else empty.
std::string parse_device_key(const std::map<std::string, std::string>& query);

// The /pair exchange for a request without a paired certificate.
asio::awaitable<NvReply> handle_pair(NvRequest request, std::shared_ptr<const ServiceHost> host,
                                     const RouteOptions& options);

// A client without a pairing asked to unpair in the middle of its typed-PIN attempt (from its
// address, under its uniqueid): a standard client does so when the host's answer to its steps
// shows that the PIN typed on the PC is not its own. The attempt ends, reported as such; false when
// no such attempt was there.
bool pairing_given_up(const ServiceHost& host, const std::string& uniqueid, const std::string& peer_text);

}  // namespace larkspool::stream_host
