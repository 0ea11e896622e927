// PIN pairing, the confirmation code and admission by a trusted device.
#include "stream-host/service/pairing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <variant>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/big_endian.h"
#include "core/bytes.h"
#include "core/clocks/unix_clock.h"
#include "core/text/decimal.h"
#include "core/text/hex.h"
#include "core/text/readable_name.h"
#include "core/text/utf8.h"
#include "stream-host/service/display_list.h"
#include "stream-host/service/service_host.h"
#include "stream-host/service/xml.h"
#include "stream-host/state/private_address.h"
#include "stream-host/state/running/pairing_queue.h"
#include "stream-host/state/virtual_display_file.h"

namespace larkspool::stream_host {

using namespace asio::experimental::awaitable_operators;
using std::chrono::steady_clock;

namespace {

constexpr std::size_t max_device_name_chars = 48;
constexpr std::size_t max_uniqueid_bytes = 64;

Bytes sha256(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes digest(32);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  for (auto part : parts) EVP_DigestUpdate(ctx.get(), part.data(), part.size());
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  return digest;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

PairingAttempt* attempt_numbered(PairingAttempts& attempts, std::uint64_t number) {
  auto found = std::ranges::find_if(attempts.attempts, [&](const PairingAttempt& a) { return a.number == number; });
  return found == attempts.attempts.end() ? nullptr : &*found;
}

// Takes the attempt out, if it is still there.
std::optional<PairingAttempt> take_attempt(PairingAttempts& attempts, std::uint64_t number) {
  auto found = std::ranges::find_if(attempts.attempts, [&](const PairingAttempt& a) { return a.number == number; });
  if (found == attempts.attempts.end()) return std::nullopt;
  PairingAttempt taken = std::move(*found);
  attempts.attempts.erase(found);
  return taken;
}

// Ends this attempt while it is still there.
void clear_attempt(const ServiceHost& host, std::uint64_t attempt) {
  std::optional<PairingAttempt> dropped;  // released outside the lock
  host.admission->pairing_attempts.with([&](PairingAttempts& attempts) { dropped = take_attempt(attempts, attempt); });
}

// The ready attempt of this client: its uniqueid, asked from the address its getservercert came
// from. Another machine that knows (or guesses) the uniqueid gets no step answer of it.
PairingAttempt* ready_attempt_of(PairingAttempts& attempts, const std::string& uniqueid, const std::string& peer_text) {
  auto found = std::ranges::find_if(attempts.attempts, [&](const PairingAttempt& a) {
    return std::holds_alternative<PairingAttempt::Ready>(a.stage) && a.uniqueid == uniqueid && a.peer == peer_text;
  });
  return found == attempts.attempts.end() ? nullptr : &*found;
}

std::optional<std::string> query_value(const NvRequest& request, const char* name) {
  auto found = request.query.find(name);
  if (found == request.query.end()) return std::nullopt;
  return found->second;
}

bool sign_sha256(EVP_PKEY* key, std::span<const std::uint8_t> data, Bytes& signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t length = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  if (EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()) != 1) return false;
  signature.resize(length);
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, data.data(), data.size()) != 1) return false;
  signature.resize(length);
  return true;
}

bool verify_rsa_sha256(std::span<const std::uint8_t> public_key_info, std::span<const std::uint8_t> data,
                       std::span<const std::uint8_t> signature) {
  const unsigned char* cursor = public_key_info.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PUBKEY(nullptr, &cursor, static_cast<long>(public_key_info.size())), EVP_PKEY_free);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return false;
  if (signature.size() != static_cast<std::size_t>(EVP_PKEY_get_size(key.get()))) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

using NativeSize = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

// "WxH" (or "WXH", blanks around each number); none when it is not two u32 numbers.
NativeSize parse_native_size(const NvRequest& request) {
  auto native = query_value(request, "x-ls-native");
  if (!native) return std::nullopt;
  auto cut = native->find_first_of("xX");
  if (cut == std::string::npos) return std::nullopt;
  std::string_view size(*native);
  auto width = core::parse_decimal_as<std::uint32_t>(core::trim_unicode_space(size.substr(0, cut)));
  auto height = core::parse_decimal_as<std::uint32_t>(core::trim_unicode_space(size.substr(cut + 1)));
  if (!width || !height) return std::nullopt;
  return std::pair{*width, *height};
}

