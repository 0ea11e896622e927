// The local interface server.
#include "client-vh/web/ui_server.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "client-vh/web/routes/bridge_routes.h"
#include "client-vh/web/routes/host_routes.h"
#include "client-vh/web/routes/settings_routes.h"
#include "client-vh/web/ui_request.h"
#include "core/async/as_result.h"
#include "core/async/blocking_pool.h"
#include "core/async/notify.h"
#include "core/async/task.h"
#include "core/async/task_group.h"
#include "core/files/regular_file.h"
#include "core/log/log.h"
#include "core/net/http_head.h"
#include "core/net/private_socket.h"
#include "core/net/socket_owner.h"

namespace larkspool::client_vh {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Reply bytes held at once for peers still taking them. Any thread.
class ReplyBudget {
 public:
  explicit ReplyBudget(std::size_t limit) : limit_(limit) {}

  class Lease {
   public:
    Lease(ReplyBudget& budget, std::size_t bytes) : budget_(&budget), bytes_(bytes) {}
    Lease(Lease&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (budget_ != nullptr) budget_->held_.fetch_sub(bytes_);
    }

   private:
    ReplyBudget* budget_;
    std::size_t bytes_;
  };

  // A share of `bytes`; none when it would take the held bytes past the limit.
  std::optional<Lease> take(std::size_t bytes) {
    auto held = held_.load();
    do {
      if (bytes > limit_ || held > limit_ - bytes) return std::nullopt;
    } while (!held_.compare_exchange_weak(held, held + bytes));
    return Lease(*this, bytes);
  }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// The event streams held at once: a newer one pushes out the oldest, so the page that opens its
// stream last (the one the user looks at) always gets one. Any thread.
class StreamSeats {
 public:
  struct Seat {
    core::NotifyOne pushed_out;
    bool seated = true;
    std::list<std::shared_ptr<Seat>>::iterator at;
  };

  explicit StreamSeats(std::size_t limit) : limit_(limit) {}

  std::shared_ptr<Seat> take() {
    auto seat = std::make_shared<Seat>();
    std::shared_ptr<Seat> oldest;
    {
      std::lock_guard lock(mutex_);
      if (seats_.size() >= limit_ && !seats_.empty()) {
        oldest = seats_.front();
        seats_.pop_front();
        oldest->seated = false;
      }
      seat->at = seats_.insert(seats_.end(), seat);
    }
    if (oldest) oldest->pushed_out.notify_one();
    return seat;
  }

  void give_back(Seat& seat) {
    std::lock_guard lock(mutex_);
    if (!seat.seated) return;
    seat.seated = false;
    seats_.erase(seat.at);
  }

