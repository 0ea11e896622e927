// The encrypted link's handshake: server_id, trust mode, Noise XX / XXpsk3 as initiator, pin check
// or pinning, then the login over the Noise transport.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client-vh/link/link_message.h"
#include "client-vh/link/link_store.h"
#include "client-vh/link/login.h"
#include "core/log/log_sink.h"
#include "core/noise/noise.h"
#include "core/result.h"

namespace larkspool::client_vh {

// A mute server must not hang the bridge: every wait on it is bounded.
constexpr std::chrono::seconds link_connect_limit{10};
// Each read and write of the handshake, and the wait for the server's first encrypted frame after
// pairing. The server ticks once a second, so this is the link's silence limit.
constexpr std::chrono::seconds handshake_read_limit = link_silence_limit;
// Writing the login and the hello.
constexpr std::chrono::seconds login_limit{10};

struct LinkLimits {
  std::chrono::steady_clock::duration connect = link_connect_limit;
  std::chrono::steady_clock::duration handshake_read = handshake_read_limit;
  std::chrono::steady_clock::duration login = login_limit;
};

enum class LinkMode : std::uint8_t { Pairing = 1, Pinned = 2, FirstContact = 3 };

constexpr std::string_view link_prologue_text = "larkspool-link/1";
constexpr std::string_view pairing_psk_info = "larkspool pairing psk v1";
constexpr std::size_t max_server_id = 64;
constexpr std::size_t noise_message_buffer = 1024;

// The error of the link layer. Its debug form is the variant name, then its content in parentheses.
struct LinkError {
  enum class Kind { Io, Handshake, StaticMismatch, Rejected, TooLarge };
  Kind kind = Kind::Io;
  core::Error io{core::Errc::io, {}, {}};  // Io
  std::string text;                        // Handshake
  std::uint8_t answer = 0;                 // Rejected

  static LinkError from_io(core::Error error) { return LinkError{Kind::Io, std::move(error), {}, 0}; }
  static LinkError handshake(std::string text) { return LinkError{Kind::Handshake, {}, std::move(text), 0}; }
  static LinkError rejected(std::uint8_t answer) { return LinkError{Kind::Rejected, {}, {}, answer}; }
};
std::string link_error_debug(const LinkError& error);

struct LinkConnected {
  LinkConnection connection;
};
struct LinkFailed {
  LinkError error;
};
struct LinkPairingNeeded {};
struct LinkIdentityChanged {
  std::string server_id;
  bool local = false;
};
// Only pinned servers were wanted and this one is not pinned: nothing was written to it.
struct LinkNotRecognised {
  std::string server_id;
};
using LinkOutcome = std::variant<LinkConnected, LinkFailed, LinkPairingNeeded, LinkIdentityChanged, LinkNotRecognised>;

// Whether a peer address counts as the local network: private, link-local and loopback IPv4;
// ::1, fc00::/7 and IPv4-mapped forms of local IPv4. fe80::/10 is not local.
bool is_local_network_address(const asio::ip::address& address);
using PeerClassifier = std::function<bool(const asio::ip::address&)>;

struct HandshakeOptions {
  LinkLimits limits;
  PeerClassifier is_local;  // empty: is_local_network_address
  // A server that only knocked is met in pinned mode or not at all: no code, no first contact.
  bool pinned_only = false;
  LoginProbes probes;
  // Where the login's notes for the phone go; connect_to_server puts the context's queue here.
  std::shared_ptr<PhoneNoteQueue> notes = std::make_shared<PhoneNoteQueue>();
  // Called when a pinned server (or one pinned by this first contact) has proved its key, before
  // the login goes out: the phone has answered, whatever comes of the one-way login.
  std::function<void()> on_pinned_answer;
};

// HKDF-SHA-256, salt = server_id, input = the code as typed, info "larkspool pairing psk v1".
core::Key32 derive_pairing_psk(std::string_view server_id, std::string_view code);
// "larkspool-link/1" and the mode byte.
std::array<std::uint8_t, 17> link_prologue(std::uint8_t mode);
// The status text for the server's refusal of a mode.
std::string_view pairing_refusal_text(std::uint8_t answer);

// Connects to (host, port) and runs the whole handshake and the login. In pairing mode the server
// is pinned only after its first transport frame has decrypted under the new keys, which it can
// produce only when it holds the same code. The connection closes on every outcome but Connected.
asio::awaitable<LinkOutcome> connect_encrypted_link(std::shared_ptr<LinkStoreSlot> store, std::string host,
                                                    std::string text1, std::string text2,
                                                    std::optional<std::string> pairing_code, std::uint16_t port,
                                                    HandshakeOptions options, core::Log log);

// Resolves the host (a bracketed IPv6 literal is accepted too) and connects to the first address
// that answers, all within the limit. No address: "could not resolve to any address". A failed
// connect keeps its errno; past the limit it is Errc::timeout with ETIMEDOUT, as the system's own
// connect timeout would say.
asio::awaitable<core::Result<asio::ip::tcp::socket>> connect_tcp(std::string host, std::uint16_t port,
                                                                 std::chrono::steady_clock::duration limit);

core::Error time_limit_error(std::string_view what, std::chrono::steady_clock::duration limit);

// Awaits op within limit; past it op is cancelled and the result is Errc::timeout
// "{what}: sin respuesta en {} s".
template <class T>
asio::awaitable<core::Result<T>> within_limit(asio::awaitable<core::Result<T>> op,
                                              std::chrono::steady_clock::duration limit, std::string what) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The first to finish wins and the other is cancelled.
  auto outcome = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::unexpected(time_limit_error(what, limit));
}

}  // namespace larkspool::client_vh
