// The rendezvous client loop and its sessions.
#include "stream-host/rendezvous/rendezvous_client.h"

#include <algorithm>
#include <array>
#include <optional>
#include <variant>

#include <fmt/format.h>
#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/async/as_result.h"
#include "core/async/select.h"
#include "core/async/task_group.h"
#include "core/net/name_lookup.h"
#include "core/net/private_socket.h"
#include "core/text/utf8.h"
#include "stream-host/rendezvous/message_handling.h"
#include "stream-host/rendezvous/rendezvous_host.h"
#include "stream-host/rendezvous/rendezvous_limits.h"

namespace larkspool::stream_host {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using core::as_result;

// One line read, or the end of the stream with the session's reason.
struct LineEvent {
  std::string line;
  std::optional<std::string> end;
};

// Lines up to LF (one CR before it dropped). Lines longer than the cap are skipped whole.
class LineReader {
 public:
  explicit LineReader(std::shared_ptr<tcp::socket> socket) : socket_(std::move(socket)) {}

  // Serves lines already held in `pending_` before it reads the socket again, so one read may feed
  // several calls. The end comes as one event with a reason; calls after that give nullopt.
  asio::awaitable<std::optional<LineEvent>> next() {
    for (;;) {
      if (finished_) co_return std::nullopt;
      // Starts where the last search stopped, so a line that arrives in many reads is not searched
      // from its start each time.
      auto lf = pending_.find('\n', scanned_);
      if (lf != std::string::npos) {
        std::string line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        scanned_ = 0;
        // The exchange comes first so that the flag is cleared at the LF ending an overlong line:
        // this piece is only its tail, and the next line counts again.
        if (std::exchange(overlong_, false) || line.size() > rendezvous_max_line_bytes) continue;
        if (auto event = finish_line(std::move(line))) co_return event;
        continue;
      }
      scanned_ = pending_.size();
      // No LF yet and already past the cap: the bytes are dropped at once, so `pending_` never
      // holds more than the cap plus one read. With a cap of 100, 90 held bytes and 20 more make
      // 110; they are cleared, and the rest is skipped up to its LF.
      if (pending_.size() > rendezvous_max_line_bytes) {
        overlong_ = true;
        pending_.clear();
        scanned_ = 0;
      }
      if (eof_) {
        // A last line without LF still counts, unless it is the tail of an overlong one. When it
        // is valid, the closing event is left for the next call.
        if (!pending_.empty() && !overlong_) {
          std::string line = std::move(pending_);
          pending_.clear();
          if (auto event = finish_line(std::move(line))) co_return event;
        }
        finished_ = true;
        co_return LineEvent{{}, "el punto de encuentro cerró la conexión"};
      }
      auto [ec, n] = co_await socket_->async_read_some(asio::buffer(buffer_), as_result);
      if (ec == asio::error::eof) {
        eof_ = true;
      } else if (ec) {
        finished_ = true;
        co_return LineEvent{{}, ec.message()};
      } else {
        pending_.append(buffer_.data(), n);
      }
    }
  }

 private:
  std::optional<LineEvent> finish_line(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!core::is_valid_utf8(line)) {
      // Bad UTF-8 ends the session, not just the line: later calls give nullopt even if `pending_`
      // still holds bytes.
      finished_ = true;
      return LineEvent{{}, "stream did not contain valid UTF-8"};
    }
    return LineEvent{std::move(line), std::nullopt};
  }

  std::shared_ptr<tcp::socket> socket_;
  std::array<char, 8192> buffer_{};
  std::string pending_;
  std::size_t scanned_ = 0;
  bool overlong_ = false;
  bool eof_ = false;
  bool finished_ = false;
};

// What outlives a single session: `rendezvous_client` keeps it in its frame and lends it by
// reference to each session in turn.
struct ClientState {
  std::shared_ptr<const RendezvousHost> host;
  StatusCallback status;
  core::Log log;  // the panics of its tasks
  std::shared_ptr<core::AwaitingClock> clock;
  RendezvousEndpoint endpoint;
  core::NameLookup* lookup = nullptr;
  std::shared_ptr<PunchLedger> punching = std::make_shared<PunchLedger>();
  // The server confirmed a registration in the session that just ended.
  bool registered = false;
};

