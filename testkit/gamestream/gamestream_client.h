// A GameStream test client: its own RSA key and self-signed certificate, the client side of PIN
// pairing and of the confirmation-code pairing of the program's own clients, and plain or TLS
// requests to the host's service (with its certificate). Blocking calls, loopback only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "core/result.h"

namespace larkspool::testkit {

struct HttpReply {
  int http_status = 0;
  std::string content_type;
  std::string body;
};

// What the root element of an XML reply says.
struct XmlStatus {
  int code = 0;
  std::optional<std::string> message;
};
std::optional<XmlStatus> xml_root_status(std::string_view body);
// The text of the first <name>...</name>; absent when there is none.
std::optional<std::string> xml_element(std::string_view body, std::string_view name);

// The confirmation code both sides compute: "Larkspool pairing v1", then each of the three
// fields preceded by its 4-byte big-endian length; N mod 1000000 of the digest's first 4 bytes.
std::string confirmation_code(const std::vector<std::uint8_t>& host_cert_der,
                              const std::vector<std::uint8_t>& client_cert_der, std::string_view salt_text);

enum class PairMode { Pin, ConfirmationCode };

// What the client does when the host's answer to its second step shows that the host used another
// PIN: go on to the last step (the host's own verdict shows), ask to unpair and stop, or just stop.
enum class OnMismatch { GoOn, Unpair, Stop };

// One attempt between getservercert and the last step.
struct PairingAttempt {
  PairMode mode = PairMode::Pin;
  std::string salt_hex;
  std::string pin;  // the typed PIN, or the confirmation code
  std::string server_cert_pem;
  std::vector<std::uint8_t> server_cert_der;
  bool rebound = false;
};

// Where an exchange ended: the reply that ended it, and whether the client's own checks of the
// host (its signature and its hash) held.
struct [[nodiscard]] PairOutcome {
  bool paired = false;
  std::string stage;  // "getservercert", "clientchallenge", "serverchallengeresp", "clientpairingsecret"
  XmlStatus status;
  bool host_verified = false;
};

// A request sent on a connection that stays open with its reply unread; dropping it, or
// hang_up, closes the connection.
class OpenRequest {
 public:
  OpenRequest(OpenRequest&&) noexcept;
  OpenRequest& operator=(OpenRequest&&) noexcept;
  ~OpenRequest();
  void hang_up();

 private:
  friend class GameStreamClient;
  struct Connection;
  explicit OpenRequest(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

class GameStreamClient {
 public:
  // A fresh RSA key (2048 bits, as standard clients make; a stranger may make smaller ones faster)
  // and a self-signed certificate for it.
  static core::Result<GameStreamClient> create(std::string uniqueid, std::string device_name, unsigned key_bits = 2048);

  GameStreamClient(GameStreamClient&&) noexcept;
  GameStreamClient& operator=(GameStreamClient&&) noexcept;
  ~GameStreamClient();

  const std::string& uniqueid() const { return uniqueid_; }
  const std::string& cert_pem() const { return cert_pem_; }
  const std::vector<std::uint8_t>& cert_der() const { return cert_der_; }
  // The own clients' device key (larkid) and extra /pair parameters; none by default.
  void set_pair_parameters(std::map<std::string, std::string> extra) { extra_ = std::move(extra); }
  void set_on_mismatch(OnMismatch on_mismatch) { on_mismatch_ = on_mismatch; }
  // The loopback address its requests leave from (none: the system's choice).
  void set_source_address(asio::ip::address source) { source_ = std::move(source); }
  // Files holding the key and certificate, for openssl s_client and curl.
  core::Result<void> write_pem_files(const std::string& cert_file, const std::string& key_file) const;

  // GET on 127.0.0.1; `target` is the path and query.
  core::Result<HttpReply> http_get(std::uint16_t port, const std::string& target) const;
  // The same over TLS, presenting this client's certificate.
  core::Result<HttpReply> https_get(std::uint16_t port, const std::string& target) const;

  // getservercert. For a PIN the call waits until someone types it on the host; for the
  // confirmation code the code is known once it returns (attempt.pin). A busy answer (409) fails
  // as Errc::exists, any other answer but 200 as Errc::refused.
  core::Result<PairingAttempt> start_pairing(std::uint16_t http_port, PairMode mode, std::string pin = {});
  // The three steps; the first waits for an admission decision on the confirmation-code path.
  PairOutcome finish_pairing(std::uint16_t http_port, const PairingAttempt& attempt);
  // A PIN getservercert whose reply the caller never waits for: a client that gives up.
  core::Result<OpenRequest> send_getservercert(std::uint16_t http_port) const;

 private:
  struct Keys;
  GameStreamClient(std::string uniqueid, std::string device_name, std::unique_ptr<Keys> keys);
  std::string pair_target(const std::string& rest) const;
  std::string getservercert_target(const std::string& salt_hex, PairMode mode) const;

  std::string uniqueid_;
  std::string device_name_;
  std::unique_ptr<Keys> keys_;
  std::string cert_pem_;
  std::vector<std::uint8_t> cert_der_;
  std::map<std::string, std::string> extra_;
  std::optional<asio::ip::address> source_;
  OnMismatch on_mismatch_ = OnMismatch::GoOn;
};

}  // namespace larkspool::testkit