 private:
  const std::size_t limit_;
  std::mutex mutex_;
  std::list<std::shared_ptr<Seat>> seats_;  // oldest first
};

namespace {

using core::as_result;
constexpr std::size_t drain_limit = 1 << 20;
constexpr auto drain_time = std::chrono::seconds(2);

using Clock = std::chrono::steady_clock;
constexpr std::size_t file_piece = 64 * 1024;

// False when the peer did not take every byte before the deadline, or the connection failed.
asio::awaitable<bool> write_all(tcp::socket& socket, std::string_view bytes, Clock::time_point deadline) {
  if (bytes.empty()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // Named before they are awaited (core/async/coroutine_rules.h).
  auto writing = asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), as_result);
  auto expiring = timer.async_wait(as_result);
  auto raced = co_await (std::move(writing) || std::move(expiring));
  if (raced.index() != 0) co_return false;
  auto [ec, n] = std::get<0>(raced);
  co_return !ec && n == bytes.size();
}

// One piece of the file, read on the pool (a slow disk never holds the workers); what pread gave.
asio::awaitable<ssize_t> read_piece(core::BlockingPool* pool, std::shared_ptr<core::RegularFile> file,
                                    std::shared_ptr<std::string> piece, std::uint64_t offset, std::size_t want) {
  auto job = [file, piece, offset, want]() -> ssize_t {
    for (;;) {
      auto n = ::pread(file->descriptor(), piece->data(), want, static_cast<off_t>(offset));
      if (n >= 0 || errno != EINTR) return n;
    }
  };
  if (pool == nullptr) co_return job();
  // Named before it is awaited (core/async/coroutine_rules.h).
  auto reading = core::spawn_blocking(*pool, std::move(job));
  co_return co_await std::move(reading);
}

// The file a piece at a time through the one buffer the budget lent. Every local lives at the
// top scope (g++ 12 and coroutines, as below).
asio::awaitable<bool> write_file(tcp::socket& socket, const FileBody& body, core::BlockingPool* pool,
                                 Clock::time_point deadline) {
  auto piece = std::make_shared<std::string>(static_cast<std::size_t>(std::min<std::uint64_t>(body.size, file_piece)),
                                             '\0');
  std::uint64_t offset = 0;
  std::size_t want = 0;
  ssize_t got = 0;
  bool written = true;
  while (written && offset < body.size) {
    want = static_cast<std::size_t>(std::min<std::uint64_t>(body.size - offset, piece->size()));
    got = co_await read_piece(pool, body.file, piece, offset, want);
    // A file that shrank since its size was read: the reply cannot be finished.
    if (got <= 0) co_return false;
    written = co_await write_all(socket, std::string_view(piece->data(), static_cast<std::size_t>(got)), deadline);
    offset += static_cast<std::uint64_t>(got);
  }
  co_return written;
}

// The reply within the write deadline, its bytes (or, for a file, one piece) lent by the budget
// while the peer takes them; a reply the budget cannot hold is answered 503 instead.
asio::awaitable<void> write_reply(tcp::socket& socket, UiServices& services, const UiReply& reply) {
  auto deadline = Clock::now() + services.options->write_timeout;
  std::size_t held = reply.head.size() + reply.body.size() +
                     (reply.file ? static_cast<std::size_t>(std::min<std::uint64_t>(reply.file->size, file_piece)) : 0);
  auto lease = services.budget->take(held);
  auto busy = busy_reply();
  if (!lease) {
    co_await write_all(socket, busy.head, deadline);
    co_return;
  }
  bool written = co_await write_all(socket, reply.head, deadline);
  if (written && !reply.body.empty()) written = co_await write_all(socket, reply.body, deadline);
  if (written && reply.file) written = co_await write_file(socket, *reply.file, services.options->pool, deadline);
}

// For the replies written before any route ran.
asio::awaitable<void> write_small(tcp::socket& socket, const UiServices& services, std::string_view bytes) {
  co_await write_all(socket, bytes, Clock::now() + services.options->write_timeout);
}

// After refusing an oversized head, read what the peer is still sending for a moment, so that
// closing does not reset the connection before the refusal is read.
asio::awaitable<void> drain(tcp::socket& socket) {
  asio::steady_timer timer(co_await asio::this_coro::executor, drain_time);
  auto read_rest = [&]() -> asio::awaitable<void> {
    char sink[4096];
    for (std::size_t total = 0; total < drain_limit;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), as_result);
      if (ec || n == 0) co_return;
      total += n;
    }
  };
  co_await (read_rest() || timer.async_wait(asio::use_awaitable));
}

void close(tcp::socket& socket) {
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Replays the stored texts, then forwards live events until the page goes or the channel closes.
asio::awaitable<void> ui_push_stream(tcp::socket& socket, UiEventReceiver& receiver, PageParts& page,
                                     Clock::duration write_timeout) {
  std::pair<const char*, std::optional<std::string>> stored[] = {
      {"info", page.info->get().value_or(std::nullopt)}, {"devices", page.devices->get().value_or(std::nullopt)},
      {"meta", page.meta->get().value_or(std::nullopt)}, {"status", page.status->get().value_or(std::nullopt)},
      {"host", cached_host_json(*page.host_slot)},
  };
  for (auto& [name, text] : stored) {
    if (!text) continue;
    auto bytes = sse_event(name, *text);
    if (!co_await write_all(socket, bytes, Clock::now() + write_timeout)) co_return;
  }
  for (;;) {
    auto item = co_await receiver.recv();
    if (auto* event = std::get_if<UiEvent>(&item)) {
      auto bytes = sse_event(event->name, event->payload);
      if (!co_await write_all(socket, bytes, Clock::now() + write_timeout)) co_return;
    } else if (std::holds_alternative<core::Closed>(item)) {
      co_return;
    }
    // Lagged: the missed events are skipped; reading goes on with the oldest still held.
  }
}

// Completes when the page has gone: its end of the connection closed or failed. The page sends
// nothing after its request, so whatever comes is dropped.
asio::awaitable<void> peer_gone(tcp::socket& socket) {
  char dropped[512];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(dropped), as_result);
    if (ec || n == 0) co_return;
  }
}