// Lets go of an attempt whose request ends inside one of its waits without an answer: the
// connection task drops a request whose client hung up, and the host's stop drops them all.
// Without this the attempt (and an admission request) would stay held by nobody.
class WaitAbandonGuard {
 public:
  WaitAbandonGuard(const ServiceHost& host, std::uint64_t attempt, bool cancel_admission)
      : host_(host), attempt_(attempt), cancel_admission_(cancel_admission) {}
  WaitAbandonGuard(const WaitAbandonGuard&) = delete;
  WaitAbandonGuard& operator=(const WaitAbandonGuard&) = delete;
  ~WaitAbandonGuard() {
    if (!armed_) return;
    if (cancel_admission_) cancel_pending_admission_of(*host_.admission, attempt_);
    clear_attempt(host_, attempt_);
  }
  // The wait came back: the caller handles the outcome itself.
  void returned() { armed_ = false; }

 private:
  const ServiceHost& host_;
  std::uint64_t attempt_;
  bool cancel_admission_;
  bool armed_ = true;
};

// What getservercert needs to build the session once the PIN is known.
struct PinOutcome {
  std::string pin;
  std::optional<core::OneshotReceiver<std::uint8_t>> decision;
};

// The newcomer's getservercert, as the attempts keep it.
struct Newcomer {
  std::uint64_t number = 0;
  std::string uniqueid;
  std::string device_name;
  std::string peer;
  std::string fingerprint;
  bool typed_pin = false;
  PeerReach reach = PeerReach::Outside;
  std::size_t bytes = 0;
};

// The paired device whose key the client sent, by name: what it claims to be. A device key is
// sent in the clear with every request, so it is shown to the person, never taken as proof.
std::string claimed_device(const ServiceHost& host, const std::string& device_key) {
  auto known = locked_paired_by_device_key(host, device_key);
  return known ? known->second : std::string();
}

// The program's own clients: the PIN is the confirmation code, and a person (on the page or on a
// trusted device) must let the client in, whatever device key it sends.
std::variant<NvReply, PinOutcome> confirmation_code_path(const ServiceHost& host, const Newcomer& newcomer,
                                                         const std::string& device_key, const std::string& salt,
                                                         const CertDer& client_der) {
  PinOutcome outcome;
  outcome.pin = pairing_confirmation_code(host.identity->cert_der, client_der, salt);
  auto decision = begin_pending_admission(*host.admission, newcomer.uniqueid, newcomer.device_name, outcome.pin,
                                          newcomer.peer, core::unix_now(), claimed_device(host, device_key),
                                          newcomer.number);
  if (!decision) {
    clear_attempt(host, newcomer.number);
    return unpaired_reply(409, "Another device is waiting to be let in");
  }
  outcome.decision = std::move(*decision);
  return outcome;
}

// Gives the newcomer a place among the waiting attempts (place_attempt), or answers why it
// cannot. Attempts that have gone, and those that gave their places up, are let go outside the lock.
std::optional<NvReply> reserve_attempt(const ServiceHost& host, const Newcomer& newcomer,
                                       core::OneshotSender<std::uint8_t> displaced_sender) {
  std::vector<PairingAttempt> gone;
  PlaceOutcome placed;
  auto reserved = host.admission->pairing_attempts.with([&](PairingAttempts& attempts) {
    auto now = steady_clock::now();
    gone = take_gone_attempts(attempts, now);
    placed = place_attempt(
        attempts,
        PairingAttempt{newcomer.number, newcomer.uniqueid, newcomer.device_name, newcomer.peer, newcomer.fingerprint,
                       newcomer.typed_pin, now, now, PairingAttempt::Waiting{std::move(displaced_sender)},
                       newcomer.reach, newcomer.bytes},
        pairing_queue_budget);
  });
  settle_gone_attempts(*host.admission, std::move(gone));
  // Pushed out, not ended by their clients: nothing to report of them but the busy answer.
  for (const auto& out : placed.displaced) cancel_pending_admission_of(*host.admission, out.number);
  if (!reserved) return xml_reply(500, "Internal error");
  if (!placed.refused) return std::nullopt;
  if (*placed.refused == PlaceRefusal::SameUniqueid)
    return unpaired_reply(409, "A pairing session with this uniqueid already exists");
  return unpaired_reply(409, "Another client is pairing right now");
}