// Resolves and connects; the failure's text, or none once connected.
asio::awaitable<std::optional<std::string>> connect_to(tcp::socket& socket, const RendezvousEndpoint& endpoint,
                                                       core::NameLookup& lookup) {
  auto found = co_await lookup.look_up(endpoint.host, endpoint.port);
  if (!found) co_return found.error().detail;
  asio::error_code connect_error;
  // Tried one at a time in the order the lookup gave; the first that connects wins, otherwise only
  // the last error's text is returned.
  for (const auto& entry : *found) {
    connect_error = co_await core::connect_private(socket, entry);
    if (!connect_error) co_return std::nullopt;
  }
  co_return connect_error.message();
}

ToServer register_message(const RendezvousHost& host) {
  const auto& config = *host.config;
  return ToServer{ToServer::Register{host.identity->unique_id, host_ident(host.identity->cert_der),
                                     local_addresses(*host.local_addresses).local_ip.to_string(),
                                     ServicePorts{config.http_port, config.https_port, config.rtsp_port,
                                                  config.video_port, config.control_port, config.audio_port},
                                     std::string(rendezvous_version)}};
}

// One connection, from connect to its end; returns the reason it ended. Its relay channels and
// punching runs go to `tasks`.
asio::awaitable<std::string> session_body(ClientState& task, core::TaskGroup& tasks) {
  auto executor = co_await asio::this_coro::executor;
  const auto& endpoint = task.endpoint;
  auto socket = std::make_shared<tcp::socket>(executor);
  auto deadline = task.clock->now() + rendezvous_connect_limit;
  // One deadline covers the lookup and every address tried. Whichever side ends first cancels the
  // other: index 0 is the connecting, with its failure text if any, index 1 the clock.
  auto connected = co_await (connect_to(*socket, endpoint, *task.lookup) || task.clock->sleep_until(deadline));
  if (connected.index() == 1) co_return "el punto de encuentro no contesta";
  if (auto failure = std::get<0>(connected)) co_return *failure;
  asio::error_code ignored;
  socket->set_option(tcp::no_delay(true), ignored);

  // Set by a failed write or by the reader's end event; `write` and the loop below both test it.
  std::optional<std::string> ended;
  auto write = [&](const ToServer& message) -> asio::awaitable<void> {
    if (ended) co_return;
    auto line = encode_to_server(message);
    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(line), as_result);
    if (ec) ended = ec.message();
  };

  // Written before any source is added, so the registration is the first message on the
  // connection.
  co_await write(register_message(*task.host));
  if (ended) co_return *ended;

  // Relay channels queue their messages here instead of writing to the socket themselves. The
  // session keeps a sender of its own, so the queue stays open while no channel is running.
  auto [outgoing_tx, outgoing_rx] = core::mpsc_channel<ToServer>();
  RelayRegistry registry;
  HandlingContext handling{task.host, task.status, outgoing_tx, registry, task.clock, task.punching, executor, tasks};

  {
    core::Select select(executor, task.log);
    auto reader = std::make_shared<LineReader>(socket);
    select.add_source([reader] { return reader->next(); },
                      [&](LineEvent event) -> asio::awaitable<void> {
                        if (event.end) {
                          ended = std::move(event.end);
                          co_return;
                        }
                        auto message = decode_from_server(core::trim_unicode_space(event.line));
                        // A line that does not decode is dropped and the session goes on.
                        if (!message) co_return;
                        if (std::holds_alternative<FromServer::Registered>(message->value)) task.registered = true;
                        auto reply = handle_from_server(handling, std::move(*message));
                        if (!reply) co_return;
                        if (const auto* answer = std::get_if<ToServer::Answer>(&reply->value)) {
                          (*task.status)(RemoteStatus::log(
                              fmt::format("fuera de casa: contesto a la llamada ({}) con {} candidatura(s): {}",
                                          answer->accept ? "acepto" : "no acepto", answer->candidates.size(),
                                          candidates_summary(answer->candidates))));
                        }
                        co_await write(*reply);
                      });
    select.add_channel(std::move(outgoing_rx),
                       [&](ToServer message) -> asio::awaitable<void> { co_await write(message); });
    // The first tick was taken with the register message; the first beat follows a period later.
    struct Beats {
      std::shared_ptr<core::AwaitingClock> clock;
      core::AwaitingClock::time_point next;
      asio::awaitable<std::optional<int>> operator()() {
        co_await clock->sleep_until(next);
        // Counted from the wake-up, not from the planned time: a beat that wakes 3 s late moves
        // the later ones by 3 s instead of shortening the next gap.
        next = clock->now() + rendezvous_beat_period;
        co_return 0;
      }
    };
    select.add_source(Beats{task.clock, task.clock->now() + rendezvous_beat_period},
                      [&](int) -> asio::awaitable<void> { co_await write(ToServer{ToServer::Beat{}}); });

    while (!ended) co_await select.handle_one();
    // Stopped inside the block, while the `ended`, `write` and `registry` that the handlers refer
    // to still exist.
    select.stop();
  }
  socket->shutdown(tcp::socket::shutdown_send, ignored);
  socket->close(ignored);
  co_return *ended;
}

