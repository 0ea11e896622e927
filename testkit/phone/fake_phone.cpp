// The fake phone: the server side of the link's handshake, login and message stream.
#include "testkit/phone/fake_phone.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <deque>
#include <span>
#include <stdexcept>

#include <fmt/format.h>

#include "core/async/as_result.h"
#include "core/little_endian.h"
#include "core/net/accept_failures.h"
#include "core/net/endpoint_text.h"
#include "core/text/hex.h"
#include "testkit/task_panics.h"

// g++ 12 takes asio's recycled coroutine frames for mismatched allocations in the handshake's
// coroutines; asio allocates and frees them in pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace larkspool::testkit {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

using core::as_result;
constexpr int free_pair_attempts = 64;
constexpr std::uint8_t tick_type = 0x0B;
constexpr std::uint8_t ping_type = 0x0C;
// Answers to the mode byte.
constexpr std::uint8_t answer_accepted = 0;
constexpr std::uint8_t answer_not_pairing = 2;
constexpr std::uint8_t answer_other_version = 4;

// The responder for the mode the PC asked for, with the prologue and (pairing) the key as the
// phone works them out, or gets them wrong on purpose.
core::Result<core::HandshakeState> responder(const FakePhoneConfig& config, const core::Key32& static_private,
                                             std::uint8_t mode) {
  // Only pairing mixes a shared key into the handshake; the other modes run plain XX.
  const bool pairing = mode == phone_mode::pairing;
  core::NoiseConfig noise{.pattern = pairing ? core::NoisePattern::XXpsk3 : core::NoisePattern::XX,
                          .initiator = false,
                          .static_private = static_private};
  switch (config.fault) {
    // Noise hashes the prologue into the handshake, so two ends that differ in it cannot decrypt
    // each other's messages. Each fault changes one input and leaves the rest as it is. With
    // OtherModeInPrologue, first_contact gets the prologue of pinned, and both other modes get
    // that of first_contact.
    case HandshakeFault::OtherPrologueText: noise.prologue = phone_prologue(mode, "larkspool-link/2"); break;
    case HandshakeFault::OtherModeInPrologue:
      noise.prologue = phone_prologue(mode == phone_mode::first_contact ? phone_mode::pinned
                                                                        : phone_mode::first_contact);
      break;
    default: noise.prologue = phone_prologue(mode); break;
  }
  if (pairing) {
    const std::string& id = config.server_id;
    // serve_encrypted refuses pairing when there is no code, so the optional holds a value by the
    // time this runs.
    const std::string& code = *config.pairing_code;
    auto psk = config.fault == HandshakeFault::OtherPskInfo ? phone_pairing_psk(id, code, "larkspool pairing psk v2")
               : config.fault == HandshakeFault::PskSaltAndCodeSwapped ? phone_pairing_psk(code, id)
                                                                       : phone_pairing_psk(id, code);
    if (!psk) return std::unexpected(std::move(psk.error()));
    noise.psk = *psk;
    core::wipe(*psk);
  }
  auto handshake = core::HandshakeState::create(noise);
  // HandshakeState has been built from these copies, so they are wiped whether or not create
  // succeeded.
  core::wipe(noise.static_private);
  if (noise.psk) core::wipe(*noise.psk);
  return handshake;
}

// A wait ended by wake.cancel() and one ended because the link is closing both report an abort.
// The loops ask the coroutine's own state to tell a new frame from the end.
asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// The phone thread's working state for one connection, shared by its coroutines and live_. What
// tests read is the PhoneSession at the same index. Both timers are set to the far end of time and
// serve as signals: a wait on them ends by a cancel, not by the clock.
struct FakePhone::Live {
  Live(asio::io_context& io, std::size_t index, bool encrypted)
      : index(index),
        encrypted(encrypted),
        stop(io, asio::steady_timer::time_point::max()),
        wake(io, asio::steady_timer::time_point::max()) {}

  // Place in sessions_, which only grows, so it stays valid after the connection ends.
  std::size_t index;
  bool encrypted;
  asio::steady_timer stop;   // cancelled to end the connection
  asio::steady_timer wake;   // cancelled when the outbox gets a frame
  std::deque<Bytes> outbox;  // whole wire frames
  // Set after the second frame from the PC. Until then enqueue passes this connection over and the
  // beats send nothing on it.
  bool logged_in = false;
  bool done = false;
  std::uint32_t pings = 0;
};