// Other clients: the person at the PC types the PIN the client shows, within the PIN wait.
asio::awaitable<std::variant<NvReply, PinOutcome>> typed_pin_path(const ServiceHost& host, const Newcomer& newcomer,
                                                                  const std::string& device_key,
                                                                  core::OneshotReceiver<std::uint8_t>& displaced,
                                                                  const RouteOptions& options) {
  auto [pin_sender, pin_receiver] = core::oneshot_channel<std::optional<std::string>>();
  if (!host.admission->pin_requests.send(PinRequest{newcomer.uniqueid, newcomer.device_name, std::move(pin_sender),
                                                    newcomer.number, newcomer.peer, core::unix_now(),
                                                    claimed_device(host, device_key)})) {
    clear_attempt(host, newcomer.number);
    co_return unpaired_reply(503, "No one can enter the PIN on this host");
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, options.pin_wait);
  WaitAbandonGuard abandon(host, newcomer.number, false);
  auto waited = co_await (pin_receiver.recv() || displaced.recv() || timer.async_wait(asio::use_awaitable));
  abandon.returned();
  std::optional<std::string> pin;
  if (auto* answer = std::get_if<0>(&waited); answer && *answer) pin = **answer;
  if (!pin) {
    clear_attempt(host, newcomer.number);
    if (is_pairing_refused(*host.admission, newcomer.fingerprint, newcomer.uniqueid, newcomer.peer, newcomer.reach))
      co_return unpaired_reply(403, std::string(refused_message));
    if (waited.index() == 1) co_return unpaired_reply(409, "Another client is pairing right now");
    co_return unpaired_reply(408, "PIN entry timed out or was cancelled");
  }
  PinOutcome outcome;
  outcome.pin = std::string(core::trim_unicode_space(*pin));
  co_return outcome;
}

PairingSession new_pairing_session(ParsedCertificate& client, const Bytes& salt, const std::string& pin,
                                   const std::string& uniqueid, const std::string& device_name, NativeSize native) {
  PairingSession session;
  session.client_cert_der = std::move(client.der);
  session.client_cert_signature = std::move(client.signature);
  session.client_public_key = std::move(client.public_key_info);
  auto key = sha256({salt, bytes_of(pin)});
  std::copy_n(key.begin(), 16, session.aes_key.begin());
  session.server_secret = random_bytes16();
  session.server_challenge = random_bytes16();
  session.uniqueid = uniqueid;
  session.device_name = device_name;
  session.native_size = native;
  return session;
}