// A quiet stream would notice a closed page only at its next write, holding its place under the
// quota meanwhile: the socket is watched for its end beside the writes.
// The frame holds the seat: the wait may outlive its holder.
asio::awaitable<void> wait_pushed_out(std::shared_ptr<StreamSeats::Seat> seat) { co_await seat->pushed_out.wait(); }

asio::awaitable<void> serve_stream(tcp::socket& socket, UiServices& services,
                                   const std::optional<std::string>& origin) {
  auto seat = services.streams->take();
  struct Release {
    StreamSeats& seats;
    std::shared_ptr<StreamSeats::Seat> seat;
    ~Release() { seats.give_back(*seat); }
  } release{*services.streams, seat};
  auto head = stream_head(origin);
  if (!co_await write_all(socket, head, Clock::now() + services.options->write_timeout)) co_return;
  auto receiver = services.page.events.subscribe();
  services.diag->stream_client_count.fetch_add(1);
  // Lowered on every way out, also when the task is destroyed while it waits.
  struct Count {
    std::atomic<std::uint64_t>& count;
    ~Count() { count.fetch_sub(1); }
  } held{services.diag->stream_client_count};
  // Named before it is awaited (core/async/coroutine_rules.h).
  auto pushing = ui_push_stream(socket, receiver, services.page, services.options->write_timeout);
  auto watching = peer_gone(socket);
  auto making_room = wait_pushed_out(seat);
  co_await (std::move(pushing) || std::move(watching) || std::move(making_room));
}

// g++ 12 mixes up same-named or block-scoped locals of a coroutine: every local of this task lives
// at its top scope.
asio::awaitable<void> ui_connection_task(tcp::socket socket, std::shared_ptr<UiServices> services,
                                         std::unique_ptr<core::ConnectionQuota::Ticket> held) {
  const auto& options = *services->options;
  // Named before they are awaited (core/async/coroutine_rules.h). A connection still without its
  // head when the server is full may be pushed out for a newer one.
  auto reading = core::read_http_head_within(socket, options.head_limit, options.head_timeout);
  auto pushed_out = held->evicted();
  auto raced = co_await (std::move(reading) || std::move(pushed_out));
  core::HeadRead read;
  if (raced.index() == 0) read = std::move(std::get<0>(raced));
  bool too_large = read.end == core::HeadEnd::TooLarge;
  asio::error_code ec;
  tcp::endpoint local;
  if (read.end == core::HeadEnd::Complete) {
    held->head_complete();
    local = socket.local_endpoint(ec);
  }
  if (too_large || read.end != core::HeadEnd::Complete || ec) {
    UiReply refusal = too_large_reply();
    if (too_large) {
      co_await write_small(socket, *services, refusal.head);
      socket.shutdown(tcp::socket::shutdown_send, ec);
      co_await drain(socket);
    }
    close(socket);
    co_return;
  }
  auto admission = admit_request(parse_ui_request(read.head), UiGate{local.port(), options.token});
  RouteCall call{admission.route, std::move(admission.target), std::move(admission.origin), local.port()};
  UiReply reply;
  if (admission.verdict == Verdict::Forbidden) {
    reply = forbidden_reply();
  } else if (admission.verdict == Verdict::Preflight) {
    reply = empty_cors_reply(call.origin);
  } else if (auto family = route_family(call.route); family == RouteFamily::Stream) {
    co_await serve_stream(socket, *services, call.origin);
    close(socket);
    co_return;
  } else if (family == RouteFamily::Settings) {
    auto settings_routing = run_settings_route(*services, call);
    reply = co_await std::move(settings_routing);
  } else if (family == RouteFamily::Host) {
    auto host_routing = run_host_route(*services, call);
    reply = co_await std::move(host_routing);
  } else {
    auto bridge_routing = run_bridge_route(*services, call);
    reply = co_await std::move(bridge_routing);
  }
  co_await write_reply(socket, *services, reply);
  close(socket);
}