FakePhone::FakePhone(FakePhoneConfig config) : config_(std::move(config)), io_(std::make_unique<asio::io_context>()) {
  if (config_.static_private) {
    static_private_ = *config_.static_private;
  } else if (!core::fill_random(static_private_)) {
    throw std::runtime_error("fake phone: no random bytes for its key");
  }
  auto pub = core::x25519_public_key(static_private_);
  if (!pub) throw std::runtime_error("fake phone: " + pub.error().detail);
  static_public_ = *pub;

  auto address = asio::ip::make_address(config_.host);
  if (!address.is_loopback()) throw std::invalid_argument("fake phone: loopback addresses only, not " + config_.host);
  // Each call replaces the acceptor of an earlier try, which closes it. A failed bind or listen
  // leaves the optional empty and returns false, so a filled acceptor means a listening port.
  auto bind = [&](std::optional<tcp::acceptor>& acceptor, std::uint16_t port) {
    acceptor.emplace(*io_);
    tcp::endpoint endpoint(address, port);
    acceptor->open(endpoint.protocol());
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    std::error_code ec;
    acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) acceptor.reset();
    return !ec;
  };

  if (config_.port != 0) {
    port_ = config_.port;
    if (config_.plain && !bind(plain_acceptor_, port_))
      throw std::runtime_error(fmt::format("fake phone: port {} is taken", port_));
    if (config_.encrypted && !bind(encrypted_acceptor_, encrypted_port()))
      throw std::runtime_error(fmt::format("fake phone: port {} is taken", encrypted_port()));
  } else if (!config_.plain) {
    if (!bind(encrypted_acceptor_, 0)) throw std::runtime_error("fake phone: no free port");
    // With the encrypted link alone, port_ is still the plain number the PC is configured with. If
    // the system gives 50001, port_ becomes 50000 and encrypted_port() leads back to 50001.
    port_ = static_cast<std::uint16_t>(encrypted_acceptor_->local_endpoint().port() - 1);
  } else {
    // The PC dials the encrypted link one port up: find a free pair.
    for (int attempt = 0; attempt < free_pair_attempts && port_ == 0; ++attempt) {
      if (!bind(plain_acceptor_, 0)) continue;
      std::uint16_t plain = plain_acceptor_->local_endpoint().port();
      // One up from 65535 would wrap to 0, which asks the system for any port instead of the
      // neighbour.
      if (plain == 65535) continue;
      // port_ stays 0 until the whole pair is held, and that keeps the loop going. If the system
      // gives 41000 but 41001 is taken, the next round drops 41000 and starts again.
      if (!config_.encrypted || bind(encrypted_acceptor_, static_cast<std::uint16_t>(plain + 1))) port_ = plain;
    }
    if (port_ == 0) throw std::runtime_error("fake phone: no free pair of ports");
  }

  // The accepts are armed before the thread exists, so their handlers first run once every member
  // is set.
  if (plain_acceptor_) accept_on(*plain_acceptor_, false);
  if (encrypted_acceptor_) accept_on(*encrypted_acceptor_, true);
  note(fmt::format("fake phone: plain on {}, encrypted on {}, server_id {}, public key {}",
                   config_.plain ? std::to_string(plain_port()) : "-",
                   config_.encrypted ? std::to_string(encrypted_port()) : "-", config_.server_id,
                   core::hex_lower(static_public_)));
  thread_ = std::thread([io = io_.get()] {
    // Keeps run() from returning while no operation is pending, so work posted later still gets
    // done.
    auto guard = asio::make_work_guard(*io);
    io->run();
  });
}

FakePhone::~FakePhone() {
  // Once the thread is joined no handler can run, and the phone thread's members may be touched
  // from here. The timers in live_ and the acceptors belong to the io_context, so they are
  // released before it.
  io_->stop();
  if (thread_.joinable()) thread_.join();
  // Suspended connections go with the io_context, which still owns their sockets and timers.
  live_.clear();
  plain_acceptor_.reset();
  encrypted_acceptor_.reset();
  io_.reset();
  core::wipe(static_private_);
}

std::string FakePhone::server_address() const {
  return core::endpoint_text(asio::ip::make_address(config_.host), port_);
}

std::vector<PhoneSession> FakePhone::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

bool FakePhone::wait_until(const std::function<bool(const std::vector<PhoneSession>&)>& pred,
                           std::chrono::milliseconds guard) const {
  std::unique_lock lock(mutex_);
  // pred runs with mutex_ held, so it must not call sessions() or wait_until on this phone. It is
  // asked once more after the wait: a panic or a timeout only ends the waiting, and the answer is
  // still whether pred holds.
  changed_.wait_for(lock, guard, [&] { return task_panicked() || pred(sessions_); });
  return pred(sessions_);
}

