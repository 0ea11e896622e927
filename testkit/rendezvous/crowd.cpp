// The crowd: one coroutine per connection on one io thread, lines by nlohmann's JSON.
#include "testkit/rendezvous/crowd.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "core/async/as_result.h"
#include "testkit/net/base64.h"

namespace larkspool::testkit {

namespace {

using asio::ip::tcp;
using core::as_result;

// Keeps many client connections going against a server on loopback and counts how they fare. start
// makes the keys, spawns one slot coroutine per planned connection while the io context is still
// idle, then starts the one thread that runs them all. Each slot connects from its source address,
// sends its role's first line and answers what the server asks until the connection ends. The
// counters are atomic because tests read them from other threads; the list of live keys has no
// lock, since only the coroutines touch it. The destructor stops the context and joins the thread
// before the state goes.
enum class Role { pc, caller, bare };

}  // namespace

struct RendezvousCrowd::State {
  CrowdPlan plan;
  std::uint16_t port = 0;
  std::vector<PcKey> keys;
  PcKey wrong_signer;  // signs the proofs meant to fail
  std::atomic<bool> running{true};
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> registered{0};
  std::atomic<std::size_t> answered{0};
  std::atomic<std::size_t> ended{0};
  std::atomic<std::size_t> attempts{0};
  // Connections that have not settled yet; start counts each before the thread runs, so settled()
  // cannot turn true early.
  std::atomic<std::size_t> pending{0};
  // The keys of the PCs registered now (crowd thread only), and where each is in the list.
  std::vector<std::size_t> live_keys;
  std::map<std::size_t, std::size_t> live_at;
  std::thread runner;
  // Last, so the connections' coroutines are destroyed before what they use.
  asio::io_context io{1};
};

namespace {

// Empty means the connection ended or failed: a line keeps its newline, so even a blank one is not
// empty. The read may take in bytes past the line; they stay in `buffer`, so a connection must
// pass the same one each time.
asio::awaitable<std::string> read_line(tcp::socket& socket, asio::streambuf& buffer) {
  auto [ec, n] = co_await asio::async_read_until(socket, buffer, '\n', as_result);
  if (ec) co_return std::string();
  std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
  buffer.consume(n);
  co_return line;
}

asio::awaitable<bool> write_line(tcp::socket& socket, const nlohmann::json& line) {
  auto text = line.dump() + "\n";
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), as_result);
  co_return !ec;
}

std::string tag_of(const std::string& line) {
  // The false makes a parse error a discarded value instead of an exception; that is no object, so
  // broken text gives an empty tag.
  auto json = nlohmann::json::parse(line, nullptr, false);
  if (!json.is_object() || !json.contains("t") || !json["t"].is_string()) return {};
  return json["t"].get<std::string>();
}

std::string text_of(const std::string& line, const char* member) {
  auto json = nlohmann::json::parse(line, nullptr, false);
  if (!json.is_object() || !json.contains(member) || !json[member].is_string()) return {};
  return json[member].get<std::string>();
}

// Built outside the coroutines: g++ 12 cannot keep a braced list alive across a co_await.
nlohmann::json register_line(const std::string& host, const std::string& tag) {
  nlohmann::json ports{{"http", 1}, {"https", 2}, {"rtsp", 3}, {"video", 4}, {"control", 5}, {"audio", 6}};
  return {{"t", "register"},     {"host", host},   {"ident", tag},
          {"local", "10.0.0.1"}, {"ports", ports}, {"version", "1.0.1"}};
}

// The proof of `tag` showing `shown`'s certificate, signed by `signer`.
nlohmann::json prove_line(const PcKey& shown, const PcKey& signer, const std::string& tag, const std::string& nonce,
                          const std::string& host) {
  return {{"t", "prove"},
          {"cert", base64_encode(shown.cert_der)},
          {"sig", pc_signature(signer.key.get(), pc_proof_message(nonce, tag, host))}};
}

nlohmann::json answer_line(const std::string& token, const std::string& tag) {
  return {{"t", "answer"}, {"token", token}, {"accept", true}, {"ident", tag}, {"candidates", nlohmann::json::array()}};
}