// The session's relay channels and punching runs end with it, before the next one starts.
asio::awaitable<std::string> run_session(ClientState& task) {
  // Declared outside `session_body`, so it outlives that coroutine's locals. When the body
  // returns, its registry goes, and with it the senders the relay write loops wait on.
  core::TaskGroup tasks(task.log);
  // Named before they are awaited (core/async/coroutine_rules.h).
  auto session = session_body(task, tasks);
  auto owned = core::owning_tasks(tasks, std::move(session));
  co_return co_await std::move(owned);
}

}  // namespace

// True when the last label is "invalid", in any ASCII case, with or without the root dot.
// "Rdv.Invalid." loses its dot, its last 7 of 11 characters match, and index 3 is a dot: true.
// "notinvalid" matches too, but has a 't' before the match: false. The size check keeps the
// subtraction from wrapping on shorter names.
bool name_never_resolves(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  constexpr std::string_view tld = "invalid";
  if (host.size() < tld.size()) return false;
  auto last = host.substr(host.size() - tld.size());
  bool same = std::equal(last.begin(), last.end(), tld.begin(),
                         [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
  return same && (host.size() == tld.size() || host[host.size() - tld.size() - 1] == '.');
}

asio::awaitable<void> rendezvous_client(std::shared_ptr<const RendezvousHost> host, core::Log log,
                                        RendezvousOptions options) {
  // Declared before `task`, which may point to it, so it is destroyed later; built only when the
  // options bring no lookup.
  std::optional<core::NameLookup> own_lookup;
  ClientState task{std::move(host),
                   log_remote_access_status(log, std::move(options.observer)),
                   log,
                   options.clock ? std::move(options.clock) : core::steady_awaiting_clock(),
                   options.endpoint,
                   options.lookup ? options.lookup : &own_lookup.emplace(log)};
  // Retrying would look the name up again every time, for ever, and never reach anything.
  if (task.host->config->remote_enabled && name_never_resolves(task.endpoint.host)) {
    (*task.status)(RemoteStatus::no_server(fmt::format("{}:{}", task.endpoint.host, task.endpoint.port)));
    // Ends the client for good. With remote access off this branch is not taken, and the loop
    // reports Off instead.
    co_return;
  }
  // The first session's failure doubles it: the first wait is twice this.
  const std::chrono::milliseconds start_delay = options.first_delay ? *options.first_delay / 2 : rendezvous_first_delay;
  std::chrono::milliseconds delay = start_delay;
  const std::chrono::milliseconds max_delay = options.max_delay.value_or(rendezvous_max_delay);
  for (;;) {
    if (!task.host->config->remote_enabled) {
      (*task.status)(RemoteStatus::off());
      co_return;
    }
    (*task.status)(RemoteStatus::connecting());
    // Cleared before each session, or one old registration would reset the wait after every later
    // failure.
    task.registered = false;
    auto reason = co_await run_session(task);
    (*task.status)(RemoteStatus::offline(std::move(reason)));
    // A session the server registered was a success: the waits grow again from their start, so
    // drops that come between registrations never push the PC toward the longest wait.
    if (task.registered) delay = start_delay;
    // Doubled first, then capped. With a start of 500 ms and a maximum of 3000 the waits are 1000,
    // 2000, 3000, 3000; after a registered session the next is 1000 again.
    delay = std::min(delay * 2, max_delay);
    co_await task.clock->sleep_until(task.clock->now() + delay);
  }
}

}  // namespace larkspool::stream_host