asio::awaitable<NvReply> getservercert(const NvRequest& request, std::shared_ptr<const ServiceHost> host,
                                       const RouteOptions& options, const std::string& uniqueid,
                                       const std::string& device_name, const std::string& device_key,
                                       const std::string& peer_text, NativeSize native) {
  auto salt = query_value(request, "salt");
  auto clientcert = query_value(request, "clientcert");
  if (!salt || !clientcert) co_return unpaired_reply(400, "Missing salt or clientcert");
  // Checked before anyone is asked for a PIN or a place is taken: a malformed request from a
  // stranger must hold neither.
  auto salt_bytes = hex_decode(*salt);
  if (!salt_bytes || salt_bytes->size() != 16) co_return pairing_error_reply(PairError::Invalid);
  auto cert_bytes = hex_decode(*clientcert);
  if (!cert_bytes) co_return pairing_error_reply(PairError::Invalid);
  auto parsed = parse_certificate_pem(std::string(cert_bytes->begin(), cert_bytes->end()));
  if (!parsed) co_return pairing_error_reply(PairError::BadCertificate);
  // Held back by what the person at the PC refused (pairing_ledger.h): no prompt again, and no
  // place taken.
  Newcomer newcomer{0,
                    uniqueid,
                    device_name,
                    peer_text,
                    cert_fingerprint16(parsed->der),
                    query_value(request, "larkspool") != "1",
                    peer_reach(request.peer_ip, request.relayed),
                    pairing_attempt_bytes(parsed->der.size(), uniqueid.size(), device_name.size())};
  if (is_pairing_refused(*host->admission, newcomer.fingerprint, uniqueid, peer_text, newcomer.reach))
    co_return unpaired_reply(403, std::string(refused_message));

  newcomer.number = next_attempt_number();
  auto [displaced_sender, displaced] = core::oneshot_channel<std::uint8_t>();
  if (auto refused = reserve_attempt(*host, newcomer, std::move(displaced_sender))) co_return std::move(*refused);
  // A refusal said while this request looked (the place it took freed by that refusal) holds too.
  if (is_pairing_refused(*host->admission, newcomer.fingerprint, uniqueid, peer_text, newcomer.reach)) {
    clear_attempt(*host, newcomer.number);
    co_return unpaired_reply(403, std::string(refused_message));
  }

  std::variant<NvReply, PinOutcome> path;
  if (!newcomer.typed_pin) {
    path = confirmation_code_path(*host, newcomer, device_key, *salt, parsed->der);
  } else {
    path = co_await typed_pin_path(*host, newcomer, device_key, displaced, options);
  }
  if (auto* reply = std::get_if<NvReply>(&path)) co_return std::move(*reply);
  PinOutcome outcome = std::move(std::get<PinOutcome>(path));

  auto session = new_pairing_session(*parsed, *salt_bytes, outcome.pin, uniqueid, device_name, native);
  // Only this attempt's own place becomes ready: one that lost its place ends here.
  PairingAttempt::Waiting dropped;
  bool placed =
      host->admission->pairing_attempts
          .with([&](PairingAttempts& attempts) {
            auto* attempt = attempt_numbered(attempts, newcomer.number);
            if (attempt == nullptr) return false;
            if (auto* waiting = std::get_if<PairingAttempt::Waiting>(&attempt->stage)) dropped = std::move(*waiting);
            attempt->stage = PairingAttempt::Ready{std::move(outcome.decision), device_key, std::move(session), false};
            attempt->started = attempt->last_step = steady_clock::now();
            return true;
          })
          .value_or(false);
  if (!placed) {
    cancel_pending_admission_of(*host->admission, newcomer.number);
    co_return unpaired_reply(409, "Another client is pairing right now");
  }

  XmlReply reply;
  reply_paired(reply, true);
  xml_push_text(reply, "plaincert", core::hex_upper(bytes_of(host->identity->cert_pem)));
  // A device key proves nothing: a person lets every client in.
  xml_push_u8(reply, "LsRebound", 0);
  co_return NvReply{std::move(reply)};
}

// Before the first step of a confirmation-code attempt: wait for the person's answer once.
asio::awaitable<std::optional<NvReply>> admission_wait(const ServiceHost& host, const std::string& uniqueid,
                                                       const std::string& peer_text, const RouteOptions& options) {
  std::uint64_t attempt = 0;
  std::string fingerprint;
  PeerReach reach = PeerReach::Outside;
  auto taken = host.admission->pairing_attempts.with(
      [&](PairingAttempts& attempts) -> std::optional<core::OneshotReceiver<std::uint8_t>> {
        auto* held = ready_attempt_of(attempts, uniqueid, peer_text);
        if (held == nullptr) return std::nullopt;
        auto& ready = std::get<PairingAttempt::Ready>(held->stage);
        if (!ready.decision) return std::nullopt;
        attempt = held->number;
        fingerprint = held->cert_fingerprint;
        reach = held->reach;
        ready.awaiting_admission = true;
        return std::exchange(ready.decision, std::nullopt);
      });
  if (!taken) co_return xml_reply(500, "Internal error");
  if (!*taken) co_return std::nullopt;

  asio::steady_timer timer(co_await asio::this_coro::executor, options.admission_wait);
  WaitAbandonGuard abandon(host, attempt, true);
  auto waited = co_await ((*taken)->recv() || timer.async_wait(asio::use_awaitable));
  abandon.returned();
  std::optional<std::uint8_t> answer;
  if (auto* received = std::get_if<0>(&waited)) answer = *received;
  if (answer && *answer == 0) {
    // Let in: its steps run from now, within their grace.
    host.admission->pairing_attempts.with([&](PairingAttempts& attempts) {
      if (auto* held = attempt_numbered(attempts, attempt)) {
        if (auto* ready = std::get_if<PairingAttempt::Ready>(&held->stage)) ready->awaiting_admission = false;
        held->last_step = steady_clock::now();
      }
    });
    co_return std::nullopt;
  }
  if (answer) {
    // Remembered before the place is free: a newcomer that finds it free finds the refusal too.
    remember_refused_pairing(*host.admission, fingerprint, uniqueid, peer_text, reach);
    clear_attempt(host, attempt);
    co_return unpaired_reply(403, "The person said no");
  }
  cancel_pending_admission_of(*host.admission, attempt);
  clear_attempt(host, attempt);
  co_return unpaired_reply(408, "Nobody answered in time");
}

