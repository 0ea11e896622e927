// The encrypted link handshake, PC side (always the Noise initiator).
#include "client-vh/link/link_handshake.h"

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>

#include <fmt/format.h>

#include "client-vh/link/noise_link.h"
#include "core/async/as_result.h"
#include "core/net/private_socket.h"
#include "core/text/ascii.h"
#include "core/text/utf8.h"

namespace larkspool::client_vh {

namespace {

using asio::ip::tcp;

using core::as_result;

LinkOutcome failed(LinkError error) { return LinkFailed{std::move(error)}; }
LinkOutcome failed_io(core::Error error) { return failed(LinkError::from_io(std::move(error))); }
LinkOutcome failed_text(std::string text) { return failed(LinkError::handshake(std::move(text))); }

// Writing the raw handshake frame; its only Errc::invalid is content over 65535 bytes.
LinkError frame_write_error(core::Error error) {
  if (error.code == core::Errc::invalid) return LinkError{LinkError::Kind::TooLarge};
  return LinkError::from_io(std::move(error));
}

// The byte is a by-value parameter, so it lives in the coroutine's frame and the buffer pointing
// at it stays valid while the write is pending.
asio::awaitable<core::Result<void>> write_byte(tcp::socket& socket, std::uint8_t byte) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(&byte, 1), as_result);
  if (ec) co_return std::unexpected(link_io_error(ec));
  co_return core::Result<void>{};
}

asio::awaitable<core::Result<std::uint8_t>> read_byte(tcp::socket& socket) {
  std::uint8_t byte = 0;
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&byte, 1), as_result);
  if (ec) co_return std::unexpected(link_io_error(ec));
  co_return byte;
}

// The first plaintext the server sends under the transport keys.
asio::awaitable<core::Result<Bytes>> first_plaintext(ByteReader& reader) {
  // One read_some rather than read_exact, because the length of the server's first data is not
  // known here: whatever arrives, from 1 to 4096 bytes, is enough. The buffer is then cut to that
  // count so that ReplayReader hands back no padding.
  Bytes buffer(4096);
  auto n = co_await reader.read_some(buffer);
  if (!n) co_return std::unexpected(std::move(n.error()));
  if (*n == 0) co_return std::unexpected(early_eof());
  buffer.resize(*n);
  co_return buffer;
}

// Hands back bytes already read before it reads on; reads never mix two of the inner reader's reads.
class ReplayReader final : public ByteReader {
 public:
  ReplayReader(Bytes held, std::unique_ptr<ByteReader> inner) : held_(std::move(held)), inner_(std::move(inner)) {}
  asio::awaitable<core::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    // With 10 bytes held and a buffer of 4, the calls return 4, 4 and 2, and the next one goes to
    // the inner reader. The last held piece is returned short instead of being topped up, so a
    // caller gets it without waiting on the network.
    if (position_ < held_.size()) {
      std::size_t n = std::min(buffer.size(), held_.size() - position_);
      std::memcpy(buffer.data(), held_.data() + position_, n);
      position_ += n;
      co_return n;
    }
    co_return co_await inner_->read_some(buffer);
  }

 private:
  Bytes held_;
  std::size_t position_ = 0;
  std::unique_ptr<ByteReader> inner_;
};

// Pins under the store's lock; with no store (or a poisoned lock) nothing is pinned.
std::optional<LinkError> pin_server(LinkStoreSlot& slot, const std::string& server_id, const core::Key32& key,
                                    const std::string& label, const core::Log& log) {
  // The result has two layers: the outer one tells whether the lock was had, the inner one whether
  // the pin was saved. Only a failed save becomes an error.
  auto saved = slot.with([&](std::shared_ptr<LinkStore>& store) -> core::Result<void> {
    if (!store) return {};
    return pin_link_peer(*store, server_id, key, label, log);
  });
  if (saved && !*saved) return LinkError::handshake("no se pudo fijar la estática: " + saved->error().detail);
  return std::nullopt;
}

