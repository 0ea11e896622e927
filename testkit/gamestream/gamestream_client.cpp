// The GameStream test client, written against the wire format only (no host code).
#include "testkit/gamestream/gamestream_client.h"

#include <array>
#include <cctype>
#include <fstream>
#include <span>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>

#include "core/bytes.h"

namespace larkspool::testkit {

// Owns the key and certificate. Both free calls accept null, so a half-filled object from a failed
// create() is released correctly. A copy would free them twice, which is why it travels in a
// unique_ptr.
struct GameStreamClient::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Keys() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

namespace {

Bytes random_bytes(std::size_t n) {
  Bytes bytes(n);
  RAND_bytes(bytes.data(), static_cast<int>(n));
  return bytes;
}

std::string hex_upper(const Bytes& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (auto b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text;
}

// Takes either letter case, so "0a" and "0A" both give 10. An odd length or a foreign character
// gives none, while empty text gives an empty value, not none.
std::optional<Bytes> hex_bytes(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  Bytes bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = value(text[i]), low = value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

std::string url_encode(std::string_view text) {
  std::string out;
  // Unsigned, because isalnum is undefined for negative values, which bytes above 127 would be as
  // plain char. A space comes out as %20.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Feeds the parts in order, which equals hashing their concatenation. Part boundaries leave no
// trace in the digest, so callers needing them must add lengths themselves, as confirmation_code
// does.
Bytes sha256(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes digest(32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (auto part : parts) EVP_DigestUpdate(ctx, part.data(), part.size());
  unsigned length = 0;
  EVP_DigestFinal_ex(ctx, digest.data(), &length);
  EVP_MD_CTX_free(ctx);
  return digest;
}

// Padding is off, so output and input have the same length and no final call is needed. The data
// must therefore be a multiple of 16 bytes, and the key must hold at least 16.
Bytes aes_ecb(const Bytes& key, const Bytes& data, bool encrypt) {
  Bytes out(data.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int length = 0;
  EVP_CipherUpdate(ctx, out.data(), &length, data.data(), static_cast<int>(data.size()));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(data.size());
  return out;
}

Bytes der_of(X509* cert) {
  int length = i2d_X509(cert, nullptr);
  Bytes der(static_cast<std::size_t>(std::max(length, 0)));
  // The first call only measured. The second advances the pointer it is given past the written
  // bytes, so it gets a copy rather than the vector's own pointer.
  unsigned char* cursor = der.data();
  i2d_X509(cert, &cursor);
  return der;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The data pointer refers to memory the BIO owns, so the text is copied out before the BIO is
  // freed.
  long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return text;
}

X509* cert_from_pem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

Bytes signature_of(X509* cert) {
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, cert);
  // The signature still belongs to the certificate; copying it lets the result outlive an
  // X509_free.
  return Bytes(signature->data, signature->data + signature->length);
}

template <class Stream>
core::Result<HttpReply> exchange(Stream& stream, const std::string& target) {
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target);
  asio::error_code ec;
  asio::write(stream, asio::buffer(request), ec);
  if (ec) return core::fail(core::Errc::link_lost, ec.message());
  std::string response;
  std::array<char, 4096> chunk;
  // Reads until the stream reports an error, normally the end of file once the host closes, so a
  // connection the host keeps open would block here. Whatever the error was, a complete head makes
  // the reply count as received.
  for (;;) {
    std::size_t n = stream.read_some(asio::buffer(chunk), ec);
    response.append(chunk.data(), n);
    if (ec) break;
  }
  auto end = response.find("\r\n\r\n");
  if (end == std::string::npos) return core::fail(core::Errc::link_lost, "no response head: " + ec.message());
  HttpReply reply;
  // The code starts at offset 9, right after "HTTP/1.1 ".
  reply.http_status = std::atoi(response.substr(9, 3).c_str());
  auto type = response.find("Content-Type: ");
  // A match past the head would be body text, not a header.
  if (type != std::string::npos && type < end) {
    reply.content_type = response.substr(type + 14, response.find("\r\n", type) - type - 14);
  }
  reply.body = response.substr(end + 4);
  return reply;
}

// Connects to the host's port on loopback, from `source` when one is given.
void connect_from(asio::basic_socket<asio::ip::tcp>& socket, const std::optional<asio::ip::address>& source,
                  std::uint16_t port, asio::error_code& ec) {
  if (source) {
    // Binding needs an open socket, so it is opened explicitly here; without a source, connect
    // opens it itself. Port 0 leaves the choice of local port to the system.
    socket.open(asio::ip::tcp::v4(), ec);
    if (!ec) socket.bind(asio::ip::tcp::endpoint(*source, 0), ec);
    if (ec) return;
  }
  socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
}

// Folds transport failures into the same type as host answers: code 0 with the error's detail
// means that no reply came, so callers need only compare the code with 200.
XmlStatus status_of(const core::Result<HttpReply>& reply) {
  if (!reply) return XmlStatus{0, reply.error().detail};
  return xml_root_status(reply->body).value_or(XmlStatus{});
}

}  // namespace

std::optional<XmlStatus> xml_root_status(std::string_view body) {
  auto root = body.find("<root status_code=\"");
  if (root == std::string_view::npos) return std::nullopt;
  XmlStatus status;
  // 19 is the length of the searched prefix up to and including the opening quote; the three
  // characters after it are the code.
  status.code = std::atoi(std::string(body.substr(root + 19, 3)).c_str());
  auto message = body.find("status_message=\"", root);
  auto close = body.find('>', root);
  // The message counts only inside the root tag itself, so the same text further down in the
  // document is not taken for it.
  if (message != std::string_view::npos && message < close) {
    auto start = message + 16;
    status.message = std::string(body.substr(start, body.find('"', start) - start));
  }
  return status;
}

// A plain text search, not a parser: it finds the first tag written without attributes and returns
// its content as it stands, with entities left undecoded. An empty element gives an empty string,
// a missing or unclosed one gives none.
std::optional<std::string> xml_element(std::string_view body, std::string_view name) {
  auto open = fmt::format("<{}>", name);
  auto close = fmt::format("</{}>", name);
  auto start = body.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  auto end = body.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(body.substr(start, end - start));
}

std::string confirmation_code(const Bytes& host_cert_der, const Bytes& client_cert_der, std::string_view salt_text) {
  // Big-endian length put before each variable part, so bytes cannot shift from one part to the
  // next and leave the digest unchanged. A length of 300 becomes 00 00 01 2C.
  auto length_of = [](std::size_t n) {
    return Bytes{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  };
  std::string_view label = "Larkspool pairing v1";
  Bytes label_bytes(label.begin(), label.end());
  // The salt goes in as its hex text, unlike in finish_pairing, where the key is derived from the
  // decoded bytes.
  Bytes salt(salt_text.begin(), salt_text.end());
  auto a = length_of(host_cert_der.size()), b = length_of(client_cert_der.size()), c = length_of(salt.size());
  auto digest = sha256({label_bytes, a, host_cert_der, b, client_cert_der, c, salt});
  std::uint32_t n = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                    (std::uint32_t{digest[2]} << 8) | digest[3];
  // The leading zeros are part of the code: a word of 7000042 gives "000042".
  return fmt::format("{:06}", n % 1000000);
}

// Both encodings are made once here: the PEM goes to the host in getservercert, the DER into the
// confirmation code. The keys must already hold a finished certificate.
GameStreamClient::GameStreamClient(std::string uniqueid, std::string device_name, std::unique_ptr<Keys> keys)
    : uniqueid_(std::move(uniqueid)), device_name_(std::move(device_name)), keys_(std::move(keys)) {
  cert_pem_ = pem_of(keys_->cert);
  cert_der_ = der_of(keys_->cert);
}
// The moves and the destructor are defaulted in this file because unique_ptr needs the complete
// Keys type to delete it.
GameStreamClient::GameStreamClient(GameStreamClient&&) noexcept = default;
GameStreamClient& GameStreamClient::operator=(GameStreamClient&&) noexcept = default;
GameStreamClient::~GameStreamClient() = default;

// Makes an RSA key and a self-signed certificate for it. Signing comes last since the signature
// covers all the other fields; a change made after it would invalidate the certificate.
core::Result<GameStreamClient> GameStreamClient::create(std::string uniqueid, std::string device_name,
                                                        unsigned key_bits) {
  auto keys = std::make_unique<Keys>();
  keys->key = EVP_RSA_gen(key_bits);
  if (keys->key == nullptr) return core::fail(core::Errc::crypto, "RSA key generation failed");
  keys->cert = X509_new();
  // X.509 versions count from zero, so 2 means version 3.
  X509_set_version(keys->cert, 2);
  auto serial = random_bytes(8);
  // Clearing the top bit keeps the serial below 2^63, so its DER form is positive without an extra
  // leading byte.
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(keys->cert));
  BN_free(number);
  X509_gmtime_adj(X509_getm_notBefore(keys->cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(keys->cert), 60L * 60 * 24 * 365 * 20);
  X509_NAME* name = X509_get_subject_name(keys->cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("NVIDIA GameStream Client"), -1, -1, 0);
  // Issuer equals subject, as self-signing requires. The name is copied, so the subject must be
  // complete before this call.
  X509_set_issuer_name(keys->cert, name);
  X509_set_pubkey(keys->cert, keys->key);
  if (X509_sign(keys->cert, keys->key, EVP_sha256()) == 0)
    return core::fail(core::Errc::crypto, "certificate signing failed");
  return GameStreamClient(std::move(uniqueid), std::move(device_name), std::move(keys));
}

core::Result<void> GameStreamClient::write_pem_files(const std::string& cert_file, const std::string& key_file) const {
  std::ofstream(cert_file) << cert_pem_;
  BIO* bio = BIO_new_file(key_file.c_str(), "w");
  if (bio == nullptr) return core::fail(core::Errc::io, "cannot write " + key_file);
  PEM_write_bio_PrivateKey(bio, keys_->key, nullptr, nullptr, 0, nullptr, nullptr);
  BIO_free(bio);
  return {};
}

core::Result<HttpReply> GameStreamClient::http_get(std::uint16_t port, const std::string& target) const {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::error_code ec;
  connect_from(socket, source_, port, ec);
  if (ec) return core::fail(core::Errc::link_lost, ec.message());
  return exchange(socket, target);
}

// Presents the pairing certificate as the TLS client certificate, which is how the host can
// recognise this client. A failed handshake is reported as refused and a failed connect as
// link_lost. Under TLS 1.3 the client's side may finish before the host has judged the
// certificate, so a rejection can also surface from exchange as link_lost.
core::Result<HttpReply> GameStreamClient::https_get(std::uint16_t port, const std::string& target) const {
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  // OpenSSL takes its own references to the certificate and key, so the context's end leaves keys_
  // intact for the next call.
  SSL_CTX_use_certificate(context.native_handle(), keys_->cert);
  SSL_CTX_use_PrivateKey(context.native_handle(), keys_->key);
  context.set_verify_mode(asio::ssl::verify_none);  // the host's certificate is pinned by pairing, not by a CA
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
  asio::error_code ec;
  connect_from(stream.lowest_layer(), source_, port, ec);
  if (ec) return core::fail(core::Errc::link_lost, ec.message());
  stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return core::fail(core::Errc::refused, "handshake: " + ec.message());
  return exchange(stream, target);
}

// Builds the query shared by the pairing steps. The extra parameters are encoded here, but rest is
// appended as it is, so callers must pass text that is already fit for a URL, such as hex.
std::string GameStreamClient::pair_target(const std::string& rest) const {
  std::string target = fmt::format("/pair?uniqueid={}&devicename={}&updateState=1", url_encode(uniqueid_),
                                   url_encode(device_name_));
  for (const auto& [key, value] : extra_) target += fmt::format("&{}={}", url_encode(key), url_encode(value));
  return target + "&" + rest;
}

std::string GameStreamClient::getservercert_target(const std::string& salt_hex, PairMode mode) const {
  // What is sent is the hex of the PEM text, header lines included, not of the DER bytes.
  std::string rest = fmt::format("phrase=getservercert&salt={}&clientcert={}", salt_hex,
                                 hex_upper(Bytes(cert_pem_.begin(), cert_pem_.end())));
  if (mode == PairMode::ConfirmationCode) rest += "&larkspool=1";
  return pair_target(rest);
}

// The socket refers to io, so io is declared first and thereby destroyed last.
struct OpenRequest::Connection {
  asio::io_context io;
  asio::ip::tcp::socket socket{io};
};

OpenRequest::OpenRequest(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
OpenRequest::OpenRequest(OpenRequest&&) noexcept = default;
OpenRequest& OpenRequest::operator=(OpenRequest&&) noexcept = default;
// A moved-from request holds no connection, so hang_up returns at once and only the final owner
// closes the socket.
OpenRequest::~OpenRequest() { hang_up(); }

void OpenRequest::hang_up() {
  if (!connection_) return;
  asio::error_code ignored;
  connection_->socket.close(ignored);
  connection_.reset();
}

// Sends the request and returns without reading an answer, so the host is left with an open
// connection until the returned object hangs up or is destroyed. The salt is not kept, so this
// attempt cannot be carried on to finish_pairing.
core::Result<OpenRequest> GameStreamClient::send_getservercert(std::uint16_t http_port) const {
  auto connection = std::make_unique<OpenRequest::Connection>();
  asio::error_code ec;
  connection->socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), http_port), ec);
  if (ec) return core::fail(core::Errc::link_lost, ec.message());
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                    getservercert_target(hex_upper(random_bytes(16)), PairMode::Pin));
  asio::write(connection->socket, asio::buffer(request), ec);
  if (ec) return core::fail(core::Errc::link_lost, ec.message());
  return OpenRequest(std::move(connection));
}

// Fetches the host's certificate and gathers what finish_pairing needs. The call blocks until the
// host has answered and closed the connection. A given pin is used only in Pin mode; in
// ConfirmationCode mode the computed code replaces it.
core::Result<PairingAttempt> GameStreamClient::start_pairing(std::uint16_t http_port, PairMode mode, std::string pin) {
  PairingAttempt attempt;
  attempt.mode = mode;
  attempt.salt_hex = hex_upper(random_bytes(16));
  attempt.pin = std::move(pin);
  auto reply = http_get(http_port, getservercert_target(attempt.salt_hex, mode));
  if (!reply) return std::unexpected(reply.error());
  auto status = xml_root_status(reply->body);
  auto plaincert = xml_element(reply->body, "plaincert");
  if (!status || status->code != 200 || !plaincert) {
    // Busy (another attempt holds the place) told apart from a no, as a client acts on it.
    auto kind = status && status->code == 409 ? core::Errc::exists : core::Errc::refused;
    return core::fail(kind, fmt::format("getservercert: {} {}", status ? status->code : 0,
                                        status && status->message ? *status->message : ""));
  }
  auto pem = hex_bytes(*plaincert);
  if (!pem) return core::fail(core::Errc::invalid, "plaincert is not hex");
  attempt.server_cert_pem.assign(pem->begin(), pem->end());
  X509* server = cert_from_pem(attempt.server_cert_pem);
  if (server == nullptr) return core::fail(core::Errc::invalid, "plaincert is not a certificate");
  attempt.server_cert_der = der_of(server);
  X509_free(server);
  // A missing element is an empty optional, which compares unequal to "1" and so reads as false.
  attempt.rebound = xml_element(reply->body, "LsRebound") == "1";
  // Possible only now, because the code covers the host's certificate, which has just arrived.
  // From here on it serves as the PIN in the key derivation.
  if (mode == PairMode::ConfirmationCode)
    attempt.pin = confirmation_code(attempt.server_cert_der, cert_der_, attempt.salt_hex);
  return attempt;
}

// Runs the challenge exchange in three requests and stops at the first one the host does not
// answer with status 200 and the expected element. The attempt must come from a successful
// start_pairing, whose salt and certificate are used here without being checked again.
PairOutcome GameStreamClient::finish_pairing(std::uint16_t http_port, const PairingAttempt& attempt) {
  PairOutcome outcome;
  auto salt = *hex_bytes(attempt.salt_hex);
  Bytes pin(attempt.pin.begin(), attempt.pin.end());
  // Both sides derive the AES key from the decoded salt followed by the PIN's characters, cut to
  // the first 16 of the 32 digest bytes. A different PIN gives an unrelated key, and what is
  // decrypted with it is noise.
  Bytes key = sha256({salt, pin});
  key.resize(16);
  X509* server = cert_from_pem(attempt.server_cert_pem);
  Bytes server_signature = signature_of(server);

  // Step 1: our challenge; the host answers its hash and its own challenge.
  Bytes challenge = random_bytes(16);
  // Set before the request goes out, so an early return names the step that failed.
  outcome.stage = "clientchallenge";
  auto reply = http_get(http_port, pair_target("clientchallenge=" + hex_upper(aes_ecb(key, challenge, true))));
  outcome.status = status_of(reply);
  auto response = reply ? xml_element(reply->body, "challengeresponse") : std::nullopt;
  if (outcome.status.code != 200 || !response) {
    X509_free(server);
    return outcome;
  }
  Bytes plain = aes_ecb(key, *hex_bytes(*response), false);
  // Bytes 0 to 31 are the host's hash, 32 to 47 its challenge. The hash can be checked only after
  // step 2, when the host reveals the secret that went into it.
  Bytes host_hash(plain.begin(), plain.begin() + 32);
  Bytes server_challenge(plain.begin() + 32, plain.begin() + 48);

  // Step 2: our hash over the host's challenge; the host answers its secret and signature.
  Bytes client_secret = random_bytes(16);
  Bytes own_signature = signature_of(keys_->cert);
  // Commits to client_secret before it is revealed in step 3. The order of challenge, certificate
  // signature and secret matters, and mirrors the host's hash checked below.
  Bytes client_hash = sha256({server_challenge, own_signature, client_secret});
  outcome.stage = "serverchallengeresp";
  reply = http_get(http_port, pair_target("serverchallengeresp=" + hex_upper(aes_ecb(key, client_hash, true))));
  outcome.status = status_of(reply);
  auto secret_text = reply ? xml_element(reply->body, "pairingsecret") : std::nullopt;
  if (outcome.status.code != 200 || !secret_text) {
    X509_free(server);
    return outcome;
  }
  Bytes pairing_secret = *hex_bytes(*secret_text);
  // The first 16 bytes are the secret, the rest is the host's signature over it.
  Bytes server_secret(pairing_secret.begin(), pairing_secret.begin() + 16);
  Bytes server_secret_signature(pairing_secret.begin() + 16, pairing_secret.end());
  EVP_MD_CTX* verify = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(verify, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(server));
  bool signature_ok = EVP_DigestVerify(verify, server_secret_signature.data(), server_secret_signature.size(),
                                       server_secret.data(), server_secret.size()) == 1;
  EVP_MD_CTX_free(verify);
  // Two separate proofs: the signature shows that the host holds the key of the certificate it
  // sent, and the hash shows that it used the same PIN, since otherwise host_hash was decrypted
  // with the wrong key.
  outcome.host_verified = signature_ok && sha256({challenge, server_signature, server_secret}) == host_hash;
  X509_free(server);

  if (!outcome.host_verified && on_mismatch_ != OnMismatch::GoOn) {
    // The answer to the unpair request is dropped; the outcome keeps the stage and status of step
    // 2.
    if (on_mismatch_ == OnMismatch::Unpair) (void)http_get(http_port, "/unpair?uniqueid=" + uniqueid_);
    return outcome;
  }

  // Step 3: our secret, signed. Unless told otherwise the client goes on even when its checks
  // failed, so the host's own verdict shows.
  Bytes signed_secret(256);
  std::size_t length = signed_secret.size();
  EVP_MD_CTX* sign = EVP_MD_CTX_new();
  EVP_DigestSignInit(sign, nullptr, EVP_sha256(), nullptr, keys_->key);
  EVP_DigestSign(sign, signed_secret.data(), &length, client_secret.data(), client_secret.size());
  EVP_MD_CTX_free(sign);
  signed_secret.resize(length);
  // The same layout as the host's pairingsecret: the 16-byte secret, then its signature.
  Bytes final_value = client_secret;
  final_value.insert(final_value.end(), signed_secret.begin(), signed_secret.end());
  outcome.stage = "clientpairingsecret";
  reply = http_get(http_port, pair_target("clientpairingsecret=" + hex_upper(final_value)));
  outcome.status = status_of(reply);
  // Only the host's verdict. With OnMismatch::GoOn it can be true while host_verified is false, so
  // a test has to look at both.
  outcome.paired = outcome.status.code == 200 && reply && xml_element(reply->body, "paired") == "1";
  return outcome;
}

}  // namespace larkspool::testkit