NvReply pairing_step(const ServiceHost& host, const NvRequest& request, const std::string& uniqueid,
                     const std::string& peer_text, NativeSize native, const std::filesystem::path& driver_file) {
  std::optional<PairingAttempt> ended;  // released outside the lock
  bool wrong_pin = false;
  bool completed = false;
  NativeSize paired_native;
  std::optional<std::pair<std::string, std::string>> replaced;
  auto served = host.admission->pairing_attempts.with([&](PairingAttempts& attempts) -> NvReply {
    auto* held = ready_attempt_of(attempts, uniqueid, peer_text);
    if (held == nullptr) return unpaired_reply(400, "No pairing session for this uniqueid");
    auto& ready = std::get<PairingAttempt::Ready>(held->stage);
    if (native) ready.session.native_size = native;
    PairStepResult result = std::unexpected(PairError::Invalid);
    if (auto value = query_value(request, "clientchallenge")) {
      result = pair_client_challenge(ready.session, host.identity->cert_signature, *value);
    } else if (auto value = query_value(request, "serverchallengeresp")) {
      result = pair_server_challenge_response(ready.session, host.identity->signing_key.get(), *value);
    } else if (auto value = query_value(request, "clientpairingsecret")) {
      result = pair_client_pairing_secret(ready.session, *value);
    }
    if (!result) {
      wrong_pin = result.error() == PairError::IncorrectPin;
      ended = take_attempt(attempts, held->number);
      return pairing_error_reply(result.error());
    }
    held->last_step = steady_clock::now();
    XmlReply reply;
    reply_paired(reply, true);
    if (result->extra) xml_push_text(reply, result->extra->first, result->extra->second);
    if (ready.session.phase == 3) {
      const PairingSession& session = ready.session;
      // A pairing that paired.json does not keep would be gone after a restart: not done.
      auto recorded = host.paired->change([&](PairedClients& clients) {
        record_pairing(clients, session.uniqueid, session.device_name, session.client_cert_der, ready.device_key);
        // The entry whose device key it sent stays until the person says on the page which goes.
        if (auto key = find_paired_key(clients, session.uniqueid, session.client_cert_der))
          replaced = replaced_by(clients, *key);
        return true;
      });
      if (recorded) paired_native = session.native_size;
      // `session` and `ready` belong to the attempt taken out here: not read after it.
      ended = take_attempt(attempts, held->number);
      if (!recorded) return unpaired_reply(500, "The host could not save the pairing");
      completed = true;
    }
    return NvReply{std::move(reply)};
  });
  if (!served) return xml_reply(500, "Internal error");
  if (ended && (wrong_pin || completed)) report_pairing_end(*host.admission, *ended, completed);
  if (ended && completed && replaced) {
    send_server_event(*host.notices, ServerEvent{ServerEvent::DeviceRepaired{ended->device_name, ended->peer,
                                                                             replaced->first, replaced->second}});
  }
  // Only a client that completed pairing adds its size, and only the latest few such stay.
  // The record is kept in the host's folder, beside paired.json.
  if (paired_native && !driver_file.empty())
    (void)add_native_display_size(driver_file, native_sizes_record_path(host.config->paired_path.parent_path()),
                                  paired_native->first, paired_native->second);
  return std::move(*served);
}

}  // namespace

