// A fake phone server for tests and the demo: the server side of the phone link, plain and
// encrypted, on loopback. It runs on its own thread; tests script it and read what it saw. Its
// bytes come from its own encoders (phone_wire.h, phone_stream.h), never from the bridge's.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/noise/noise.h"
#include "testkit/phone/phone_stream.h"
#include "testkit/phone/phone_wire.h"

namespace larkspool::testkit {

// Where the phone goes quiet, holding the connection open until it is told to disconnect.
enum class PhoneSilence {
  None,
  BeforeServerId,  // encrypted: sends nothing at all
  BeforeAnswer,    // encrypted: reads the mode byte and never answers
  BeforeMessage2,  // encrypted: reads Noise message 1 and never answers
  AfterLogin,      // both: reads the login and the hello, then sends nothing
};

// A deliberate disagreement with the PC's side of the handshake, to show that the two ends
// agree on each value only because each computes it right.
enum class HandshakeFault {
  None,
  OtherPrologueText,      // "larkspool-link/2"
  OtherModeInPrologue,    // the prologue ends in another mode than the one the PC sent
  OtherPskInfo,           // pairing: the key is derived with another info text
  PskSaltAndCodeSwapped,  // pairing: the code as salt, the server id as key material
};

struct FakePhoneConfig {
  // Loopback only. The PC's configured port is `port`: plain there, encrypted one up.
  // 0 picks a free pair.
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  bool plain = true;
  bool encrypted = true;

  std::optional<core::Key32> static_private;  // none: a fresh random key
  std::string server_id = "fake-phone";       // any bytes, so tests can send bad ids
  std::optional<std::string> pairing_code;    // the code it pairs with; none answers mode 1 with 2
  std::uint8_t answer = 0;                    // the answer to every mode; 0 accepts
  bool close_instead_of_answer = false;       // closes after reading the mode byte
  PhoneSilence silence = PhoneSilence::None;
  HandshakeFault fault = HandshakeFault::None;

  std::chrono::milliseconds tick_interval{1000};  // clock ticks 0x0B after the login; 0: none
  std::chrono::milliseconds ping_interval{0};     // pings 0x0C with a counter at offset 33; 0: none

  // One line per thing that happens, on the phone's thread (the demo prints them).
  std::function<void(const std::string&)> trace;
};

// What the phone saw of one connection.
struct PhoneSession {
  bool encrypted = false;
  std::optional<std::uint8_t> mode;      // the mode byte, when one came
  bool closed_before_mode = false;       // the PC closed without writing a byte after server_id
  std::optional<core::Key32> pc_static;  // the PC's static key, once the handshake finished
  bool handshake_failed = false;         // message 3 did not decrypt (a wrong pairing code)
  std::optional<Bytes> login;            // the first message (type 0x00)
  std::optional<Bytes> hello;            // the second (type 0x40)
  std::vector<PhoneFrame> frames;        // every later frame, in order
  bool ended = false;
  std::string end_reason;
};

class FakePhone {
 public:
  // Replies for one frame the PC sent after its login and hello; runs on the phone's thread.
  using MessageHook = std::function<std::vector<Bytes>(const PhoneFrame&)>;

  // Binds and starts serving; throws when the ports cannot be bound or the host is not loopback.
  explicit FakePhone(FakePhoneConfig config);
  ~FakePhone();
  FakePhone(const FakePhone&) = delete;
  FakePhone& operator=(const FakePhone&) = delete;

  std::uint16_t port() const { return port_; }  // the port to configure on the PC
  std::uint16_t plain_port() const { return port_; }
  std::uint16_t encrypted_port() const { return static_cast<std::uint16_t>(port_ + 1); }
  // "host:port" as the PC's settings hold it (an IPv6 host in brackets).
  std::string server_address() const;
  const core::Key32& static_public() const { return static_public_; }
  const std::string& server_id() const { return config_.server_id; }

  std::vector<PhoneSession> sessions() const;
  // Waits until pred holds for the sessions seen so far; false when `guard` passes first or a
  // task of the test panicked.
  bool wait_until(const std::function<bool(const std::vector<PhoneSession>&)>& pred,
                  std::chrono::milliseconds guard = std::chrono::seconds(20)) const;

  // Queues a link message (as a control frame) or a record on the newest logged-in connection;
  // with none logged in, the frame is dropped (and traced).
  void send_message(Bytes message);
  void send_record(std::uint32_t tag, Bytes content);
  void set_message_hook(MessageHook hook);
  // Closes every open connection; the phone keeps listening.
  void disconnect();

 private:
  struct Live;

  void accept_on(asio::ip::tcp::acceptor& acceptor, bool encrypted);
  void start_session(asio::ip::tcp::socket socket, bool encrypted);
  void update(std::size_t index, const std::function<void(PhoneSession&)>& change);
  void note(const std::string& line) const;
  void end_with(std::size_t index, std::string reason);
  void enqueue(Bytes frame);

  asio::awaitable<void> serve(std::shared_ptr<Live> live, asio::ip::tcp::socket socket);
  asio::awaitable<void> serve_encrypted(std::shared_ptr<Live> live, asio::ip::tcp::socket socket);
  // The Noise handshake as responder; nothing when it did not finish (the reason is noted).
  asio::awaitable<std::optional<core::NoiseTransport>> noise_handshake(std::shared_ptr<Live> live,
                                                                       asio::ip::tcp::socket& socket,
                                                                       std::uint8_t mode);
  asio::awaitable<void> run_link(std::shared_ptr<Live> live, PhoneStream stream);
  asio::awaitable<void> read_loop(std::shared_ptr<Live> live, PhoneStream& stream);
  asio::awaitable<void> write_loop(std::shared_ptr<Live> live, PhoneStream& stream);
  asio::awaitable<void> beat_loop(std::shared_ptr<Live> live, std::chrono::milliseconds interval, bool ping);
  asio::awaitable<void> hold(std::shared_ptr<Live> live);

  FakePhoneConfig config_;
  core::Key32 static_private_{};
  core::Key32 static_public_{};
  std::uint16_t port_ = 0;

  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::ip::tcp::acceptor> plain_acceptor_;
  std::optional<asio::ip::tcp::acceptor> encrypted_acceptor_;
  std::vector<std::shared_ptr<Live>> live_;  // phone thread only
  MessageHook hook_;                         // phone thread only

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<PhoneSession> sessions_;

  std::thread thread_;
};

}  // namespace larkspool::testkit
