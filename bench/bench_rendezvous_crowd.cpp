// The rendezvous server filled by a crowd, in the program's own network namespace (root): 4,160
// connections from 130 addresses of one IPv6 /64 and 4,096 from 128 IPv4 addresses, each slot
// holding a bare connection, a PC of the crowd's own (512 certificates, each registered again and
// again) or a caller of those PCs, and connecting again whenever the server ends or refuses it.
// Measured: how long a real PC (an RSA 2048 key, the host's kind) takes to register, and a real
// call to reach it and be answered, while the crowd holds what it can.
#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/async/as_result.h"
#include "rendezvous-server/descriptor_limit.h"
#include "rendezvous-server/rendezvous_server.h"
#include "testkit/net/base64.h"
#include "testkit/net/own_network.h"
#include "testkit/rendezvous/test_caller.h"
#include "testkit/rendezvous/test_pc.h"

namespace {

namespace rs = larkspool::rendezvous_server;
namespace tk = larkspool::testkit;
using asio::ip::tcp;
using namespace std::chrono_literals;
using larkspool::core::as_result;

constexpr int slots_per_address = 32;
constexpr int v6_addresses = 130;
constexpr int v4_addresses = 128;

struct Crowd {
  asio::io_context io{1};
  std::uint16_t port = 0;
  std::vector<tk::PcKey> keys;
  std::atomic<std::size_t> attempts{0};
  std::atomic<std::size_t> registered{0};
  std::atomic<bool> running{true};
};

asio::awaitable<std::string> read_line(tcp::socket& socket, asio::streambuf& buffer) {
  auto [ec, n] = co_await asio::async_read_until(socket, buffer, '\n', as_result);
  if (ec) co_return std::string();
  std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
  buffer.consume(n);
  co_return line;
}

// One slot of the crowd: connects from `source`, plays its role until the server ends it, and
// connects again a little later.
asio::awaitable<void> slot(Crowd& crowd, asio::ip::address source, int role, std::size_t seed) {
  std::mt19937 random(static_cast<std::uint32_t>(seed));
  asio::steady_timer pause(crowd.io);
  while (crowd.running) {
    ++crowd.attempts;
    tcp::socket socket(crowd.io);
    asio::error_code ec;
    socket.open(source.is_v6() ? tcp::v6() : tcp::v4(), ec);
    if (!ec) socket.bind({source, 0}, ec);
    auto target = source.is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                 : asio::ip::address(asio::ip::address_v4::loopback());
    if (!ec) std::tie(ec) = co_await socket.async_connect({target, crowd.port}, as_result);
    if (!ec) {
      asio::streambuf buffer;
      const auto& key = crowd.keys[random() % crowd.keys.size()];
      if (role == 1) {
        auto host = fmt::format("CROWD-{}", seed);
        auto reg = fmt::format(
            R"({{"t":"register","host":"{}","ident":"{}","local":"10.0.0.1","ports":{{"http":1,"https":2,"rtsp":3,"video":4,"control":5,"audio":6}},"version":"1.0.1"}})"
            "\n",
            host, key.tag);
        (void)co_await asio::async_write(socket, asio::buffer(reg), as_result);
        auto challenge = co_await read_line(socket, buffer);
        auto nonce = tk::json_text_member(challenge, "nonce");
        if (!nonce.empty()) {
          auto prove = fmt::format(R"({{"t":"prove","cert":"{}","sig":"{}"}})"
                                   "\n",
                                   tk::base64_encode(key.cert_der),
                                   tk::pc_signature(key.key.get(), tk::pc_proof_message(nonce, key.tag, host)));
          (void)co_await asio::async_write(socket, asio::buffer(prove), as_result);
        }
      } else if (role == 2) {
        auto call = fmt::format(R"({{"t":"call","ident":"{}","name":"crowd"}})"
                                "\n",
                                key.tag);
        (void)co_await asio::async_write(socket, asio::buffer(call), as_result);
      }
      // Held until the server ends it.
      for (;;) {
        auto line = co_await read_line(socket, buffer);
        if (line.empty()) break;
        if (line.find("\"registered\"") != std::string::npos) ++crowd.registered;
      }
    }
    socket.close(ec);
    pause.expires_after(std::chrono::milliseconds(1000 + random() % 1000));
    (void)co_await pause.async_wait(as_result);
  }
}

bool add_v6_addresses() {
  std::string batch;
  for (int i = 1; i <= v6_addresses; ++i) batch += fmt::format("addr add fd00::{:x}/64 dev lo nodad\n", i);
  std::FILE* ip = ::popen("ip -batch -", "w");
  if (!ip) return false;
  std::fwrite(batch.data(), 1, batch.size(), ip);
  return ::pclose(ip) == 0;
}

std::shared_ptr<EVP_PKEY> rsa_2048() { return {EVP_RSA_gen(2048), EVP_PKEY_free}; }

void BM_RealPcAndCallInAFullCrowd(benchmark::State& state) {
  if (!tk::own_network() || !add_v6_addresses()) {
    state.SkipWithError("needs root: a private network namespace with IPv6 addresses");
    return;
  }
  rs::raise_descriptor_limit();
  asio::io_context io(1);
  rs::ServerOptions options{rs::ServerLimits{}, [](std::string) {}};
  auto server = rs::RendezvousServer::start(io, {asio::ip::make_address("::"), 0}, options);
  if (!server) {
    state.SkipWithError("no server");
    return;
  }
  std::thread runner([&] { io.run(); });
  auto held = [&] {
    std::promise<std::size_t> count;
    asio::post(io, [&] { count.set_value((*server)->connections()); });
    return count.get_future().get();
  };

  Crowd crowd;
  crowd.port = (*server)->local_endpoint().port();
  for (int i = 0; i < 512; ++i) crowd.keys.push_back(*tk::make_pc_key());
  std::size_t seed = 0;
  auto spawn_address = [&](const asio::ip::address& address) {
    for (int s = 0; s < slots_per_address; ++s)
      asio::co_spawn(crowd.io, slot(crowd, address, s % 3, ++seed), asio::detached);
  };
  for (int i = 1; i <= v6_addresses; ++i) spawn_address(asio::ip::make_address(fmt::format("fd00::{:x}", i)));
  for (int i = 1; i <= v4_addresses; ++i) spawn_address(asio::ip::make_address(fmt::format("127.2.0.{}", i)));
  std::thread crowd_runner([&] { crowd.io.run(); });
  // The crowd takes what it can within 30 s (the attack this answers took every place in 25 s).
  std::this_thread::sleep_for(30s);

  auto pc_key = tk::make_pc_key_of(rsa_2048());
  double register_seconds = 0;
  double call_seconds = 0;
  std::size_t held_before = 0;
  for (auto _ : state) {
    held_before = held();
    auto start = std::chrono::steady_clock::now();
    auto pc = tk::TestPc::connect(crowd.port, 0, "127.0.0.1");
    if (!pc || !(*pc)->register_as("PC-REAL", *pc_key)) {
      state.SkipWithError("the real PC did not register");
      break;
    }
    auto registered = std::chrono::steady_clock::now();
    auto caller = tk::TestCaller::connect(crowd.port, 0, "127.0.0.9");
    if (!caller || !(*caller)->call(pc_key->tag, "Real")) {
      state.SkipWithError("the real caller did not connect");
      break;
    }
    auto knock = (*pc)->wait_for("knock");
    if (!knock) {
      state.SkipWithError("the real call did not reach the PC");
      break;
    }
    (*pc)->send_line(fmt::format(R"({{"t":"answer","token":"{}","accept":true,"ident":"{}","candidates":[]}})",
                                 tk::json_text_member(*knock, "token"), pc_key->tag));
    if (!(*caller)->wait_for("answer")) {
      state.SkipWithError("the PC's answer did not reach the caller");
      break;
    }
    auto answered = std::chrono::steady_clock::now();
    register_seconds = std::chrono::duration<double>(registered - start).count();
    call_seconds = std::chrono::duration<double>(answered - registered).count();
    state.SetIterationTime(std::chrono::duration<double>(answered - start).count());
  }
  state.counters["crowd_held"] = static_cast<double>(held_before);
  state.counters["crowd_registrations"] = static_cast<double>(crowd.registered.load());
  state.counters["crowd_attempts"] = static_cast<double>(crowd.attempts.load());
  state.counters["register_s"] = register_seconds;
  state.counters["call_answered_s"] = call_seconds;

  crowd.running = false;
  crowd.io.stop();
  crowd_runner.join();
  std::promise<void> stopped;
  asio::post(io, [&] {
    (*server)->stop();
    stopped.set_value();
  });
  stopped.get_future().wait();
  io.stop();
  runner.join();
}
BENCHMARK(BM_RealPcAndCallInAFullCrowd)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