NvReply pairing_error_reply(PairError error) {
  switch (error) {
    case PairError::Invalid: return unpaired_reply(400, "Invalid pairing request");
    case PairError::BadCertificate: return unpaired_reply(400, "Invalid client certificate");
    case PairError::UnexpectedPhase: return unpaired_reply(400, "Unexpected pairing phase");
    case PairError::IncorrectPin: return unpaired_reply(401, "Incorrect PIN");
    case PairError::BadSignature: return unpaired_reply(401, "Client signature verification failed");
  }
  return unpaired_reply(400, "Invalid pairing request");
}

std::vector<std::uint8_t> aes128_ecb_zero_padded(std::span<const std::uint8_t, 16> key,
                                                 std::span<const std::uint8_t> data, bool encrypt) {
  Bytes padded(data.begin(), data.end());
  padded.resize((padded.size() + 15) / 16 * 16, 0);
  Bytes out(padded.size() + 16);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int length = 0;
  if (!padded.empty()) EVP_CipherUpdate(ctx.get(), out.data(), &length, padded.data(), static_cast<int>(padded.size()));
  out.resize(padded.size());
  return out;
}

PairStepResult pair_client_challenge(PairingSession& session, std::span<const std::uint8_t> host_cert_signature,
                                     std::string_view value) {
  if (session.phase != 0) return std::unexpected(PairError::UnexpectedPhase);
  auto encrypted = hex_decode(value);
  if (!encrypted || encrypted->size() < 16) return std::unexpected(PairError::Invalid);
  auto plain = aes128_ecb_zero_padded(session.aes_key, *encrypted, false);
  std::span<const std::uint8_t> challenge(plain.data(), 16);
  auto hash = sha256({challenge, host_cert_signature, session.server_secret});
  hash.insert(hash.end(), session.server_challenge.begin(), session.server_challenge.end());
  auto response = aes128_ecb_zero_padded(session.aes_key, hash, true);
  session.phase = 1;
  return PairStepReply{std::pair{std::string("challengeresponse"), core::hex_upper(response)}};
}

PairStepResult pair_server_challenge_response(PairingSession& session, EVP_PKEY* host_key, std::string_view value) {
  if (session.phase != 1) return std::unexpected(PairError::UnexpectedPhase);
  auto encrypted = hex_decode(value);
  if (!encrypted || encrypted->size() < 32) return std::unexpected(PairError::Invalid);
  auto plain = aes128_ecb_zero_padded(session.aes_key, *encrypted, false);
  Bytes signature;
  // Signing with the host's own valid key does not fail; if it ever did, the client cannot go on.
  if (host_key == nullptr || !sign_sha256(host_key, session.server_secret, signature))
    return std::unexpected(PairError::Invalid);
  session.client_hash.assign(plain.begin(), plain.begin() + 32);
  Bytes secret(session.server_secret.begin(), session.server_secret.end());
  secret.insert(secret.end(), signature.begin(), signature.end());
  session.phase = 2;
  return PairStepReply{std::pair{std::string("pairingsecret"), core::hex_upper(secret)}};
}

PairStepResult pair_client_pairing_secret(PairingSession& session, std::string_view value) {
  if (session.phase != 2) return std::unexpected(PairError::UnexpectedPhase);
  auto bytes = hex_decode(value);
  if (!bytes || bytes->size() < 17) return std::unexpected(PairError::Invalid);
  std::span<const std::uint8_t> client_secret(bytes->data(), 16);
  std::span<const std::uint8_t> client_signature(bytes->data() + 16, bytes->size() - 16);
  auto expected = sha256({session.server_challenge, session.client_cert_signature, client_secret});
  if (expected != session.client_hash) return std::unexpected(PairError::IncorrectPin);
  if (!verify_rsa_sha256(session.client_public_key, client_secret, client_signature))
    return std::unexpected(PairError::BadSignature);
  session.phase = 3;
  return PairStepReply{};
}