// What a PC of the crowd whose own key is `pc` names, shows and signs with. Chosen outside the
// coroutine, as pointers: references bound to conditional expressions inside it signed with the
// wrong key under g++ 12.
struct Proof {
  const std::string* tag;
  const PcKey* shown;
  const PcKey* signer;
};
Proof proof_of(const RendezvousCrowd::State& crowd, const PcKey& pc) {
  auto proofs = crowd.plan.proofs;
  bool claims = proofs == CrowdProofs::claimed_certificate || proofs == CrowdProofs::claimed_tag;
  // Begins as a proof that fails; only `real` signs with the PC's own key. claimed_tag changes the
  // name alone, claimed_certificate the name and the certificate, wrong_signature neither.
  Proof proof{&pc.tag, &pc, &crowd.wrong_signer};
  if (claims) proof.tag = &crowd.plan.claimed.tag;
  if (proofs == CrowdProofs::claimed_certificate) proof.shown = &crowd.plan.claimed;
  if (proofs == CrowdProofs::real) proof.signer = &pc;
  return proof;
}

// The PC of `key` is registered now, or no longer.
void live(RendezvousCrowd::State& crowd, std::size_t key, bool registered) {
  auto found = crowd.live_at.find(key);
  if (registered && found == crowd.live_at.end()) {
    crowd.live_at[key] = crowd.live_keys.size();
    crowd.live_keys.push_back(key);
  } else if (!registered && found != crowd.live_at.end()) {
    auto at = found->second;
    crowd.live_at.erase(found);
    // The last key fills the gap: from [4, 7, 9], removing 7 at 1 moves 9 there and gives [4, 9].
    // When the key is itself the last this is skipped, as it would put the entry just erased back
    // into live_at.
    if (at + 1 != crowd.live_keys.size()) {
      crowd.live_keys[at] = crowd.live_keys.back();
      crowd.live_at[crowd.live_keys[at]] = at;
    }
    crowd.live_keys.pop_back();
  }
}

// One connection of the crowd, again and again with `again`.
asio::awaitable<void> slot(RendezvousCrowd::State& crowd, asio::ip::address source, Role role, std::size_t key,
                           std::size_t seed) {
  std::mt19937 random(static_cast<std::uint32_t>(seed));
  asio::steady_timer pause(crowd.io);
  bool settled = false;
  // Lowers pending once per slot, however many attempts follow; a second decrement would wrap the
  // unsigned count or hide another slot.
  auto settle = [&] {
    if (!settled) --crowd.pending;
    settled = true;
  };
  do {
    ++crowd.attempts;
    tcp::socket socket(crowd.io);
    asio::error_code ec;
    socket.open(source.is_v6() ? tcp::v6() : tcp::v4(), ec);
    // Port 0 lets the system choose; binding before the connect makes the server see `source`. An
    // error in any step skips the conversation, and the attempt counts as ended.
    if (!ec) socket.bind({source, 0}, ec);
    auto target = source.is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                 : asio::ip::address(asio::ip::address_v4::loopback());
    if (!ec) std::tie(ec) = co_await socket.async_connect({target, crowd.port}, as_result);
    if (!ec) {
      ++crowd.open;
      asio::streambuf buffer;
      // PCs can share identities: with 3 keys, number 5 uses key 2. start makes at least one key,
      // so the divisor is not zero.
      auto called = key % crowd.keys.size();
      if (role == Role::caller && crowd.plan.call_registered && !crowd.live_keys.empty())
        called = crowd.live_keys[random() % crowd.live_keys.size()];
      const auto& pc = crowd.keys[called];
      auto host = fmt::format("CROWD-{}", key);
      const Proof proof = proof_of(crowd, pc);
      if (role == Role::pc) {
        (void)co_await write_line(socket, register_line(host, *proof.tag));
      } else if (role == Role::caller) {
        nlohmann::json call = nlohmann::json::object();
        call["t"] = "call";
        call["ident"] = pc.tag;
        call["name"] = "crowd";
        (void)co_await write_line(socket, call);
      } else {
        settle();
      }
      bool counted = false;
      auto* count = role == Role::pc ? &crowd.registered : &crowd.answered;
      for (;;) {
        auto line = co_await read_line(socket, buffer);
        if (line.empty()) break;
        auto tag = tag_of(line);
        if (tag == "challenge") {
          auto nonce = text_of(line, "nonce");
          (void)co_await write_line(socket, prove_line(*proof.shown, *proof.signer, *proof.tag, nonce, host));
        } else if (tag == "knock") {
          (void)co_await write_line(socket, answer_line(text_of(line, "token"), pc.tag));
        } else if ((tag == "registered" && role == Role::pc) || (tag == "answer" && role == Role::caller)) {
          // A repeated line must not count twice, since the end of the connection takes off just
          // one.
          if (!counted) {
            ++*count;
            if (role == Role::pc) live(crowd, called, true);
          }
          counted = true;
          settle();
        } else if (tag == "error") {
          break;
        }
      }
      if (counted) {
        --*count;
        if (role == Role::pc) live(crowd, called, false);
      }
      --crowd.open;
    }
    ++crowd.ended;
    settle();
    // Closed before the pause; the socket would otherwise stay open until the loop body ends.
    socket.close(ec);
    if (!crowd.plan.again || !crowd.running) break;
    auto after = crowd.plan.again_after.count();
    // With 1000 the wait is 1000 to 1999 ms, so connections ended together return spread out. Zero
    // skips the wait and also the remainder by zero.
    if (after > 0) {
      pause.expires_after(
          std::chrono::milliseconds(after + static_cast<long>(random() % static_cast<unsigned>(after))));
      (void)co_await pause.async_wait(as_result);
    }
  } while (crowd.running);
}

}  // namespace