// Turns "[::1]" into "::1", because the address parser takes an IPv6 literal without the brackets
// that ServerAddress keeps. A host with only one of the brackets is left as it is.
std::string strip_brackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

asio::awaitable<core::Result<tcp::socket>> resolve_and_connect(std::string host, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  std::error_code literal_error;
  auto literal = asio::ip::make_address(host, literal_error);
  if (!literal_error) {
    // An address literal needs no lookup (and no resolver thread that a time limit cannot stop).
    endpoints.emplace_back(literal, port);
  } else {
    tcp::resolver resolver(executor);
    // The port is already a number, so numeric_service keeps the resolver from looking it up as a
    // service name.
    auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                                         as_result);
    if (ec) co_return core::fail(core::Errc::io, ec.message());
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) co_return core::fail(core::Errc::io, "could not resolve to any address");
  core::Error last{core::Errc::io, {}, {}};
  // Endpoints are tried in order and the first that connects wins. Each gets a fresh socket, so a
  // failed attempt leaves no state for the next. If all fail, the caller sees the error of the
  // last one only; the list is not empty here, so that error has been filled in.
  for (const auto& endpoint : endpoints) {
    tcp::socket socket(executor);
    auto ec = co_await core::connect_private(socket, endpoint);
    if (!ec) co_return std::move(socket);
    last = link_io_error(ec);
  }
  co_return std::unexpected(std::move(last));
}

}  // namespace

core::Error time_limit_error(std::string_view what, std::chrono::steady_clock::duration limit) {
  // The limit is turned into fractional seconds and printed without trailing zeros: 1500 ms reads
  // "1.5 s" and 5000 ms reads "5 s".
  double seconds = std::chrono::duration<double>(limit).count();
  return core::Error{core::Errc::timeout, fmt::format("{}: sin respuesta en {:g} s", what, seconds), {}};
}

// Gives the text that connect.cpp puts after "cifrado: ", such as Rejected(3). Free texts are
// quoted, which keeps them apart from the kind's name. The "?" is reached only by a value outside
// the enum.
std::string link_error_debug(const LinkError& error) {
  switch (error.kind) {
    case LinkError::Kind::Io: return "Io(" + core::debug_quoted(error.io.detail) + ")";
    case LinkError::Kind::Handshake: return "Handshake(" + core::debug_quoted(error.text) + ")";
    case LinkError::Kind::StaticMismatch: return "StaticMismatch";
    case LinkError::Kind::Rejected: return fmt::format("Rejected({})", error.answer);
    case LinkError::Kind::TooLarge: return "TooLarge";
  }
  return "?";
}

// The answer carries weight: with no pin and no pairing code, plan_link accepts a server as a
// first contact only if this is true. Loopback counts as local in both families.
bool is_local_network_address(const asio::ip::address& address) {
  auto local_v4 = [](const asio::ip::address_v4& v4) {
    auto b = v4.to_bytes();
    // The mask keeps the high four bits of the second byte, which covers 172.16 to 172.31: 20 &
    // 0xF0 is 16 and matches, 32 & 0xF0 is 32 and does not.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254) || b[0] == 127;
  };
  if (address.is_v4()) return local_v4(address.to_v4());
  const auto v6 = address.to_v6();
  if (v6.is_loopback()) return true;
  if (v6.is_v4_mapped()) return local_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  return (v6.to_bytes()[0] & 0xFE) == 0xFC;  // unique local, fc00::/7
}

