// The phone link's Noise side: the server's handshake message as the initiator reads it, and
// transport frames (sealed by the server's real key or forged) through the link's reader.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <csignal>

#include "client-vh/link/link_message.h"
#include "client-vh/link/noise_link.h"
#include "core/noise/noise.h"
#include "fuzz/fuzz_bytes.h"

using namespace larkspool;
using namespace larkspool::client_vh;
using asio::ip::tcp;

namespace {

core::NoiseConfig side(bool initiator) {
  core::NoiseConfig config;
  config.initiator = initiator;
  config.prologue = {'L', 'K'};
  config.static_private.fill(initiator ? 0x11 : 0x22);
  // Fixed ephemeral keys: a run replays the same bytes.
  config.random = [fill = std::uint8_t(initiator ? 0x33 : 0x44)](std::span<std::uint8_t> out) -> core::Result<void> {
    std::fill(out.begin(), out.end(), fill);
    return {};
  };
  return config;
}

// A finished XX handshake: the initiator's transport and the responder's.
std::pair<core::NoiseTransport, core::NoiseTransport> handshake() {
  auto initiator = core::HandshakeState::create(side(true));
  auto responder = core::HandshakeState::create(side(false));
  if (!initiator || !responder) __builtin_trap();
  auto m1 = initiator->write_message({});
  if (!m1 || !responder->read_message(*m1)) __builtin_trap();
  auto m2 = responder->write_message({});
  if (!m2 || !initiator->read_message(*m2)) __builtin_trap();
  auto m3 = initiator->write_message({});
  if (!m3 || !responder->read_message(*m3)) __builtin_trap();
  auto ours = initiator->split();
  auto theirs = responder->split();
  if (!ours || !theirs) __builtin_trap();
  return {std::move(*ours), std::move(*theirs)};
}

void handshake_message(ByteView message) {
  auto initiator = core::HandshakeState::create(side(true));
  if (!initiator || !initiator->write_message({})) __builtin_trap();
  if (initiator->read_message(message) && initiator->write_message({})) (void)initiator->split();
}

asio::awaitable<void> read_frames(ByteReader& reader) {
  for (;;) {
    auto frame = co_await control_frame_reader(reader, std::chrono::hours(1));
    if (!frame) co_return;
  }
}

// libFuzzer's timeout alarm (SIGALRM, without SA_RESTART) would interrupt the harness's own
// blocking connect, and Asio reports that as an error: the alarm waits until the wire is written.
class AlarmHeld {
 public:
  AlarmHeld() {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &old_);
  }
  ~AlarmHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  AlarmHeld(const AlarmHeld&) = delete;
  AlarmHeld& operator=(const AlarmHeld&) = delete;

 private:
  sigset_t old_;
};

struct Loopback {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

void transport_frames(fuzz::FuzzBytes& in) {
  static Loopback loop;
  auto [ours, theirs] = handshake();
  // What the server puts on the wire: frames it sealed with its real key, or bytes as they are.
  Bytes wire;
  while (!in.empty()) {
    std::uint8_t kind = in.byte();
    auto piece = in.take(in.u16() % 2048);
    if ((kind & 1) != 0) {
      Bytes sealed;
      if (!theirs.send.encrypt_with_ad({}, piece, sealed)) __builtin_trap();
      wire.push_back(static_cast<std::uint8_t>(sealed.size() >> 8));
      wire.push_back(static_cast<std::uint8_t>(sealed.size()));
      wire.insert(wire.end(), sealed.begin(), sealed.end());
    } else {
      wire.insert(wire.end(), piece.begin(), piece.end());
    }
  }
  tcp::socket server(loop.io);
  tcp::socket client(loop.io);
  {
    AlarmHeld held;
    server.connect(loop.acceptor.local_endpoint());
    client = loop.acceptor.accept();
    asio::write(server, asio::buffer(wire));
    server.shutdown(tcp::socket::shutdown_send);
  }
  auto halves = split_noise_link(std::move(client), std::move(ours));
  auto done = asio::co_spawn(loop.io, read_frames(*halves.reader), asio::use_future);
  loop.io.restart();
  loop.io.run();
  done.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzBytes in(data, size);
  if ((in.byte() & 1) == 0) {
    handshake_message(in.rest());
  } else {
    transport_frames(in);
  }
  return 0;
}