void FakePhone::send_message(Bytes message) { enqueue(control_frame(message)); }

void FakePhone::send_record(std::uint32_t tag, Bytes content) { enqueue(record_frame(tag, content)); }

void FakePhone::set_message_hook(MessageHook hook) {
  // Handing the hook over on the phone thread lets read_loop use it without a lock. Frames read
  // before this post runs still go to the old hook.
  asio::post(*io_, [this, hook = std::move(hook)]() mutable { hook_ = std::move(hook); });
}

void FakePhone::disconnect() {
  asio::post(*io_, [this] {
    // Ends the stop wait that serve races against the connection's work. Connections that already
    // ended stay in live_, and cancelling a timer nobody waits on does nothing.
    for (auto& live : live_) live->stop.cancel();
  });
}

// Posts to the phone thread, where the outboxes can be used without a lock, then looks from the
// newest connection back. logged_in stays true after the end, so done is checked too: with
// connections 0 and 1 logged in and 1 ended, the frame goes to 0.
void FakePhone::enqueue(Bytes frame) {
  asio::post(*io_, [this, frame = std::move(frame)]() mutable {
    for (auto it = live_.rbegin(); it != live_.rend(); ++it) {
      auto& live = *it;
      if (live->logged_in && !live->done) {
        live->outbox.push_back(std::move(frame));
        live->wake.cancel();
        return;
      }
    }
    note("fake phone: no logged-in connection; frame dropped");
  });
}

void FakePhone::note(const std::string& line) const {
  if (config_.trace) config_.trace(line);
}

// Changes to an existing session go through here, so a copy made by sessions() never shows half of
// one. The change runs under the lock and must not call update or sessions() itself.
void FakePhone::update(std::size_t index, const std::function<void(PhoneSession&)>& change) {
  {
    std::lock_guard lock(mutex_);
    change(sessions_[index]);
  }
  changed_.notify_all();
}

void FakePhone::accept_on(tcp::acceptor& acceptor, bool encrypted) {
  acceptor.async_accept([this, &acceptor, encrypted](std::error_code ec, tcp::socket socket) {
    // The accept was cancelled or its acceptor closed, so the chain of accepts ends here.
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      start_session(std::move(socket), encrypted);
      accept_on(acceptor, encrypted);
      return;
    }
    // Out of descriptors, say: retrying at once would spin on the still readable listener.
    auto pause = std::make_shared<asio::steady_timer>(acceptor.get_executor(), core::accept_retry_pause);
    // The handler holds the timer it waits on; without that copy the timer would be destroyed on
    // return and the wait aborted.
    pause->async_wait([this, &acceptor, encrypted, pause](std::error_code waited) {
      if (waited != asio::error::operation_aborted) accept_on(acceptor, encrypted);
    });
  });
}

// The session is added before the coroutine is spawned, because serve and what it calls write to
// sessions_[index]. Size and push share one lock, so the index matches the entry.
void FakePhone::start_session(tcp::socket socket, bool encrypted) {
  std::size_t index;
  {
    std::lock_guard lock(mutex_);
    index = sessions_.size();
    sessions_.push_back(PhoneSession{.encrypted = encrypted});
  }
  changed_.notify_all();
  note(fmt::format("fake phone: connection {} ({})", index, encrypted ? "encrypted" : "plain"));
  auto live = std::make_shared<Live>(*io_, index, encrypted);
  live_.push_back(live);
  asio::co_spawn(*io_, serve(live, std::move(socket)), [this](std::exception_ptr error) {
    report_task_panic(error);
    changed_.notify_all();  // a test waiting on the sessions gives up at once after a panic
  });
}

asio::awaitable<void> FakePhone::serve(std::shared_ptr<Live> live, tcp::socket socket) {
  auto body = live->encrypted ? serve_encrypted(live, std::move(socket))
                              : run_link(live, PhoneStream(std::move(socket), std::nullopt));
  // Whichever side ends first cancels the other. Index 1 means stop won, that is, disconnect() was
  // called. The body owns the socket, so the connection closes when the body is gone.
  auto outcome = co_await (std::move(body) || live->stop.async_wait(as_result));
  live->done = true;
  bool told = outcome.index() == 1;
  update(live->index, [&](PhoneSession& session) {
    session.ended = true;
    // Written after the body has ended, so it replaces any reason the cancelled body may have
    // left.
    if (told) session.end_reason = "disconnected by the test";
  });
  note(fmt::format("fake phone: connection {} ended", live->index));
}

