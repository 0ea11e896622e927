// The PC as Noise initiator against an independent responder (python3-dissononce) on loopback:
// XX and XXpsk3 handshakes, transport frames both ways, a tampered frame refused.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "client-vh/link/link_keys.h"
#include "client-vh/link/noise_link.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child
// inherits our environment.
extern char** environ;

namespace larkspool::client_vh {
namespace {

using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr const char* python = "/usr/bin/python3";
// A private key as 64 hex digits. The script takes it as an argument, and the test derives the
// public half from the same text to check what the handshake reports.
constexpr const char* responder_static = "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893";

// Two lower-case digits per byte, high half first: 0x4A gives "4a". The lines printed by the
// script are compared as text, so case and order matter.
std::string to_hex(ByteView bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Digits 2i and 2i+1 make byte i. Digits past the key's size are ignored; with too few, substr or
// stoi throws and the test fails.
core::Key32 key_from_hex(std::string_view hex) {
  core::Key32 key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return key;
}

// The responder script as a child process whose standard output we read line by line.
class Responder {
 public:
  // If the pipe cannot be made, the fields keep their defaults: line() then gives empty text and
  // exit_code() gives -1.
  explicit Responder(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child the pipe's write end becomes standard output, and the read end is closed so
    // that the parent is the only reader.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> all = {python, NOISE_RESPONDER_SCRIPT};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv only points into the strings of `all`, so that vector must be complete before this loop
    // and stay unchanged until the spawn returns.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns its error and may leave the pid unspecified, so a failure puts back -1,
    // which the destructor and exit_code() take as "no child".
    if (posix_spawn(&pid_, python, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // With our copy of the write end closed, fgets sees the end of the output once the child has
    // gone; otherwise it would block. The stream now owns the read end, and fclose releases it.
    out_ = ::fdopen(fds[0], "r");
  }
  // The pipe closes before the wait: a child still printing then gets a write error instead of
  // blocking on a full pipe that nobody reads. reaped_ prevents a second wait on a pid that the
  // system may have given to another process.
  ~Responder() {
    if (out_) std::fclose(out_);
    if (pid_ > 0 && !reaped_) ::waitpid(pid_, nullptr, 0);
  }

  // The next line without its newline; empty at the end of the output.
  std::string line() {
    // fgets keeps one byte for the NUL, so a line of more than 511 characters would come back in
    // pieces over several calls.
    std::array<char, 512> buffer{};
    if (!out_ || !std::fgets(buffer.data(), buffer.size(), out_)) return {};
    std::string text = buffer.data();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // Blocks until the child ends. -1 stands for a child that never started, a failed wait or death
  // by a signal, so it cannot be mistaken for a real exit status.
  int exit_code() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  bool reaped_ = false;
};

// Drives one coroutine to its end on the calling thread. restart() lets a context that already ran
// out of work run again, and get() rethrows whatever exception left the coroutine.
template <class T>
T run(asio::io_context& io, awaitable<T> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return done.get();
}

// link stays empty when the handshake stopped early, so callers test it before using the rest.
struct Handshaken {
  std::optional<LinkHalves> link;
  std::string remote_static;
  std::string hash;
  std::string payload;
};

// The PC's side of the three handshake messages over raw frames.
awaitable<Handshaken> initiate(tcp::socket& socket, core::NoiseConfig config) {
  Handshaken out;
  auto hs = core::HandshakeState::create(config);
  // The ASSERT macros use a plain return, which a coroutine may not contain; hence each EXPECT
  // followed by its own check and co_return.
  EXPECT_TRUE(hs.has_value());
  if (!hs) co_return out;
  auto m1 = hs->write_message({});
  EXPECT_TRUE((co_await write_handshake_frame(socket, *m1)).has_value());
  auto m2 = co_await read_handshake_frame(socket);
  EXPECT_TRUE(m2.has_value());
  if (!m2) co_return out;
  auto payload = hs->read_message(*m2);
  EXPECT_TRUE(payload.has_value()) << (payload ? "" : payload.error().detail);
  if (!payload) co_return out;
  out.payload.assign(payload->begin(), payload->end());
  // In XX the responder's static key travels in message 2, so it can be read only from here on.
  out.remote_static = to_hex(*hs->remote_static());
  auto m3 = hs->write_message({});
  EXPECT_TRUE((co_await write_handshake_frame(socket, *m3)).has_value());
  auto transport = hs->split();
  EXPECT_TRUE(transport.has_value());
  if (!transport) co_return out;
  // The hash is taken before the next line moves the transport away. That line also moves the
  // socket, so the caller's socket object is no longer usable after success.
  out.hash = to_hex(transport->handshake_hash);
  out.link = split_noise_link(std::move(socket), std::move(*transport));
  co_return out;
}

// 16 characters without a NUL, then the mode byte: 17 bytes. Both ends mix the prologue into the
// handshake hash, so a single differing byte makes the handshake fail.
Bytes prologue(std::uint8_t mode) {
  std::string text = "larkspool-link/1";
  Bytes out(text.begin(), text.end());
  out.push_back(mode);
  return out;
}

// psk stays as hex text because it goes to the script as it is and through key_from_hex into our
// own configuration.
struct Protocol {
  core::NoisePattern pattern;
  std::uint8_t mode;
  std::optional<std::string> psk;
};

class NoisePeer : public ::testing::TestWithParam<Protocol> {
 protected:
  // A skip in SetUp also keeps the test body from running, so no Responder is started without an
  // interpreter.
  void SetUp() override {
    if (::access(python, X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  }
};

TEST_P(NoisePeer, HandshakeAndTransportBothWays) {
  const Protocol& p = GetParam();
  auto ours = generate_link_keypair();
  ASSERT_TRUE(ours.has_value());
  std::vector<std::string> args = {std::string(core::noise_protocol_name(p.pattern)), responder_static,
                                   to_hex(prologue(p.mode))};
  if (p.psk) args.push_back(*p.psk);
  Responder responder(args);
  // Blocks until the script has printed its port, so the connect below has a number to use: "port
  // 40123" gives 40123.
  std::string port_line = responder.line();
  ASSERT_EQ(port_line.rfind("port ", 0), 0u) << port_line;
  auto port = static_cast<std::uint16_t>(std::stoi(port_line.substr(5)));

  core::NoiseConfig config;
  config.pattern = p.pattern;
  config.initiator = true;
  config.prologue = prologue(p.mode);
  config.static_private = ours->private_key;
  if (p.psk) config.psk = key_from_hex(*p.psk);

  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  std::string hash;
  // The coroutine uses the lambda's captures by reference. The lambda is a temporary that lives
  // until this full expression ends, which is enough only because run() finishes the coroutine
  // before returning.
  run(io, [&]() -> awaitable<void> {
    Handshaken h = co_await initiate(socket, config);
    EXPECT_TRUE(h.link.has_value());
    if (!h.link) co_return;
    hash = h.hash;
    EXPECT_EQ(h.payload, "respondedor");
    EXPECT_EQ(h.remote_static, to_hex(*core::x25519_public_key(key_from_hex(responder_static))));
    ByteReader& reader = *h.link->reader;
    ByteWriter& writer = *h.link->writer;

    Bytes hello = {'h', 'o', 'l', 'a'};
    EXPECT_TRUE((co_await write_all(writer, hello)).has_value());
    Bytes echo(4);
    EXPECT_TRUE((co_await read_exact(reader, echo)).has_value());
    EXPECT_EQ(echo, hello);

    // More than one frame's worth: two frames each way.
    Bytes big(100000);
    // The bytes go 7, 38, 69 and so on, and repeat only after 256, so a stretch that is lost or
    // out of place is likely to show in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + 7);
    Bytes back(big.size());
    // Writing and reading go on together. If the whole write came first, the echo could fill the
    // socket buffers with nobody reading, and both ends would wait for each other.
    auto [sent, received] = co_await (write_all(writer, big) && read_exact(reader, back));
    EXPECT_TRUE(sent.has_value() && received.has_value());
    EXPECT_EQ(back, big);

    // This text makes the responder answer with a frame that must not decrypt. The read has to
    // give an error, not altered bytes.
    Bytes flip = {'f', 'l', 'i', 'p'};
    EXPECT_TRUE((co_await write_all(writer, flip)).has_value());
    std::array<std::uint8_t, 64> buffer{};
    auto refused = co_await reader.read_some(buffer);
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      EXPECT_EQ(refused.error().code, core::Errc::invalid);
      EXPECT_EQ(refused.error().detail, "descifrado Noise falló");
    }
    EXPECT_TRUE(writer.shutdown().has_value());
  }());

  // Read only after run(): line() blocks the thread, and the same thread drives the socket. Lines
  // printed earlier simply wait in the pipe.
  EXPECT_EQ(responder.line(), "rs " + to_hex(ours->public_key));
  // Equal hashes mean that both ends saw the same handshake, byte for byte.
  EXPECT_EQ(responder.line(), "hash " + hash);
  EXPECT_EQ(responder.line(), "bye");
  EXPECT_EQ(responder.exit_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    LinkProtocols, NoisePeer,
    ::testing::Values(Protocol{core::NoisePattern::XX, 2, std::nullopt},
                      Protocol{core::NoisePattern::XXpsk3, 1,
                               "8b1f0e5a3c2d4e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7"}),
    [](const auto& info) { return info.param.pattern == core::NoisePattern::XX ? "XX" : "XXpsk3"; });

TEST(NoisePeerPsk, AWrongPskShowsOnlyAfterTheHandshake) {
  if (::access(python, X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  Responder responder(
      {"Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s", responder_static, to_hex(prologue(1)), std::string(64, '1')});
  std::string port_line = responder.line();
  ASSERT_EQ(port_line.rfind("port ", 0), 0u) << port_line;
  auto port = static_cast<std::uint16_t>(std::stoi(port_line.substr(5)));

  core::NoiseConfig config;
  config.pattern = core::NoisePattern::XXpsk3;
  // Same prologue as the responder's, which leaves the psk as the reason for the refusal.
  config.prologue = prologue(1);
  // A fixed key is enough here, since this test never compares the "rs" line.
  config.static_private.fill(0x42);
  config.psk = core::Key32{};  // not the responder's

  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  run(io, [&]() -> awaitable<void> {
    // In psk3 the key first protects message 3, which only the responder reads.
    Handshaken h = co_await initiate(socket, config);
    EXPECT_TRUE(h.link.has_value());
    if (!h.link) co_return;
    std::array<std::uint8_t, 16> buffer{};
    auto r = co_await h.link->reader->read_some(buffer);
    // The responder gives up and closes: the end of the stream, or a reset.
    EXPECT_TRUE(!r.has_value() || *r == 0);
  }());
  // Any failure will do, including the -1 of a child killed by a signal.
  EXPECT_NE(responder.exit_code(), 0);
}

}  // namespace
}  // namespace larkspool::client_vh