// The connection's place under the quota; none when its peer or the server is full.
std::unique_ptr<core::ConnectionQuota::Ticket> admit_peer(core::ConnectionQuota& quota, tcp::socket& socket) {
  asio::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec) return nullptr;
  auto ticket = quota.admit(peer.address());
  if (!ticket) return nullptr;
  return std::make_unique<core::ConnectionQuota::Ticket>(std::move(*ticket));
}

std::shared_ptr<UiServices> make_services(PageParts page, UiServerOptions options) {
  if (options.pool == nullptr) options.pool = page.blocking_pool.get();
  auto stage = options.stage ? options.stage : std::make_shared<Stage>(options.neighbours.stage_output, page.log);
  options.stage = stage;
  auto speaker_tests = std::make_shared<SpeakerTestPlayer>(options.neighbours.speaker_test, page.log);
  auto budget = std::make_shared<ReplyBudget>(options.reply_budget);
  auto streams = std::make_shared<StreamSeats>(
      std::max<std::size_t>(1, std::min(options.max_streams, options.max_per_peer / 4)));
  return std::make_shared<UiServices>(
      UiServices{std::move(page), std::make_shared<const UiServerOptions>(std::move(options)), stage,
                 std::make_shared<UiDiag>(), std::move(speaker_tests), std::move(budget), std::move(streams)});
}

asio::awaitable<void> accept_ui(tcp::acceptor listener, std::shared_ptr<UiServices> services,
                                core::TaskGroup& connections) {
  auto quota = core::ConnectionQuota::create(services->options->max_connections, services->options->max_per_peer,
                                             core::WhenFull::PushOutIdle);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  bool stranger_said = false;
  for (;;) {
    auto [ec, socket] = co_await core::accept_private(listener);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors, say: the interface must come back once the pressure is gone.
      services->page.log.line("interfaz: no se pudo aceptar una conexión: " + ec.message() + "; se reintenta");
      pause.expires_after(services->options->accept_pause);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    // 127.0.0.1 is open to every account on the machine; the interface is its user's alone. The
    // account of the other end, not anything the request says, lets a connection in; when the
    // kernel cannot tell, nobody gets in. Refused before it takes a place or a byte is read: a
    // stranger gets no answer at all.
    if (auto stranger = core::stranger_on(socket)) {
      if (!stranger_said) {
        services->page.log.line(
            fmt::format("interfaz: se rechazan las conexiones de otras cuentas del equipo (la primera, de "
                        "la cuenta {})",
                        *stranger == static_cast<uid_t>(-1) ? std::string("desconocida") : std::to_string(*stranger)));
        stranger_said = true;
      }
      close(socket);
      continue;
    }
    auto held = admit_peer(*quota, socket);
    if (!held) {
      close(socket);
      continue;
    }
    // A strand per connection: the runtime has two workers, and a race between a read and its
    // time limit must complete on one of them at a time.
    connections.spawn(asio::make_strand(executor), ui_connection_task(std::move(socket), services, std::move(held)));
  }
}

}  // namespace

asio::awaitable<void> serve_ui(tcp::acceptor listener, PageParts page, UiServerOptions options) {
  auto services = make_services(std::move(page), std::move(options));
  // The connections (a page's event stream among them) end with the server, before what they use.
  core::TaskGroup connections(services->page.log);
  // Named before they are awaited (core/async/coroutine_rules.h).
  auto accepting = accept_ui(std::move(listener), services, connections);
  auto owned = core::owning_tasks(connections, std::move(accepting));
  co_await std::move(owned);
}

asio::awaitable<void> serve_ui_socket(int listening_fd, PageParts page, UiServerOptions options) {
  tcp::acceptor listener(co_await asio::this_coro::executor);
  asio::error_code ec;
  listener.assign(tcp::v4(), listening_fd, ec);
  if (ec) {
    page.log.line("interfaz: el servidor local terminó: " + ec.message());
    co_return;
  }
  // Named before it is awaited (core/async/coroutine_rules.h).
  auto serving = serve_ui(std::move(listener), std::move(page), std::move(options));
  co_await std::move(serving);
}

}  // namespace larkspool::client_vh