// Never returns by itself: only the cancel from serve ends it. The caller's socket stays open
// meanwhile, and as nothing reads from it, a PC that hangs up goes unnoticed here.
asio::awaitable<void> FakePhone::hold(std::shared_ptr<Live> live) {
  note(fmt::format("fake phone: connection {} goes quiet", live->index));
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(as_result);
}

void FakePhone::end_with(std::size_t index, std::string reason) {
  // Traced first, since the update moves the reason away.
  note(fmt::format("fake phone: connection {}: {}", index, reason));
  update(index, [&](PhoneSession& session) { session.end_reason = std::move(reason); });
}

// Order on the wire: server_id out, mode byte in, answer byte out, three Noise messages, then the
// link. Each silence or refusal leaves at its own step, and the socket closes on return.
asio::awaitable<void> FakePhone::serve_encrypted(std::shared_ptr<Live> live, tcp::socket socket) {
  if (config_.silence == PhoneSilence::BeforeServerId) co_return co_await hold(live);

  const auto& id = config_.server_id;
  if (auto r = co_await write_raw_frame(socket, ByteView(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
      !r)
    co_return end_with(live->index, "server_id not sent: " + r.error().detail);

  std::uint8_t mode = 0;
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&mode, 1), as_result);
  if (ec) {
    // Any read error here counts as the PC leaving without a mode.
    update(live->index, [](PhoneSession& session) { session.closed_before_mode = true; });
    co_return end_with(live->index, "closed before the mode byte");
  }
  update(live->index, [&](PhoneSession& session) { session.mode = mode; });
  note(fmt::format("fake phone: connection {}: mode {}", live->index, mode));

  if (config_.silence == PhoneSilence::BeforeAnswer) co_return co_await hold(live);
  if (config_.close_instead_of_answer) co_return end_with(live->index, "closed instead of answering");
  std::uint8_t answer = config_.answer;
  // These checks apply only when the config accepts. An unknown mode then gets 4 and pairing
  // without a code gets 2, while a configured refusal goes out as it is, whatever the mode.
  if (answer == answer_accepted && (mode < phone_mode::pairing || mode > phone_mode::first_contact))
    answer = answer_other_version;
  if (answer == answer_accepted && mode == phone_mode::pairing && !config_.pairing_code) answer = answer_not_pairing;
  auto [ec2, n2] = co_await asio::async_write(socket, asio::buffer(&answer, 1), as_result);
  if (ec2) co_return end_with(live->index, "answer not sent");
  if (answer != answer_accepted) co_return end_with(live->index, fmt::format("refused the mode with {}", answer));

  auto transport = co_await noise_handshake(live, socket, mode);
  // noise_handshake has already recorded why it stopped, or was held quiet.
  if (!transport) co_return;
  note(fmt::format("fake phone: connection {}: handshake done", live->index));
  // The socket was only lent to the handshake; from here the stream owns it, together with the
  // keys.
  co_await run_link(live, PhoneStream(std::move(socket), std::move(*transport)));
}

asio::awaitable<std::optional<core::NoiseTransport>> FakePhone::noise_handshake(std::shared_ptr<Live> live,
                                                                                tcp::socket& socket,
                                                                                std::uint8_t mode) {
  auto fail = [&](std::string reason) {
    end_with(live->index, std::move(reason));
    return std::optional<core::NoiseTransport>{};
  };
  auto handshake = responder(config_, static_private_, mode);
  if (!handshake) co_return fail("responder not built: " + handshake.error().detail);

  // In XX, message 1 brings the PC's ephemeral key, message 2 the phone's static key, and message
  // 3 the PC's static key.
  auto message1 = co_await read_raw_frame(socket);
  if (!message1) co_return fail("message 1 not read: " + message1.error().detail);
  if (auto r = handshake->read_message(*message1); !r) co_return fail("message 1 refused: " + r.error().detail);
  if (config_.silence == PhoneSilence::BeforeMessage2) {
    co_await hold(live);
    co_return std::nullopt;
  }
  auto message2 = handshake->write_message({});
  if (!message2) co_return fail("message 2 not built: " + message2.error().detail);
  if (auto r = co_await write_raw_frame(socket, *message2); !r)
    co_return fail("message 2 not sent: " + r.error().detail);
  auto message3 = co_await read_raw_frame(socket);
  if (!message3) co_return fail("message 3 not read: " + message3.error().detail);
  // XXpsk3 mixes the pairing key in at the end of message 3, so a wrong code passes the first two
  // messages and shows up only here.
  if (auto r = handshake->read_message(*message3); !r) {
    update(live->index, [](PhoneSession& session) { session.handshake_failed = true; });
    co_return fail("message 3 does not decrypt (another pairing code?)");
  }
  // Known only now, because message 3 carried it.
  auto pc_static = handshake->remote_static();
  update(live->index, [&](PhoneSession& session) { session.pc_static = pc_static; });
  auto transport = handshake->split();
  if (!transport) co_return fail("transport: " + transport.error().detail);
  co_return std::move(*transport);
}