std::string pairing_confirmation_code(std::span<const std::uint8_t> host_cert_der,
                                      std::span<const std::uint8_t> client_cert_der, std::string_view salt_text) {
  auto length_of = [](std::size_t size) {
    std::array<std::uint8_t, 4> bytes{};
    core::put_be32(bytes.data(), static_cast<std::uint32_t>(size));
    return bytes;
  };
  auto host_len = length_of(host_cert_der.size());
  auto client_len = length_of(client_cert_der.size());
  auto salt_len = length_of(salt_text.size());
  auto digest = sha256({bytes_of("Larkspool pairing v1"), host_len, host_cert_der, client_len, client_cert_der,
                        salt_len, bytes_of(salt_text)});
  std::uint32_t n = core::get_be32(digest.data());
  return fmt::format("{:06}", n % 1000000);
}

std::string pairing_device_name(const std::map<std::string, std::string>& query) {
  std::optional<std::string> raw;
  if (auto lark = query.find("larkname"); lark != query.end() && !core::trim_unicode_space(lark->second).empty()) {
    raw = lark->second;
  } else if (auto device = query.find("devicename"); device != query.end()) {
    raw = device->second;
  }
  if (!raw) return "client";
  // The person picks the attempt by this name: nothing in it may hide or make it read as another.
  std::string name = core::readable_name(*raw, max_device_name_chars);
  return name.empty() ? "client" : name;
}

std::string parse_device_key(const std::map<std::string, std::string>& query) {
  auto found = query.find("larkid");
  if (found == query.end()) return {};
  auto key = core::trim_unicode_space(found->second);
  if (key.size() < 8 || key.size() > 128) return {};
  for (char c : key) {
    if (c < '!' || c > '~') return {};
  }
  return std::string(key);
}

asio::awaitable<NvReply> handle_pair(NvRequest request, std::shared_ptr<const ServiceHost> host,
                                     const RouteOptions& options) {
  auto uniqueid = query_value(request, "uniqueid");
  if (!uniqueid) co_return unpaired_reply(400, "Missing uniqueid");
  // The pairing is stored and acted on under it: a standard client's has 16 characters.
  if (uniqueid->size() > max_uniqueid_bytes) co_return unpaired_reply(400, "uniqueid longer than 64 bytes");
  std::string peer_text = request.peer_ip ? request.peer_ip->to_string() : std::string();
  std::string device_name = pairing_device_name(request.query);
  std::string device_key = parse_device_key(request.query);
  NativeSize native = parse_native_size(request);
  auto phrase = query_value(request, "phrase");
  if (phrase == "getservercert") {
    // Named before it is awaited (core/async/coroutine_rules.h).
    auto exchange = getservercert(request, std::move(host), options, *uniqueid, device_name, device_key, peer_text,
                                  native);
    co_return co_await std::move(exchange);
  }
  // Over HTTPS the router answers for the certificate; a plain request shows none.
  if (phrase == "pairchallenge") co_return xml_reply(200, std::nullopt, "<paired>0</paired>");
  if (request.query.contains("clientchallenge")) {
    if (auto refused = co_await admission_wait(*host, *uniqueid, peer_text, options)) co_return std::move(*refused);
  }
  co_return pairing_step(*host, request, *uniqueid, peer_text, native, options.displays.virtual_driver_file);
}

bool pairing_given_up(const ServiceHost& host, const std::string& uniqueid, const std::string& peer_text) {
  std::optional<PairingAttempt> ended;
  host.admission->pairing_attempts.with([&](PairingAttempts& attempts) {
    auto* held = ready_attempt_of(attempts, uniqueid, peer_text);
    if (held == nullptr || !held->typed_pin) return;
    if (std::get<PairingAttempt::Ready>(held->stage).session.phase < 1) return;
    ended = take_attempt(attempts, held->number);
  });
  if (ended) report_pairing_end(*host.admission, *ended, false);
  return ended.has_value();
}

}  // namespace larkspool::stream_host