// Stretches the typed code into the 32-byte key that the psk3 handshake needs. The server id goes
// into the extract step too, so one code gives different keys for different servers. The phone has
// to derive the same bytes, so a change to the inputs or the info text breaks pairing with it.
core::Key32 derive_pairing_psk(std::string_view server_id, std::string_view code) {
  auto bytes = [](std::string_view text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  core::Key32 prk = core::hkdf_sha256_extract(bytes(server_id), bytes(code));
  auto okm = core::hkdf_sha256_expand(prk, bytes(pairing_psk_info), 32);
  core::wipe(prk);
  core::Key32 psk{};
  // One expand block of 32 bytes cannot fail.
  if (okm) {
    std::copy(okm->begin(), okm->end(), psk.begin());
    core::wipe(*okm);
  }
  return psk;
}

// Noise mixes the prologue into the handshake hash, so the handshake fails if the two sides hold
// different modes, even though the mode byte itself travels in the clear. The mode sits at index
// 16, so the text has to fit in the 16 bytes before it.
std::array<std::uint8_t, 17> link_prologue(std::uint8_t mode) {
  std::array<std::uint8_t, 17> prologue{};
  std::memcpy(prologue.data(), link_prologue_text.data(), link_prologue_text.size());
  prologue[16] = mode;
  return prologue;
}

// The refusal_status function in connect.cpp maps the same numbers to the page's keys, so a new
// answer needs a case in both places. An unknown number falls back to the general text.
std::string_view pairing_refusal_text(std::uint8_t answer) {
  switch (answer) {
    case 1:
      return "Para reconocer tu servidor por primera vez, ten un mando enchufado en el móvil y hazlo en tu red local.";
    case 2: return "Abre el emparejamiento en el móvil e inténtalo de nuevo.";
    case 3: return "Demasiados intentos. Espera cinco minutos y reintenta.";
    case 4: return "El cliente y el servidor tienen versiones incompatibles. Actualiza los dos.";
    default: return "El servidor rechazó la conexión cifrada.";
  }
}

asio::awaitable<core::Result<tcp::socket>> connect_tcp(std::string host, std::uint16_t port,
                                                       std::chrono::steady_clock::duration limit) {
  // One limit spans the name lookup and the attempts on all endpoints together; it does not start
  // again for each endpoint.
  auto connected = co_await within_limit(resolve_and_connect(strip_brackets(std::move(host)), port), limit,
                                         "conectando");
  // The limit stands for the system's own connect timeout, which would come minutes later.
  if (!connected && connected.error().code == core::Errc::timeout) connected.error().system_error = ETIMEDOUT;
  co_return connected;
}

namespace {

// What the handshake goes on with once the server has named itself and the mode is chosen.
struct LinkPlan {
  std::string server_id;
  bool local = false;
  // The mode tells which key is present: Pinned comes with pin, Pairing with psk, FirstContact
  // with neither. The message exchange dereferences pin in Pinned mode without asking again, so
  // plan_link has to keep the two in step.
  LinkMode mode = LinkMode::Pinned;
  std::optional<core::Key32> pin;
  std::optional<core::Key32> psk;
};

// The remote key is the static the server showed during the handshake. It is carried out beside
// the transport because pinning happens later, in the caller.
struct NoiseDone {
  core::NoiseTransport transport;
  core::Key32 remote{};
};

// Read before anything is read from the server.
std::optional<core::Key32> our_static_key(LinkStoreSlot& store) {
  // The result is empty on two levels: the outer when the lock could not be had, the inner when
  // there is no store or its hex does not give a key. Both end as nullopt. The copy inside the
  // result is wiped, which leaves the returned one for the caller to wipe.
  auto held = store.with([](std::shared_ptr<LinkStore>& link_store) -> std::optional<core::Key32> {
    if (!link_store) return std::nullopt;
    return key_from_hex(link_store->our_priv);
  });
  if (!held || !*held) return std::nullopt;
  std::optional<core::Key32> key = **held;
  core::wipe(**held);
  return key;
}

// The server speaks first: its id arrives in the clear, before our mode byte, because the choice
// of mode depends on whether that id has a pin. Until the Noise messages are through, the id is
// only a claim.
asio::awaitable<std::expected<std::string, LinkError>> read_server_id(tcp::socket& socket, const LinkLimits& limits) {
  auto id_frame = co_await within_limit(read_handshake_frame(socket), limits.handshake_read, "server_id");
  if (!id_frame) co_return std::unexpected(LinkError::from_io(std::move(id_frame.error())));
  if (id_frame->empty() || id_frame->size() > max_server_id)
    co_return std::unexpected(LinkError::handshake("server_id de longitud inválida"));
  std::string server_id(id_frame->begin(), id_frame->end());
  // A valid UTF-8 identifier passes even when it is not ASCII.
  if (!core::is_valid_utf8(server_id)) co_return std::unexpected(LinkError::handshake("server_id no es ASCII"));
  co_return server_id;
}

// The mode this connection asks for, or how it ends with nothing written.
std::expected<LinkPlan, LinkOutcome> plan_link(LinkStoreSlot& store, std::string server_id, bool local,
                                               const std::optional<std::string>& pairing_code, bool pinned_only) {
  LinkPlan plan{.server_id = std::move(server_id), .local = local};
  // A pin always wins, also over a pending code (which is then not used).
  auto pinned = store.with([&](std::shared_ptr<LinkStore>& held) -> std::optional<core::Key32> {
    if (!held) return std::nullopt;
    return pinned_key_for(held->peers, plan.server_id);
  });
  plan.pin = pinned ? *pinned : std::nullopt;
  // Comes before the code and the local network are looked at, so in pinned-only mode neither of
  // them can bring in a new server.
  if (!plan.pin && pinned_only) return std::unexpected(LinkNotRecognised{plan.server_id});
  if (plan.pin) {
    plan.mode = LinkMode::Pinned;
  } else if (pairing_code) {
    plan.mode = LinkMode::Pairing;
    // The psk is derived only here, so the other modes carry none and start_noise picks the plain
    // XX pattern for them.
    plan.psk = derive_pairing_psk(plan.server_id, *pairing_code);
  } else if (local) {
    plan.mode = LinkMode::FirstContact;
  } else {
    return std::unexpected(LinkPairingNeeded{});  // the socket closes with nothing written
  }
  return plan;
}

// The initiator's Noise state for the mode; the static key and the psk are wiped here.
std::expected<core::HandshakeState, LinkError> start_noise(LinkMode mode, core::Key32& static_private,
                                                           std::optional<core::Key32>& psk) {
  // With psk3 the key from the code is mixed in at the third message, so the first two go through
  // even when the codes differ. That is why pairing needs a confirmation after the handshake.
  const char* protocol = mode == LinkMode::Pairing ? "Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s"
                                                   : "Noise_XX_25519_ChaChaPoly_BLAKE2s";
  auto pattern = core::parse_noise_protocol(protocol);
  if (!pattern) {
    core::wipe(static_private);
    if (psk) core::wipe(*psk);
    return std::unexpected(LinkError::handshake("params: " + pattern.error().detail));
  }
  auto prologue = link_prologue(static_cast<std::uint8_t>(mode));
  core::NoiseConfig config{.pattern = *pattern,
                           .initiator = true,
                           .prologue = Bytes(prologue.begin(), prologue.end()),
                           .static_private = static_private,
                           .psk = psk};
  // The config now holds its own copies of the static key and the psk. The caller's copies and the
  // config's are wiped separately, on the failure paths as well.
  core::wipe(static_private);
  auto handshake = core::HandshakeState::create(config);
  core::wipe(config.static_private);
  if (config.psk) core::wipe(*config.psk);
  if (psk) core::wipe(*psk);
  if (!handshake) return std::unexpected(LinkError::handshake("init: " + handshake.error().detail));
  return std::move(*handshake);
}

// The mode byte out and the server's answer to it back.
asio::awaitable<std::optional<LinkError>> agree_mode(tcp::socket& socket, LinkMode mode, const LinkLimits& limits) {
  // The mode byte goes out bare, ahead of any Noise message. An answer of 0 means go on; any other
  // value is kept as the refusal number, which later picks the text shown to the user. The write
  // and the read each have their own full time limit.
  auto mode_byte = static_cast<std::uint8_t>(mode);
  if (auto r = co_await within_limit(write_byte(socket, mode_byte), limits.handshake_read, "modo"); !r)
    co_return LinkError::from_io(std::move(r.error()));
  auto answer = co_await within_limit(read_byte(socket), limits.handshake_read, "respuesta al modo");
  if (!answer) co_return LinkError::from_io(std::move(answer.error()));
  if (*answer != 0) co_return LinkError::rejected(*answer);
  co_return std::nullopt;
}

// Messages 1 to 3 of XX; a pinned server must show the static it was pinned with.
asio::awaitable<std::expected<NoiseDone, LinkOutcome>> exchange_noise_messages(tcp::socket& socket,
                                                                               core::HandshakeState& handshake,
                                                                               const LinkPlan& plan,
                                                                               const LinkLimits& limits) {
  // The three messages carry empty payloads from our side; they serve only to exchange keys. The
  // order is fixed by the XX pattern, and each step changes the handshake state, so none can be
  // repeated or skipped.
  auto message1 = handshake.write_message({});
  if (!message1) co_return std::unexpected(failed_text("msg1: " + message1.error().detail));
  if (auto r = co_await within_limit(write_handshake_frame(socket, *message1), limits.handshake_read, "mensaje 1"); !r)
    co_return std::unexpected(failed(frame_write_error(std::move(r.error()))));

  auto message2 = co_await within_limit(read_handshake_frame(socket), limits.handshake_read, "mensaje 2");
  if (!message2) co_return std::unexpected(failed_io(std::move(message2.error())));
  auto payload2 = handshake.read_message(*message2);
  if (!payload2) co_return std::unexpected(failed_text("msg2: " + payload2.error().detail));
  if (payload2->size() > noise_message_buffer)
    co_return std::unexpected(failed_text("msg2: carga de más de 1024 bytes"));

  // In XX the server's static key arrives encrypted in message 2, so it can be asked for only
  // after that message has been read.
  auto remote = handshake.remote_static();
  if (!remote) co_return std::unexpected(failed_text("sin estática remota"));
  // Has to stay ahead of message 3, which is the one that carries our own static key: a server
  // with an unexpected key is dropped before it gets ours. The pin is not touched here; the caller
  // decides what a changed identity means.
  if (plan.mode == LinkMode::Pinned && *remote != *plan.pin)
    co_return std::unexpected(LinkIdentityChanged{plan.server_id, plan.local});

  auto message3 = handshake.write_message({});
  if (!message3) co_return std::unexpected(failed_text("msg3: " + message3.error().detail));
  if (auto r = co_await within_limit(write_handshake_frame(socket, *message3), limits.handshake_read, "mensaje 3"); !r)
    co_return std::unexpected(failed(frame_write_error(std::move(r.error()))));

  // Split turns the finished handshake into the transport keys, so it has to follow message 3.
  auto transport = handshake.split();
  if (!transport) co_return std::unexpected(failed_text("transport: " + transport.error().detail));
  co_return NoiseDone{std::move(*transport), *remote};
}

// Pairing: message 3 is the first the code protects, and only the server reads it. Its first
// frame under the new keys is the proof that it holds the same code; only then is it pinned.
asio::awaitable<LinkOutcome> login_confirming_pairing(LinkHalves halves, LinkStoreSlot& store, const LinkPlan& plan,
                                                      const core::Key32& remote, const std::string& host,
                                                      std::string text1, std::string text2,
                                                      const HandshakeOptions& options, const core::Log& log) {
  const LinkLimits& limits = options.limits;
  // Uses send_login in place of the full login handshake, so that the announcement can wait until
  // the server has proved itself. The time limit for the login covers the sending only; the proof
  // has its own below.
  auto sent = co_await within_limit(send_login(std::move(halves), text1, text2, options.probes), limits.login, "login");
  if (!sent) co_return failed_text("login VH cifrado: " + sent.error().detail);
  // With a wrong code the server cannot read message 3, so no valid frame comes back. That shows
  // up here as a closed stream, a failed decryption or a timeout, and all of them end with nothing
  // pinned.
  auto proof = co_await within_limit(first_plaintext(*sent->connection.reader), limits.handshake_read,
                                     "confirmación del emparejamiento");
  if (!proof)
    co_return failed_text("el servidor no confirmó el emparejamiento (¿código equivocado?): " + proof.error().detail);
  if (auto error = pin_server(store, plan.server_id, remote, host, log)) co_return failed(std::move(*error));
  // The proof is also the start of the server's ordinary data. Without putting it back in front,
  // the next reader would begin in the middle of the stream.
  sent->connection.reader = std::make_unique<ReplayReader>(std::move(*proof), std::move(sent->connection.reader));
  // Comes after the pin, so a failed pairing announces nothing. The notes pointer is dereferenced,
  // so the caller must have set it in the options.
  announce_login(sent->caps, *options.notes, log, options.probes);
  co_return LinkConnected{std::move(sent->connection)};
}

}  // namespace

// Runs the whole encrypted connection: connect, read the server's id, choose the mode, agree on
// it, exchange the Noise messages, pin if the server is new, and log in. An early return drops the
// local socket, which closes it. The store pointer must not be null, though the slot may hold no
// store; that case ends as a missing client key. Parameters are taken by value because the
// coroutine outlives the call expression that started it.
asio::awaitable<LinkOutcome> connect_encrypted_link(std::shared_ptr<LinkStoreSlot> store, std::string host,
                                                    std::string text1, std::string text2,
                                                    std::optional<std::string> pairing_code, std::uint16_t port,
                                                    HandshakeOptions options, core::Log log) {
  const LinkLimits& limits = options.limits;
  auto socket = co_await connect_tcp(host, port, limits.connect);
  if (!socket) co_return failed_io(std::move(socket.error()));

  std::error_code ec;
  socket->set_option(tcp::no_delay(true), ec);  // a failure only costs latency

  // Local is judged by the address actually connected to, not by the host name given. If that
  // address cannot be read it stays false, which rules out a first contact. A function in
  // options.is_local replaces the built-in ranges.
  bool local = false;
  auto peer = socket->remote_endpoint(ec);
  if (!ec) local = options.is_local ? options.is_local(peer.address()) : is_local_network_address(peer.address());

  auto static_private = our_static_key(*store);
  if (!static_private) co_return failed_text("sin estática de cliente");
  auto server_id = co_await read_server_id(*socket, limits);
  if (!server_id) {
    // The key is normally wiped in start_noise. This return and the one after plan_link leave
    // before it runs, so they wipe the key themselves; a new early return up to that point has to
    // do the same.
    core::wipe(*static_private);
    co_return failed(std::move(server_id.error()));
  }
  auto plan = plan_link(*store, std::move(*server_id), local, pairing_code, options.pinned_only);
  if (!plan) {
    core::wipe(*static_private);
    co_return std::move(plan.error());
  }
  auto handshake = start_noise(plan->mode, *static_private, plan->psk);
  if (!handshake) co_return failed(std::move(handshake.error()));

  if (auto refused = co_await agree_mode(*socket, plan->mode, limits)) co_return failed(std::move(*refused));
  auto done = co_await exchange_noise_messages(*socket, *handshake, *plan, limits);
  if (!done) co_return std::move(done.error());

  // A first contact has no code to confirm, so the server is pinned as soon as the Noise messages
  // are through and before the login. A login that then fails leaves the pin in place, and the
  // next attempt runs in Pinned mode.
  if (plan->mode == LinkMode::FirstContact) {
    if (auto error = pin_server(*store, plan->server_id, done->remote, host, log)) co_return failed(std::move(*error));
  }

  LinkHalves halves = split_noise_link(std::move(*socket), std::move(done->transport));
  if (plan->mode == LinkMode::Pairing) {
    co_return co_await login_confirming_pairing(std::move(halves), *store, *plan, done->remote, host, std::move(text1),
                                                std::move(text2), options, log);
  }
  // Reached in Pinned and FirstContact modes, once the handshake is through but before the login
  // is known to succeed. Pairing has returned above and does not make this call.
  if (options.on_pinned_answer) options.on_pinned_answer();
  auto login = co_await within_limit(
      link_login_handshake(std::move(halves), text1, text2, options.notes, log, options.probes), limits.login, "login");
  if (!login) co_return failed_text("login VH cifrado: " + login.error().detail);
  co_return LinkConnected{std::move(*login)};
}

}  // namespace larkspool::client_vh