// The four loops borrow the stream from this coroutine's frame, which outlives them. The first to
// return cancels the rest, so none may return while the link should stay up. They share one
// thread, and only write_loop writes, so frames go out whole and the outbox needs no lock.
asio::awaitable<void> FakePhone::run_link(std::shared_ptr<Live> live, PhoneStream stream) {
  // The phone itself never gives up on a quiet PC; the tests' own guards end a stuck run.
  co_await (read_loop(live, stream) || write_loop(live, stream) || beat_loop(live, config_.tick_interval, false) ||
            beat_loop(live, config_.ping_interval, true));
}

asio::awaitable<void> FakePhone::read_loop(std::shared_ptr<Live> live, PhoneStream& stream) {
  // The first two frames are taken as login and hello by position, without looking at their type.
  // Only the third and later ones reach frames and the hook.
  for (int seen = 1;; ++seen) {
    auto frame = co_await stream.read_frame();
    if (!frame) {
      std::string reason = frame.error().detail;
      update(live->index, [&](PhoneSession& session) { session.end_reason = reason; });
      co_return;
    }
    if (seen == 1) {
      update(live->index, [&](PhoneSession& session) { session.login = frame->body; });
      continue;
    }
    if (seen == 2) {
      update(live->index, [&](PhoneSession& session) { session.hello = frame->body; });
      live->logged_in = true;
      note(fmt::format("fake phone: connection {}: logged in", live->index));
      continue;
    }
    if (frame->is_control() && !frame->body.empty())
      note(fmt::format("fake phone: connection {}: message 0x{:02x}", live->index, frame->body[0]));
    update(live->index, [&](PhoneSession& session) { session.frames.push_back(*frame); });
    if (hook_) {
      // Replies go through the outbox rather than straight to the stream, which leaves write_loop
      // the only writer.
      for (auto& reply : hook_(*frame)) live->outbox.push_back(control_frame(reply));
      live->wake.cancel();
    }
  }
}

asio::awaitable<void> FakePhone::write_loop(std::shared_ptr<Live> live, PhoneStream& stream) {
  for (;;) {
    while (!live->outbox.empty()) {
      // Taken off the queue before the write suspends, as the other loops may add frames
      // meanwhile.
      Bytes frame = std::move(live->outbox.front());
      live->outbox.pop_front();
      if (auto r = co_await stream.write(frame); !r) co_return;
    }
    // Nothing suspends between finding the outbox empty and starting this wait, so a frame cannot
    // slip in unseen. A cancel that comes during a write finds no waiter, but the outbox is looked
    // at again before waiting.
    live->wake.expires_at(asio::steady_timer::time_point::max());
    co_await live->wake.async_wait(as_result);
    if (co_await cancelled()) co_return;
  }
}

asio::awaitable<void> FakePhone::beat_loop(std::shared_ptr<Live> live, std::chrono::milliseconds interval, bool ping) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (interval.count() > 0) {
      timer.expires_after(interval);
    } else {
      // With no interval the loop waits without end instead of returning, since a return would
      // close the whole link.
      timer.expires_at(asio::steady_timer::time_point::max());
    }
    co_await timer.async_wait(as_result);
    if (co_await cancelled()) co_return;
    // The timer keeps its rhythm from the start of the link and skips beats until the login. With
    // a 1000 ms tick and a login at 1300 ms, the first tick goes out at about 2000 ms.
    if (!live->logged_in || config_.silence == PhoneSilence::AfterLogin) continue;
    if (ping) {
      // The counter sits at offset 33, where the PC's answer echoes it.
      std::array<std::uint8_t, 4> counter{};
      // Raised before use and only for pings that are queued, so the first carries 1, as bytes 01
      // 00 00 00.
      core::put_le32(counter.data(), ++live->pings);
      live->outbox.push_back(control_frame(phone_message(ping_type, counter)));
    } else {
      live->outbox.push_back(control_frame(phone_message(tick_type)));
    }
    live->wake.cancel();
  }
}

}  // namespace larkspool::testkit