// Null when a key cannot be made or a source is not an address; nothing has connected by then,
// because the thread starts last.
std::unique_ptr<RendezvousCrowd> RendezvousCrowd::start(std::uint16_t port, CrowdPlan plan) {
  auto state = std::make_shared<State>();
  state->plan = std::move(plan);
  state->port = port;
  const auto& p = state->plan;
  auto identities = p.identities > 0 ? p.identities : std::max<std::size_t>(p.sources.size() * p.pcs_per_source, 1);
  for (std::size_t i = 0; i < identities; ++i) {
    auto key = make_pc_key();
    if (!key) return nullptr;
    state->keys.push_back(std::move(*key));
  }
  auto wrong = make_pc_key();
  if (!wrong) return nullptr;
  state->wrong_signer = std::move(*wrong);
  std::size_t seed = 0;
  std::size_t pc_index = 0;
  std::size_t caller_index = 0;
  for (const auto& text : p.sources) {
    asio::error_code ec;
    auto source = asio::ip::make_address(text, ec);
    if (ec) return nullptr;
    auto spawn = [&](Role role, std::size_t key) {
      ++state->pending;
      asio::co_spawn(state->io, slot(*state, source, role, key, ++seed), asio::detached);
    };
    // The indexes run on across sources: with 2 sources of 3 PCs, the second source's get 3 to 5.
    for (std::size_t i = 0; i < p.pcs_per_source; ++i) spawn(Role::pc, pc_index++);
    for (std::size_t i = 0; i < p.callers_per_source; ++i) spawn(Role::caller, caller_index++);
    for (std::size_t i = 0; i < p.bare_per_source; ++i) spawn(Role::bare, 0);
  }
  auto* raw = state.get();
  state->runner = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<RendezvousCrowd>(new RendezvousCrowd(std::move(state)));
}

RendezvousCrowd::~RendezvousCrowd() {
  state_->running = false;
  // Without the stop, run() would last as long as a connection stays open, and the join would wait
  // for it.
  state_->io.stop();
  if (state_->runner.joinable()) state_->runner.join();
}

std::size_t RendezvousCrowd::open() const { return state_->open; }
std::size_t RendezvousCrowd::registered() const { return state_->registered; }
std::size_t RendezvousCrowd::answered() const { return state_->answered; }
std::size_t RendezvousCrowd::ended() const { return state_->ended; }
std::size_t RendezvousCrowd::attempts() const { return state_->attempts; }
bool RendezvousCrowd::settled() const { return state_->pending == 0; }

std::vector<std::string> crowd_v4_sources(int second, std::size_t count, std::size_t per_block) {
  std::vector<std::string> sources;
  for (std::size_t i = 0; i < count; ++i) {
    auto block = i / per_block;
    sources.push_back(
        fmt::format("127.{}.{}.{}", second + static_cast<int>(block / 256), block % 256, 1 + i % per_block));
  }
  return sources;
}

std::vector<std::string> crowd_v6_sources(std::string_view pattern, std::size_t count) {
  std::vector<std::string> sources;
  // The pattern is known only at run time, so a malformed one throws here instead of failing to
  // compile; {:x} writes index 26 as 1a.
  for (std::size_t i = 0; i < count; ++i) sources.push_back(fmt::format(fmt::runtime(pattern), i));
  return sources;
}

bool add_loopback_v6(const std::vector<std::string>& sources) {
  std::string batch;
  // nodad skips duplicate address detection, so that an address can be bound at once.
  for (const auto& source : sources) batch += fmt::format("addr add {}/64 dev lo nodad\n", source);
  std::FILE* ip = ::popen("ip -batch -", "w");
  if (!ip) return false;
  std::fwrite(batch.data(), 1, batch.size(), ip);
  // popen starts a shell, so a missing `ip` shows only here, as a non-zero status.
  return ::pclose(ip) == 0;
}

}  // namespace larkspool::testkit
