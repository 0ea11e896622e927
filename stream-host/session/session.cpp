// The session runtime.
#include "stream-host/session/session.h"

#include <fcntl.h>

#include <array>
#include <expected>
#include <mutex>
#include <random>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/blocking_pool.h"
#include "core/hex.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/task.h"
#include "core/unix_clock.h"
#include "stream-host/session/active_session.h"
#include "stream-host/state/host_shared.h"
#include "stream-host/session/media_start.h"
#include "stream-host/session/stream_teardown.h"
#include "stream-host/state/task_handle.h"

namespace larkspool::stream_host {

// One coroutine loop on a strand serves a single streaming session at a time, from launch to
// teardown. Source coroutines wait for commands, RTSP events, datagrams and timers; each leaves
// one item in its slot, wakes the loop and waits until the item is consumed. The loop picks a
// ready branch and finishes its handler before taking another, so handlers never interleave and
// can share session_ without a lock. Most handlers end a session by setting pending_end_, which
// the loop acts on once they return. Ports must be bound before the sources start, and shutdown
// ends the session before the sockets close.
std::string ping_payload_text(std::uint64_t value) {
  std::string text;
  // The low byte comes first, each as two upper-case hex digits: 0x1122334455667788 gives
  // "8877665544332211". The result is always 16 characters long.
  for (int i = 0; i < 8; ++i) text += fmt::format("{:02X}", static_cast<unsigned>((value >> (8 * i)) & 0xFF));
  return text;
}

// Gives nothing when all three inputs are allowed, so the caller logs no line. With mouse and
// gamepad off the names read "ratón y mando"; the separator is the same for three names.
std::optional<std::string> input_switches_text(const InputAllow& input) {
  std::vector<std::string_view> off;
  if (!input.mouse) off.push_back("ratón");
  if (!input.keyboard) off.push_back("teclado");
  if (!input.gamepad) off.push_back("mando");
  if (off.empty()) return std::nullopt;
  std::string names;
  for (std::size_t i = 0; i < off.size(); ++i) {
    if (i > 0) names += " y ";
    names += off[i];
  }
  return fmt::format("entrada del móvil: {} desactivado(s) por ajuste del PC", names);
}

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;
using asio::ip::udp;
// Errors come back as the first tuple element instead of an exception, so a failed send or receive
// does not unwind the coroutine that awaits it.
constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

// The media sockets are read only for pings, whose meaning lies in the first 16 bytes at most, so
// a longer datagram cut off at this size loses nothing that is looked at.
constexpr std::size_t media_receive_buffer = 2048;
// 4 MiB, asked for on the video and audio sockets. The system may grant less, and a refusal is
// ignored.
constexpr int socket_send_buffer = 0x400000;

// Blocking jobs of the runtime (thread joins, application ends) run here, never on a worker.
constexpr std::size_t runtime_pool_threads = 4;

// These values are also array indexes. Video, audio and control must stay consecutive in this
// order, because datagram_items_ is indexed by the distance from VideoBranch, and the two ticks
// must stay consecutive for tick_items_. The count of eight matches the three random bits drawn in
// random_branch.
enum Branch : int {
  CommandBranch = 0,
  RtspBranch = 1,
  DisplayBranch = 2,
  VideoBranch = 3,
  AudioBranch = 4,
  ControlBranch = 5,
  ServiceTickBranch = 6,
  SecondTickBranch = 7,
  BranchCount = 8,
};

// xorshift128+, one per thread.
struct Xorshift {
  std::uint64_t a, b;
  Xorshift() {
    std::random_device device;
    a = (std::uint64_t{device()} << 32) | device();
    // The forced low bit keeps the state from being all zero, a state from which this generator
    // would return zero for ever.
    b = (std::uint64_t{device()} << 32) | device() | 1;
  }
  std::uint64_t next() {
    std::uint64_t t = a;
    const std::uint64_t s = b;
    a = s;
    t ^= t << 23;
    t ^= t >> 17;
    t ^= s ^ (s >> 26);
    b = t;
    return a + b;
  }
};

int random_branch() {
  thread_local Xorshift generator;
  // Shifting a 64-bit number right by 61 leaves its top three bits, a value from 0 to 7, which is
  // one start for each of the eight branches.
  return static_cast<int>(generator.next() >> 61);
}

std::uint64_t random_u64() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator();
}

void log_event(const HostEventSender& events, std::string text) {
  send_host_event(events, HostEvent{HostEvent::Log{std::move(text)}});
}

// The descriptor closes on exec, so an application started for a session does not inherit the
// socket and hold the port after the runtime has closed it.
void make_non_inheritable(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// Calls attempt until it succeeds, and repeats it only while the address is in use; another error
// ends the loop at once. The attempt must be repeatable, so each one closes what the previous try
// left open. A port still busy at the end gives Errc::exists, other errors give Errc::io, which
// lets the caller tell the two apart.
template <class Attempt>
asio::awaitable<core::Result<void>> bind_with_retries(Attempt attempt, const SessionTimings& timings,
                                                      std::string_view what) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  asio::error_code ec;
  for (int tries = 0; tries < timings.bind_attempts; ++tries) {
    ec = attempt();
    if (!ec) co_return core::Result<void>{};
    if (ec != asio::error::address_in_use) break;
    // A previous run's socket may still hold the port for a moment.
    pause.expires_after(timings.bind_retry);
    co_await pause.async_wait(as_result);
  }
  co_return core::fail(ec == asio::error::address_in_use ? core::Errc::exists : core::Errc::io,
                       fmt::format("{}: {}", what, ec.message()));
}

// Describes a received datagram but does not hold its bytes: those stay in the receive buffer of
// the branch, which is valid only until the slot is released. A receive error travels the same
// way, and the handlers drop it.
struct Datagram {
  std::size_t size = 0;
  udp::endpoint from;
  asio::error_code error;
};

// A display preparation in flight: its task and, once it ended, its outcome or failure text.
struct DisplayPrepRun {
  std::shared_ptr<TaskHandle> task;
  std::mutex mutex;
  // Empty while the task runs. Its presence is what makes the display branch ready.
  std::optional<std::expected<DisplayPrepOutcome, std::string>> result;

  bool finished() {
    std::lock_guard lock(mutex);
    return result.has_value();
  }
  // Moves the result out, so it is meant to be called once per run. A task that ended without
  // storing anything reads as "cancelled".
  std::expected<DisplayPrepOutcome, std::string> take() {
    std::lock_guard lock(mutex);
    if (!result) return std::unexpected(std::string("cancelled"));
    return std::move(*result);
  }
};

// Must be owned by a shared_ptr before start is called, because the spawned coroutines' handlers
// hold one to keep the sockets, slots and buffers alive until they finish. Its state is used on
// the strand; abort, which may be called from elsewhere, posts to it.
class SessionRuntime : public std::enable_shared_from_this<SessionRuntime> {
 public:
  SessionRuntime(asio::any_io_executor executor, std::shared_ptr<HostShared> host, SessionCommandReceiver commands,
                 HostEventSender events, std::optional<InputEventSender> input, SessionRuntimeOptions options)
      : strand_(asio::make_strand(executor)),
        host_(std::move(host)),
        commands_(std::move(commands)),
        events_(std::move(events)),
        input_(std::move(input)),
        options_(std::move(options)),
        timings_(options_.timings),
        services_(options_.services),
        pool_(runtime_pool_threads),
        rtsp_channel_(core::mpsc_channel<RtspEvent>()),
        expected_client_(std::make_shared<ExpectedClientSlot>()),
        session_info_(std::make_shared<RtspSessionSlot>()) {}

  // Runs the runtime on its strand; its result goes to `done`.
  void start(core::OneshotSender<core::Result<void>> done, SessionPorts ports, asio::ip::address bind_address);
  // Cancels the runtime from outside (its awaiting task was cancelled).
  void abort();

 private:
  asio::awaitable<core::Result<void>> run(SessionPorts ports, asio::ip::address bind_address);

  // ---- start-up ----
  asio::awaitable<core::Result<void>> bind_endpoints(SessionPorts ports, const asio::ip::address& address);

  // ---- the branches ----
  void spawn_source(asio::awaitable<void> source);
  void stop_sources();
  asio::awaitable<void> command_source();
  asio::awaitable<void> rtsp_source();
  asio::awaitable<void> datagram_source(int branch, std::shared_ptr<udp::socket> socket, std::span<std::uint8_t> buffer);
  asio::awaitable<void> tick_source(int branch, std::chrono::milliseconds period);
  bool branch_ready(int branch);
  int pick_branch();

  // ---- handling ----
  asio::awaitable<void> handle(int branch);
  asio::awaitable<void> handle_command(SessionCommand command);
  asio::awaitable<void> handle_launch(LaunchRecord record);
  asio::awaitable<void> handle_announce(StreamRequest request);
  asio::awaitable<void> handle_display_done();
  void handle_media_datagram(bool video, const Datagram& datagram, std::span<const std::uint8_t> bytes);
  asio::awaitable<void> handle_control_datagram(const Datagram& datagram, std::span<const std::uint8_t> bytes);
  asio::awaitable<void> handle_service_tick();
  asio::awaitable<void> handle_second_tick();
  asio::awaitable<void> handle_peer_events(std::vector<PeerEvent> events, bool was_connected);
  asio::awaitable<void> send_hdr_mode_message();
  asio::awaitable<void> send_control_message(std::span<const std::uint8_t> plain);
  asio::awaitable<void> send_datagrams(const std::vector<Bytes>& datagrams, const udp::endpoint& to);
  asio::awaitable<void> start_stream_now(StreamRequest request);
  asio::awaitable<void> end_session(EndReason reason);
  asio::awaitable<void> take_and_end(EndReason reason);
  asio::awaitable<void> wait_display_prep(ActiveSession& session);
  asio::awaitable<void> shutdown();
  void start_display_prep(const ActiveSession& session, const std::optional<AppEntry>& app);
  void reset_summary_on_connect(const ActiveSession& session);
  TeardownContext teardown_context();

  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<HostShared> host_;
  SessionCommandReceiver commands_;
  HostEventSender events_;
  std::optional<InputEventSender> input_;
  SessionRuntimeOptions options_;
  // This and services_ refer into options_, so options_ has to be declared before them and the
  // object cannot be moved to another place.
  const SessionTimings& timings_;
  SessionServices& services_;
  core::BlockingPool pool_;

  std::optional<tcp::acceptor> acceptor_;
  std::shared_ptr<udp::socket> video_socket_;
  std::shared_ptr<udp::socket> control_socket_;
  std::shared_ptr<udp::socket> audio_socket_;
  // The ports really bound. They differ from the requested ones when a port of 0 let the system
  // choose.
  SessionPorts bound_{};

  std::pair<RtspEventSender, RtspEventReceiver> rtsp_channel_;
  std::shared_ptr<ExpectedClientSlot> expected_client_;
  std::shared_ptr<RtspSessionSlot> session_info_;
  DescribeConfig describe_;
  std::shared_ptr<TaskHandle> rtsp_task_;
  // Set while a preparation is running or its result has not been collected. As long as it is set,
  // a stream request is parked instead of started.
  std::shared_ptr<DisplayPrepRun> display_prep_;
  // The display restore left behind by the last teardown that returned one. The next preparation
  // and the shutdown both wait for it.
  std::shared_ptr<TaskHandle> restore_task_;

  std::array<std::uint8_t, media_receive_buffer> video_buffer_{};
  std::array<std::uint8_t, media_receive_buffer> audio_buffer_{};
  std::array<std::uint8_t, enet_receive_buffer> control_buffer_{};

  // One waiting item per branch; its source waits until the loop has handled it.
  std::optional<SessionCommand> command_item_;
  std::optional<RtspEvent> rtsp_item_;
  // Index 0 is video, 1 audio and 2 control, that is, the branch minus VideoBranch.
  std::array<std::optional<Datagram>, 3> datagram_items_;
  std::array<bool, 2> tick_items_{};
  // A handler signals its branch's entry to let the source go on. The display branch has no
  // source, so its entry stays unused.
  std::array<core::NotifyOne, BranchCount> consumed_;
  // Says only that something may be ready, not what. One wake-up can stand for several items, so
  // the loop scans the slots again each time.
  core::NotifyOne ready_;
  std::vector<std::unique_ptr<asio::cancellation_signal>> source_signals_;
  asio::cancellation_signal run_signal_;

  // Written by handlers and taken by the loop after the handler returns. If one handler writes it
  // twice, the last reason counts.
  std::optional<EndReason> pending_end_;
  // Empty between sessions, and already empty while a session is being torn down.
  std::optional<ActiveSession> session_;
  bool shutting_down_ = false;
};

// Binds the RTSP acceptor first and then the three UDP sockets, and stops at the first failure.
// The UDP sockets reach the members only once all three are bound; on a failure the local ones
// close as they go out of scope, so no half-filled set is published.
asio::awaitable<core::Result<void>> SessionRuntime::bind_endpoints(SessionPorts ports,
                                                                   const asio::ip::address& address) {
  acceptor_.emplace(strand_);
  tcp::endpoint rtsp_endpoint(address, ports.rtsp);
  auto listening = co_await bind_with_retries(
      [&]() -> asio::error_code {
        asio::error_code ec;
        // A retry finds the acceptor open from the previous try, and opening an open socket is an
        // error.
        if (acceptor_->is_open()) acceptor_->close(ec);
        acceptor_->open(rtsp_endpoint.protocol(), ec);
        if (ec) return ec;
        make_non_inheritable(acceptor_->native_handle());
        // Has to come before bind to take effect; it lets the port be bound while connections of
        // an earlier run still linger. Its own error is overwritten by the result of bind.
        acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
        acceptor_->bind(rtsp_endpoint, ec);
        if (ec) return ec;
        acceptor_->listen(asio::socket_base::max_listen_connections, ec);
        return ec;
      },
      timings_, "RTSP");
  if (!listening) co_return listening;

  auto bind_udp = [&](std::uint16_t port, std::string_view what) -> asio::awaitable<core::Result<std::shared_ptr<udp::socket>>> {
    auto socket = std::make_shared<udp::socket>(strand_);
    udp::endpoint endpoint(address, port);
    auto bound = co_await bind_with_retries(
        [&]() -> asio::error_code {
          asio::error_code ec;
          if (socket->is_open()) socket->close(ec);
          socket->open(endpoint.protocol(), ec);
          if (ec) return ec;
          make_non_inheritable(socket->native_handle());
          socket->non_blocking(true, ec);
          socket->bind(endpoint, ec);
          return ec;
        },
        timings_, what);
    if (!bound) co_return std::unexpected(std::move(bound.error()));
    co_return socket;
  };
  auto video = co_await bind_udp(ports.video, "vídeo");
  if (!video) co_return std::unexpected(std::move(video.error()));
  auto control = co_await bind_udp(ports.control, "control");
  if (!control) co_return std::unexpected(std::move(control.error()));
  auto audio = co_await bind_udp(ports.audio, "audio");
  if (!audio) co_return std::unexpected(std::move(audio.error()));
  video_socket_ = std::move(*video);
  control_socket_ = std::move(*control);
  audio_socket_ = std::move(*audio);

  asio::error_code ignored;
  video_socket_->set_option(asio::socket_base::send_buffer_size(socket_send_buffer), ignored);
  audio_socket_->set_option(asio::socket_base::send_buffer_size(socket_send_buffer), ignored);

  // Published only after all binds have succeeded. The shutdown withdraws the entry before the
  // sockets are closed.
  host_->media_sockets.set(MediaSockets{video_socket_, control_socket_, audio_socket_});

  bound_.rtsp = acceptor_->local_endpoint(ignored).port();
  bound_.video = video_socket_->local_endpoint(ignored).port();
  bound_.control = control_socket_->local_endpoint(ignored).port();
  bound_.audio = audio_socket_->local_endpoint(ignored).port();
  co_return core::Result<void>{};
}

// Returns an error only when binding fails. After that it ends either normally, through a
// shutdown, or with an exception when it is cancelled from outside.
asio::awaitable<core::Result<void>> SessionRuntime::run(SessionPorts ports, asio::ip::address bind_address) {
  auto bound = co_await bind_endpoints(ports, bind_address);
  if (!bound) co_return bound;

  describe_ = describe_config_for(host_->config, services_.touch_and_pen_available);
  // The accept task takes over the listening socket and reports back through the channel, while
  // the two slots tell it which client and session to expect.
  rtsp_task_ = TaskHandle::spawn(strand_, rtsp_accept_task(std::move(*acceptor_), describe_, host_, expected_client_,
                                                           session_info_, rtsp_channel_.first, timings_.rtsp));
  acceptor_.reset();
  // Called before the sources start. The ports are bound by then, so a datagram sent in response
  // waits in the socket until its source reads it.
  if (options_.on_bound) options_.on_bound(bound_);

  spawn_source(command_source());
  spawn_source(rtsp_source());
  spawn_source(datagram_source(VideoBranch, video_socket_, video_buffer_));
  spawn_source(datagram_source(AudioBranch, audio_socket_, audio_buffer_));
  spawn_source(datagram_source(ControlBranch, control_socket_, control_buffer_));
  spawn_source(tick_source(ServiceTickBranch, timings_.service_tick));
  spawn_source(tick_source(SecondTickBranch, timings_.second_tick));

  try {
    while (!shutting_down_) {
      int branch = pick_branch();
      // The slots are scanned before each wait, so an item that arrived while a handler ran is
      // found without a wake-up. A wake-up with nothing ready simply leads back to waiting.
      while (branch < 0) {
        co_await ready_.wait();
        branch = pick_branch();
      }
      co_await handle(branch);
      // The session ends here and not inside the handler, whose references into session_ would
      // otherwise dangle. The exchange clears the reason first, so it cannot strike the next
      // session.
      if (auto reason = std::exchange(pending_end_, std::nullopt)) co_await end_session(*reason);
    }
  } catch (...) {
    // Aborted from outside: stop listening and let the sources go; nothing else can wait now.
    stop_sources();
    // The task is only told to stop and is not joined, because C++ does not allow co_await inside
    // a catch block.
    if (rtsp_task_) rtsp_task_->abort();
    throw;
  }
  stop_sources();
  asio::error_code ignored;
  // Closed explicitly, since shared pointers to these sockets may still be held elsewhere and
  // dropping the members alone would not free the ports.
  video_socket_->close(ignored);
  control_socket_->close(ignored);
  audio_socket_->close(ignored);
  co_return core::Result<void>{};
}

void SessionRuntime::start(core::OneshotSender<core::Result<void>> done, SessionPorts ports,
                           asio::ip::address bind_address) {
  // The captured self keeps the runtime alive until run has finished. Both ways out send exactly
  // one answer, and an exception becomes Errc::cancelled for the receiver.
  auto handler = [self = shared_from_this(), done = std::move(done)](std::exception_ptr error,
                                                                     core::Result<void> result) mutable {
    if (!error) {
      done.send(std::move(result));
      return;
    }
    core::log_unless_cancelled(error);
    done.send(core::fail(core::Errc::cancelled, "the session runtime stopped"));
  };
  asio::co_spawn(strand_, run(ports, bind_address), asio::bind_cancellation_slot(run_signal_.slot(), std::move(handler)));
}

void SessionRuntime::abort() {
  // A cancellation signal may not be emitted while the coroutine runs on another thread, so the
  // emit is posted to the strand. The captured pointer keeps the runtime alive until then.
  asio::post(strand_, [self = shared_from_this()] { self->run_signal_.emit(asio::cancellation_type::terminal); });
}

// ---- the branches ----

void SessionRuntime::spawn_source(asio::awaitable<void> source) {
  // Each source needs its own signal, because a cancellation slot holds a single handler. The
  // signals live on the heap since slots point at them and they cannot be moved when the vector
  // grows.
  auto& signal = source_signals_.emplace_back(std::make_unique<asio::cancellation_signal>());
  asio::co_spawn(strand_, std::move(source),
                 asio::bind_cancellation_slot(signal->slot(), [self = shared_from_this()](std::exception_ptr error) {
                   core::log_unless_cancelled(error);
                 }));
}

// Only asks the sources to stop and does not wait for them. Their completion handlers hold the
// runtime, so it outlives the last of them.
void SessionRuntime::stop_sources() {
  for (auto& signal : source_signals_) signal->emit(asio::cancellation_type::terminal);
}

// Takes the next command only after the loop has consumed the current one, so commands are started
// in the order they came and further ones wait in the channel.
asio::awaitable<void> SessionRuntime::command_source() {
  for (;;) {
    auto command = co_await commands_.recv();
    bool closed = !command;
    // A closed command channel counts as Shutdown.
    command_item_ = closed ? SessionCommand{SessionCommand::Shutdown{}} : std::move(*command);
    ready_.notify_one();
    co_await consumed_[CommandBranch].wait();
    if (closed) co_return;
  }
}

// Unlike the command source, this one ends without a word when its channel closes; the session
// runtime goes on.
asio::awaitable<void> SessionRuntime::rtsp_source() {
  for (;;) {
    auto event = co_await rtsp_channel_.second.recv();
    if (!event) co_return;
    rtsp_item_ = std::move(*event);
    ready_.notify_one();
    co_await consumed_[RtspBranch].wait();
  }
}

asio::awaitable<void> SessionRuntime::datagram_source(int branch, std::shared_ptr<udp::socket> socket,
                                                      std::span<std::uint8_t> buffer) {
  for (;;) {
    Datagram datagram;
    auto [ec, size] = co_await socket->async_receive_from(asio::buffer(buffer.data(), buffer.size()), datagram.from,
                                                          as_result);
    // Cancellation or a closed socket ends the source. Other errors are passed on as an item,
    // which the handlers ignore, and receiving then continues, so one failed receive does not stop
    // the branch.
    if (ec == asio::error::operation_aborted || !socket->is_open()) co_return;
    datagram.size = size;
    datagram.error = ec;
    datagram_items_[branch - VideoBranch] = datagram;
    ready_.notify_one();
    // The next receive writes to the same buffer, so it must not begin before the handler is done
    // with the bytes.
    co_await consumed_[branch].wait();
  }
}

asio::awaitable<void> SessionRuntime::tick_source(int branch, std::chrono::milliseconds period) {
  asio::steady_timer timer(strand_);
  // The schedule is kept as absolute times, so the time spent waiting for the loop does not add up
  // as drift.
  auto next = Clock::now() + period;
  for (;;) {
    timer.expires_at(next);
    // Here cancellation is thrown, which is how a stopped tick source leaves its endless loop.
    co_await timer.async_wait(asio::use_awaitable);
    tick_items_[branch - ServiceTickBranch] = true;
    ready_.notify_one();
    co_await consumed_[branch].wait();
    // A tick missed while the runtime was busy fires late once; none are made up.
    next += period;
    // With a period of 1 s and a tick due at 10.0: consumed at 10.4, the next is due at 11.0 as
    // planned; consumed at 12.3, 11.0 is already past, so the next is due at 13.3.
    if (next < Clock::now()) next = Clock::now() + period;
  }
}

bool SessionRuntime::branch_ready(int branch) {
  switch (branch) {
    case CommandBranch: return command_item_.has_value();
    case RtspBranch: return rtsp_item_.has_value();
    // Stays ready until display_prep_ is taken, either by the handler of this branch or by a
    // teardown that waits for the preparation.
    case DisplayBranch: return display_prep_ && display_prep_->finished();
    case VideoBranch:
    case AudioBranch:
    case ControlBranch: return datagram_items_[branch - VideoBranch].has_value();
    // Covers the two ticks. A new branch needs a case of its own, or it would index past
    // tick_items_.
    default: return tick_items_[branch - ServiceTickBranch];
  }
}

// Scans all branches once, round from a random start, so a steadily busy branch does not win by
// its position. With start 6 and branches 1 and 3 ready it looks at 6, 7, 0 and 1, and returns 1.
// The result is -1 when nothing waits.
int SessionRuntime::pick_branch() {
  int start = random_branch();
  for (int k = 0; k < BranchCount; ++k) {
    int branch = (start + k) % BranchCount;
    if (branch_ready(branch)) return branch;
  }
  return -1;
}

// Commands, RTSP events and ticks are moved out and their slot released before the work, so the
// source can fetch the next item meanwhile. Datagrams keep their slot until the work is done,
// because their bytes are still in the shared buffer.
asio::awaitable<void> SessionRuntime::handle(int branch) {
  switch (branch) {
    case CommandBranch: {
      auto command = std::move(*command_item_);
      command_item_.reset();
      consumed_[CommandBranch].notify_one();
      co_await handle_command(std::move(command));
      break;
    }
    case RtspBranch: {
      auto event = std::move(*rtsp_item_);
      rtsp_item_.reset();
      consumed_[RtspBranch].notify_one();
      // Announce is the one event handled here. std::get throws for another alternative, so a new
      // kind of event needs its own dispatch first.
      co_await handle_announce(std::move(std::get<RtspEvent::Announce>(event.value).request));
      break;
    }
    case DisplayBranch: co_await handle_display_done(); break;
    case VideoBranch:
    case AudioBranch: {
      auto datagram = *datagram_items_[branch - VideoBranch];
      auto& buffer = branch == VideoBranch ? video_buffer_ : audio_buffer_;
      handle_media_datagram(branch == VideoBranch, datagram, std::span<const std::uint8_t>(buffer.data(), datagram.size));
      // The buffer is reused for the next datagram only now.
      datagram_items_[branch - VideoBranch].reset();
      consumed_[branch].notify_one();
      break;
    }
    case ControlBranch: {
      auto datagram = *datagram_items_[ControlBranch - VideoBranch];
      // This handler suspends while it sends. Releasing the slot earlier would let the source
      // overwrite the bytes behind the span.
      co_await handle_control_datagram(datagram, std::span<const std::uint8_t>(control_buffer_.data(), datagram.size));
      datagram_items_[ControlBranch - VideoBranch].reset();
      consumed_[ControlBranch].notify_one();
      break;
    }
    case ServiceTickBranch:
      tick_items_[0] = false;
      consumed_[ServiceTickBranch].notify_one();
      co_await handle_service_tick();
      break;
    default:
      tick_items_[1] = false;
      consumed_[SecondTickBranch].notify_one();
      co_await handle_second_tick();
      break;
  }
}

// ---- commands ----

asio::awaitable<void> SessionRuntime::handle_command(SessionCommand command) {
  if (auto* launch = std::get_if<SessionCommand::Launch>(&command.value)) {
    co_await handle_launch(std::move(launch->record));
  } else if (std::holds_alternative<SessionCommand::Cancel>(command.value)) {
    // With no session running this does little harm: the end clears the two RTSP slots and finds
    // nothing to take.
    pending_end_ = EndReason::Cancelled;
  } else if (std::holds_alternative<SessionCommand::Shutdown>(command.value)) {
    co_await shutdown();
  } else if (auto* quality = std::get_if<SessionCommand::QualityChange>(&command.value)) {
    // Quality and tuning changes reach a running pipeline only. One that arrives before the video
    // exists is dropped and not kept for later.
    if (session_ && session_->video) {
      apply_quality_change(*session_->video->shared, quality->bitrate_kbps, quality->fps, quality->repair_percent);
    }
  } else if (auto* tuning = std::get_if<SessionCommand::TuningChange>(&command.value)) {
    if (session_ && session_->video) session_->video->shared->tuning_request.set(tuning->tuning);
  }
}

// Ends a running session first, then builds the new one in a local variable and stores it in
// session_ as the last step. Until then nothing else sees it, so an application that fails to
// start can be cleaned up without having been the current session.
asio::awaitable<void> SessionRuntime::handle_launch(LaunchRecord record) {
  if (session_) {
    // Cleared before the teardown suspends, so the RTSP side has no expected client while the old
    // session is being ended.
    expected_client_->set(std::nullopt);
    co_await take_and_end(EndReason::Replaced);
  }

  RtspSessionInfo info;
  info.video_ping_payload = ping_payload_text(random_u64());
  info.audio_ping_payload = ping_payload_text(random_u64());
  // The forced low bit means the value is never zero: a draw of 0x1234 becomes 0x1235, and 0
  // becomes 1.
  info.connect_data = static_cast<std::uint32_t>(random_u64()) | 1;
  info.video_udp_port = bound_.video;
  info.audio_udp_port = bound_.audio;
  info.control_udp_port = bound_.control;
  session_info_->set(info);

  // The client's name comes from its pairing record.
  std::string client_name = record.uniqueid;
  host_->paired.with([&](PairedClients& clients) {
    // An unknown client or an empty device name leaves the unique id as the name shown.
    auto found = clients.by_unique_id.find(record.uniqueid);
    if (found != clients.by_unique_id.end() && !found->second.device_name.empty()) {
      client_name = found->second.device_name;
    }
  });
  send_host_event(events_, HostEvent{HostEvent::Launched{client_name}});

  auto now = Clock::now();
  ActiveSession session;
  session.client_name = client_name;
  session.client_uniqueid = record.uniqueid;
  session.app_id = record.appid;
  session.client_ip = record.client_address;
  session.key = record.rikey;
  session.video_ping_payload = info.video_ping_payload;
  session.audio_ping_payload = info.audio_ping_payload;
  session.connect_data = info.connect_data;
  session.control.connect_data = info.connect_data;
  session.control.expected_ip = record.client_address;
  session.control.peer = enet_peer_new(info.connect_data, now);
  // Silence is counted from the launch, so a client that never connects still reaches the cancel
  // limit. A last_heard left at its default would look like a very long silence on the first tick.
  session.control.last_heard = now;
  session.messages.input = host_->config.input;
  // Copied out before the record is moved into the session on the next line, since the application
  // is needed below.
  auto app = record.app;
  session.launch = std::move(record);

  if (auto text = input_switches_text(session.messages.input)) log_event(events_, *text);

  if (app) {
    auto launched = launch_application(*app);
    if (!launched) {
      send_host_event(events_, HostEvent{HostEvent::Notice{
                                   app_launch_error_key, fmt::format("launch '{}': {}", app->title,
                                                                     app_launch_error_text(launched.error()))}});
      auto context = teardown_context();
      // The session was never stored in session_, so take_and_end would find nothing; the local
      // one is handed over directly. No display preparation has been started for it yet.
      if (auto restore = co_await end_stream(std::move(session), context, EndReason::AppExited)) {
        restore_task_ = std::move(restore);
      }
      co_return;
    }
    // A launch can succeed without giving anything to follow. session.app then stays unset and the
    // service tick watches no process.
    if (*launched) {
      send_host_event(events_, HostEvent{HostEvent::AppStarted{app->id, static_cast<std::uint32_t>((*launched)->pid)}});
      session.app = std::move(*launched);
    }
  }

  start_display_prep(session, app);
  // Must come before the move, which leaves session's fields unspecified. Nothing suspends between
  // here and the assignment, so no handler meets an expected client without its session.
  expected_client_->set(session.client_ip);
  session_ = std::move(session);
}

// The display preparation runs in a task of its own; it starts only once the previous session's
// restore has finished, so the two never work on the displays at the same time.
void SessionRuntime::start_display_prep(const ActiveSession& session, const std::optional<AppEntry>& app) {
  // Without a display service there is nothing to wait for: display_prep_ stays empty and an
  // announce starts the stream at once.
  if (!services_.prepare_displays) {
    display_prep_.reset();
    return;
  }
  auto run = std::make_shared<DisplayPrepRun>();
  DisplayRequest request{session.client_name, session.launch.width, session.launch.height, session.launch.fps,
                         session.launch.display_mode, session.launch.hdr_mode};
  // The coroutine gets everything as parameters, which are kept in its frame. Captures would live
  // in the lambda object, which is gone once this function returns.
  auto body = [](std::shared_ptr<DisplayPrepRun> run, std::shared_ptr<TaskHandle> previous_restore,
                 DisplayPrepare prepare, DisplayRequest request, std::optional<AppEntry> app,
                 std::shared_ptr<HostShared> host, HostEventSender events,
                 std::shared_ptr<SessionRuntime> runtime) -> asio::awaitable<void> {
    // The preset text is what remains if the task fails before an outcome is assigned; the
    // handlers below replace it with the cause they find.
    std::expected<DisplayPrepOutcome, std::string> result = std::unexpected(std::string("cancelled"));
    try {
      if (previous_restore) co_await previous_restore->join();
      result = co_await prepare(std::move(request), std::move(app), std::move(host), std::move(events));
    } catch (const asio::system_error& e) {
      result = std::unexpected(e.code() == asio::error::operation_aborted ? std::string("cancelled") : e.what());
    } catch (...) {
      result = std::unexpected(core::panic_message(std::current_exception()).value_or("panic"));
    }
    {
      // Stored before the wake-up below, so the loop finds the display branch ready when it scans.
      std::lock_guard lock(run->mutex);
      run->result = std::move(result);
    }
    // This task stands in for a source: it wakes the loop itself, and nobody signals back to it.
    runtime->ready_.notify_one();
  };
  run->task = TaskHandle::spawn(strand_, body(run, restore_task_, services_.prepare_displays, std::move(request), app,
                                              host_, events_, shared_from_this()));
  display_prep_ = std::move(run);
}

// Used by a teardown that comes while the displays are still being prepared. It waits for the task
// to end instead of dropping it, so that the outcome is in session.display when end_stream gets
// the session. On failure the field keeps its value and a warning is logged. Taking display_prep_
// first also keeps the display branch from handling the same run.
asio::awaitable<void> SessionRuntime::wait_display_prep(ActiveSession& session) {
  auto run = std::exchange(display_prep_, nullptr);
  if (!run) co_return;
  co_await run->task->join();
  auto result = run->take();
  if (result) {
    session.display = std::move(*result);
  } else {
    log_event(events_, fmt::format("aviso: la preparación de la pantalla se interrumpió ({}); lo que quedara a medias lo "
                                   "recoge el próximo arranque por sus testigos",
                                   result.error()));
  }
}

// The common way to end the current session: take it out, let its display preparation finish, then
// hand it to end_stream. Without a session it returns at once and leaves restore_task_ as it is.
asio::awaitable<void> SessionRuntime::take_and_end(EndReason reason) {
  if (!session_) co_return;
  ActiveSession session = std::move(*session_);
  // A moved-from optional still counts as holding a value, so it has to be reset for the session_
  // checks elsewhere to see that the session is gone.
  session_.reset();
  co_await wait_display_prep(session);
  auto context = teardown_context();
  // Only a returned restore replaces the stored one, so an earlier restore is not forgotten.
  if (auto restore = co_await end_stream(std::move(session), context, reason)) restore_task_ = std::move(restore);
}

// Empties both RTSP slots before the teardown suspends, so the accept task is no longer offered a
// session that is ending. A replacing launch calls take_and_end directly, because it fills the
// slots anew itself.
asio::awaitable<void> SessionRuntime::end_session(EndReason reason) {
  session_info_->set(std::nullopt);
  expected_client_->set(std::nullopt);
  co_await take_and_end(reason);
}

// The order matters: the RTSP task is stopped and joined first so that no new request comes in,
// then the session ends, then its display restore is awaited. Only after that does the loop in run
// see the flag and close the sockets.
asio::awaitable<void> SessionRuntime::shutdown() {
  shutting_down_ = true;
  if (rtsp_task_) {
    rtsp_task_->abort();
    co_await rtsp_task_->join();
  }
  session_info_->set(std::nullopt);
  expected_client_->set(std::nullopt);
  co_await take_and_end(EndReason::Cancelled);
  // Waiting here means the runtime does not report its end while the displays are still being put
  // back.
  if (restore_task_) co_await restore_task_->join();
  host_->media_sockets.set(std::nullopt);
}

// Hands out raw pointers to the control socket, the services and the pool, so the context must not
// be used after the runtime is gone.
TeardownContext SessionRuntime::teardown_context() {
  return TeardownContext{control_socket_.get(), host_,          events_,           &services_, &pool_,
                         timings_.join_limit,   timings_.app_end_grace, timings_.app_end_limit};
}

// ---- RTSP and displays ----

asio::awaitable<void> SessionRuntime::handle_announce(StreamRequest request) {
  // An announce without a session is dropped, for instance one still queued when its session
  // ended.
  if (!session_) co_return;
  if (display_prep_) {
    // Only one request is kept, so a second announce during the preparation replaces the first.
    // handle_display_done starts it.
    session_->parked_request = std::move(request);
    log_event(events_, "vídeo: el aparato ya ha anunciado; la tubería arranca en cuanto la pantalla esté lista");
    co_return;
  }
  co_await start_stream_now(std::move(request));
}

asio::awaitable<void> SessionRuntime::handle_display_done() {
  // Emptied before anything else, so the branch is no longer ready and later announces start
  // directly. The result is already there, which makes a join unnecessary.
  auto run = std::exchange(display_prep_, nullptr);
  auto result = run->take();
  if (!session_) co_return;
  if (result) {
    session_->display = std::move(*result);
  } else {
    log_event(events_, fmt::format("aviso: la preparación de la pantalla se interrumpió ({}); se transmite la pantalla "
                                   "de siempre",
                                   result.error()));
  }
  // The parked request starts after a failed preparation too, just without a new session.display.
  // The exchange makes sure it starts once.
  if (auto parked = std::exchange(session_->parked_request, std::nullopt)) co_await start_stream_now(std::move(*parked));
}

asio::awaitable<void> SessionRuntime::start_stream_now(StreamRequest request) {
  MediaStartContext context{video_socket_, audio_socket_, events_, host_, &services_, &pool_, timings_.join_limit};
  // Needs a live session; both callers check for one before they call.
  auto failure = co_await start_stream(*session_, request, context);
  if (failure) {
    // The system refused a media thread: this session ends, the runtime goes on.
    bool audio = failure->starts_with("hilo de audio");
    log_event(events_, fmt::format("no se pudo crear el {}; se cierra la sesión", *failure));
    send_host_event(events_, HostEvent{HostEvent::Notice{audio ? "audio.error.system" : "capture.error.system", *failure}});
    pending_end_ = EndReason::PipelineFailed;
  }
}

// ---- datagrams ----

void SessionRuntime::handle_media_datagram(bool video, const Datagram& datagram, std::span<const std::uint8_t> bytes) {
  // Learns where to send media from the client's pings. A source must match in address and
  // content; its port is then taken from the datagram itself, since the client may send from
  // whichever port it likes.
  if (datagram.error || !session_) return;
  auto& session = *session_;
  const auto& source = datagram.from;
  // Media destinations only ever come from the launching client: from its launch address, or,
  // when the launch carried none, from the address of its connected control peer.
  std::optional<asio::ip::address> client_ip = session.client_ip;
  if (!client_ip && session.control.peer && session.control.peer->state == EnetPeerState::Connected &&
      session.control.peer_address) {
    client_ip = session.control.peer_address->address();
  }
  if (!client_ip || *client_ip != source.address()) return;

  const std::string& payload = video ? session.video_ping_payload : session.audio_ping_payload;
  // Only the beginning has to match, so a 16-character payload followed by four more bytes, 20 in
  // all, is still a ping.
  bool ping = bytes.size() >= payload.size() &&
              std::equal(payload.begin(), payload.end(), bytes.begin(),
                         [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
  // The short form carries nothing that ties it to this session, so it counts only from the
  // address of a known control peer.
  if (!ping && bytes.size() == 4 && std::string_view(reinterpret_cast<const char*>(bytes.data()), 4) == "PING" &&
      session.control.peer_address && session.control.peer_address->address() == source.address()) {
    ping = true;
  }
  if (!ping) return;

  auto& destination = video ? session.video_destination : session.audio_destination;
  // Clients ping repeatedly. An unchanged address and port ends here, so events and thread updates
  // follow only a real change, such as port 5000 becoming 5001.
  if (destination && same_socket_address(*destination, source)) return;
  destination = source;
  if (video) {
    // If the pipeline is not running yet, the address simply stays in the session's destination
    // field.
    if (session.video) set_media_peer_address(*session.video->shared, source);
    send_host_event(events_, HostEvent{HostEvent::VideoTarget{source}});
  } else {
    if (session.audio) set_audio_peer_address(*session.audio->shared, source);
    send_host_event(events_, HostEvent{HostEvent::AudioTarget{source}});
  }
  // The same address and port for both means that the client pinged video and audio from one
  // socket. It is reported once per session.
  if (!session.shared_socket_reported && session.video_destination && session.audio_destination &&
      same_socket_address(*session.video_destination, *session.audio_destination)) {
    session.shared_socket_reported = true;
    auto text = source.address().is_v6() ? fmt::format("[{}]:{}", source.address().to_string(), source.port())
                                         : fmt::format("{}:{}", source.address().to_string(), source.port());
    send_host_event(events_, HostEvent{HostEvent::Notice{"host.error.sharedStreamSocket",
                                                         fmt::format("video and audio pinged from {}", text)}});
  }
}

// Sends in order, one at a time, and ignores failures. Both arguments are references used across
// suspensions, so the caller must keep them alive until this returns.
asio::awaitable<void> SessionRuntime::send_datagrams(const std::vector<Bytes>& datagrams, const udp::endpoint& to) {
  for (const auto& datagram : datagrams) {
    co_await control_socket_->async_send_to(asio::buffer(datagram), to, as_result);
  }
}

asio::awaitable<void> SessionRuntime::handle_control_datagram(const Datagram& datagram,
                                                              std::span<const std::uint8_t> bytes) {
  if (datagram.error || !session_) co_return;
  // Noted before enet_receive, which can itself move the peer to Connected; afterwards a new
  // connection could not be told from an old one.
  bool was_connected = session_->control.peer && session_->control.peer->state == EnetPeerState::Connected;
  auto out = enet_receive(session_->control, bytes, datagram.from, Clock::now());
  // Replies go to the sender of the datagram, as peer_address may not be set, and they leave
  // before a message caused by the events below.
  co_await send_datagrams(out.datagrams, datagram.from);
  co_await handle_peer_events(std::move(out.events), was_connected);
}

void SessionRuntime::reset_summary_on_connect(const ActiveSession& session) {
  std::string fingerprint;
  host_->paired.with([&](PairedClients& clients) {
    auto found = clients.by_unique_id.find(session.client_uniqueid);
    if (found == clients.by_unique_id.end()) return;
    // A missing pairing record or unreadable hex leaves the fingerprint empty, and the rest of the
    // record is reset all the same.
    if (auto der = core::hex_decode(found->second.cert_der_hex)) fingerprint = cert_fingerprint16(*der);
  });
  host_->session_record.with([&](SessionRecord& record) {
    record.peer = fingerprint;
    record.host_audio.clear();
    record.last_input.reset();
    record.since = core::unix_now();
    record.bitrate_kbps = 0;
    record.encoder_kbps = 0;
    record.fps = 0;
    record.encoder = EncoderTuning{};
    record.active = true;
  });
}

asio::awaitable<void> SessionRuntime::handle_peer_events(std::vector<PeerEvent> events, bool was_connected) {
  for (auto& event : events) {
    // Handling an event can suspend, so the session is looked up again for each one.
    if (!session_) co_return;
    auto& session = *session_;
    if (std::holds_alternative<PeerEvent::Connected>(event.value)) {
      // The summary is cleared only on the step from unconnected to connected. A further Connected
      // event in the same batch does not wipe it again.
      if (!was_connected) {
        reset_summary_on_connect(session);
        was_connected = true;
      }
      send_host_event(events_, HostEvent{HostEvent::ControlConnected{}});
      co_await send_hdr_mode_message();
    } else if (auto* received = std::get_if<PeerEvent::Received>(&event.value)) {
      // A message that cannot be opened with the session's key is dropped without ending the
      // session.
      if (auto plain = control_open(session.crypto, received->data)) {
        // Null until the video runs, and the input sender may be null too; the dispatcher is given
        // whatever exists.
        StreamShared* stream = session.video ? session.video->shared.get() : nullptr;
        dispatch_control_message(session.messages, stream, *plain, input_ ? &*input_ : nullptr, Clock::now());
      }
    } else if (std::holds_alternative<PeerEvent::Disconnected>(event.value)) {
      pending_end_ = EndReason::ClientLeft;
    } else if (std::holds_alternative<PeerEvent::TimedOut>(event.value)) {
      pending_end_ = EndReason::ClientTimedOut;
    } else if (std::holds_alternative<PeerEvent::WrongConnectData>(event.value)) {
      // Without a peer address the service tick sends nothing more to that sender.
      session.control.peer_address.reset();
    }
  }
  // The flag is cleared as it is read, so a batch with several messages updates the record once.
  if (session_ && std::exchange(session_->messages.message_heard, false)) {
    auto now = Clock::now();
    host_->session_record.with([&](SessionRecord& record) { record.last_input = now; });
  }
}

// Requires a session with a peer and a peer address and checks none of them; both callers do so
// first. The datagram lives in this coroutine's frame until the send completes.
asio::awaitable<void> SessionRuntime::send_control_message(std::span<const std::uint8_t> plain) {
  auto& session = *session_;
  auto message = control_outgoing(session.crypto, plain);
  auto datagram = enet_send_reliable(*session.control.peer, message, Clock::now());
  co_await control_socket_->async_send_to(asio::buffer(datagram), *session.control.peer_address, as_result);
}

asio::awaitable<void> SessionRuntime::send_hdr_mode_message() {
  if (!session_) co_return;
  auto& session = *session_;
  auto& link = session.control;
  // The connection and the metadata can become ready in either order, so this is tried on connect
  // and on both ticks, and goes out on the first call that finds both. hdr_notice_sent limits it
  // to once per session.
  if (session.messages.hdr_notice_sent || !link.peer || link.peer->state != EnetPeerState::Connected ||
      !link.peer_address || !session.video || session.video->shared->hdr_metadata_ready.load() == 0) {
    co_return;
  }
  // An owning copy, needed because the session and its video may be gone after the send.
  auto shared = session.video->shared;
  auto metadata = shared->hdr_metadata.get();
  auto message = hdr_mode_message(metadata);
  co_await send_control_message(message);
  if (!session_) co_return;
  session_->messages.hdr_notice_sent = true;
  shared->hdr_notice_done.exchange(1);
  log_event(events_, hdr_notice_text(metadata));
}

// ---- ticks ----

asio::awaitable<void> SessionRuntime::handle_service_tick() {
  if (!session_) co_return;
  co_await send_hdr_mode_message();
  if (!session_) co_return;
  auto& session = *session_;
  auto now = Clock::now();
  // Clamped to zero if last_heard is not in the past, so a negative span never reaches the limits.
  auto silence = now > session.control.last_heard ? now - session.control.last_heard : Clock::duration::zero();
  auto silent_seconds = std::chrono::duration_cast<std::chrono::seconds>(silence).count();

  if (session.video) {
    bool paused = silence >= timings_.pause_after;
    session.video->shared->paused.exchange(paused ? 1 : 0);
    // Only a change is logged. With a limit of 5 s, ticks at 5 s and 6 s of silence both find a
    // pause, but only the first writes a line.
    if (paused != session.paused) {
      session.paused = paused;
      if (paused) {
        log_event(events_, fmt::format("sesión en pausa: {} s sin señal del cliente; se deja de capturar y enviar",
                                       silent_seconds));
      } else {
        // After the gap the client cannot decode from the frames it holds, so it needs a key frame
        // to start from.
        session.video->shared->key_frame_wanted.exchange(1);
        log_event(events_, "sesión reanudada: vuelve la señal del cliente");
      }
    }
  }
  // The rest of the tick still runs, and a more specific reason found below replaces this one.
  if (silence >= timings_.cancel_after) pending_end_ = EndReason::Cancelled;

  auto out = enet_service(session.control, now, timings_.enet);
  if (session.control.peer_address) co_await send_datagrams(out.datagrams, *session.control.peer_address);
  if (!session_) co_return;

  bool timed_out = false;
  for (auto& event : out.events) {
    if (std::holds_alternative<PeerEvent::TimedOut>(event.value)) timed_out = true;
  }
  // A lost peer makes the pipeline and application checks pointless, so the tick ends here.
  if (timed_out) {
    pending_end_ = EndReason::ClientTimedOut;
    co_return;
  }
  if (session.video) {
    auto& shared = *session.video->shared;
    if (shared.failed.load() != 0) {
      pending_end_ = EndReason::PipelineFailed;
      co_return;
    }
    if (!session.video_ready_reported && shared.setup_done.load() != 0) {
      session.video_ready_reported = true;
      send_host_event(events_, HostEvent{HostEvent::VideoReady{}});
    }
    // The counter is only tested for being nonzero; the delay sent is measured up to this tick's
    // now.
    if (!session.first_frame_reported && shared.first_frame_sent_ms.load() != 0) {
      session.first_frame_reported = true;
      auto after = session.stream_started ? now - *session.stream_started : Clock::duration::zero();
      send_host_event(events_,
                      HostEvent{HostEvent::FirstFrame{std::chrono::duration_cast<std::chrono::nanoseconds>(after)}});
    }
  }
  if (session.app && session.app->child && session.app->follows_app && !session.app->exit_status) {
    if (!platform::process_running(*session.app->child)) {
      auto status = platform::exit_status(*session.app->child);
      // 0xFFFFFFFF stands for an exit status that could not be read. Setting the field also stops
      // this check from running again.
      session.app->exit_status = status ? static_cast<std::uint32_t>(*status) : 0xFFFFFFFF;
      pending_end_ = EndReason::AppExited;
    }
  }
}

asio::awaitable<void> SessionRuntime::handle_second_tick() {
  if (!session_) co_return;
  co_await send_hdr_mode_message();
  if (!session_ || !session_->video) co_return;
  auto& session = *session_;
  auto shared = session.video->shared;
  std::uint64_t audio_frames = 0, audio_silence = 0;
  // Without an audio thread the two audio figures are sent as zero.
  if (session.audio && session.audio->thread) {
    audio_frames = session.audio->shared->frames_sent.load();
    audio_silence = session.audio->shared->silent_frames.load();
  }
  send_host_event(events_, HostEvent{HostEvent::Stats{shared->frames_sent_total.load(), shared->bytes_sent_total.load(),
                                                      shared->key_frames_sent.load(), shared->repeated_frames.load(),
                                                      session.messages.invalidation_requests, audio_frames,
                                                      audio_silence}});
  // Fits a counter into the record's eight bits: 40 stays 40, and 300 becomes 255.
  auto cap = [](std::uint32_t value) { return static_cast<std::uint8_t>(std::min<std::uint32_t>(value, 255)); };
  host_->session_record.with([&](SessionRecord& record) {
    record.bitrate_kbps = shared->bitrate_kbps.load();
    record.encoder_kbps = shared->encoder_kbps.load();
    record.fps = shared->fps.load();
  });
  host_->session_record.with([&](SessionRecord& record) {
    // The string is built anew only when the text has changed.
    if (record.host_audio != session.pc_sound) record.host_audio = std::string(session.pc_sound);
  });
  host_->session_record.with([&](SessionRecord& record) {
    record.encoder.preset = shared->tuning_preset.load();
    record.encoder.vbv_percent = shared->tuning_vbv_percent.load();
    record.encoder.two_pass = cap(shared->tuning_two_pass.load());
    record.encoder.aq = cap(shared->tuning_aq.load());
    record.encoder.min_qp = cap(shared->tuning_min_qp.load());
  });

  auto second = take_second_figures(*shared);
  auto& link = session.control;
  // Checks everything that send_control_message takes for granted, so this condition must keep the
  // peer and address tests.
  if (session.messages.telemetry && link.peer && link.peer->state == EnetPeerState::Connected && link.peer_address) {
    // The exchange reads and clears in one step, so what other threads add meanwhile counts
    // towards the next report.
    auto dropped = shared->datagrams_dropped.exchange(0);
    auto repeated = shared->repeated_frames.exchange(0);
    auto report = telemetry_message(second, dropped, repeated, shared->repair_percent.load(), shared->encoder_kbps.load());
    co_await send_control_message(report);
  }
}

}  // namespace

// Starts the runtime on its own strand and waits for its single answer. If this wait is cancelled,
// the runtime is told to stop, but its end is not awaited.
asio::awaitable<core::Result<void>> run_stream_session(std::shared_ptr<HostShared> host, SessionCommandReceiver commands,
                                                       HostEventSender events, std::optional<InputEventSender> input,
                                                       SessionPorts ports, asio::ip::address bind_address,
                                                       SessionRuntimeOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto runtime = std::make_shared<SessionRuntime>(executor, std::move(host), std::move(commands), std::move(events),
                                                  std::move(input), std::move(options));
  // The runtime runs on a strand of its own; its end comes back through a one-shot channel (g++ 12
  // miscompiles awaiting co_spawn onto a strand: the strand is released twice).
  auto [done_tx, done_rx] = core::oneshot_channel<core::Result<void>>();
  runtime->start(std::move(done_tx), ports, bind_address);
  std::optional<core::Result<void>> result;
  try {
    result = co_await done_rx.recv();
  } catch (...) {
    runtime->abort();
    throw;
  }
  // Reached when the channel closed without an answer, which becomes an error of its own for the
  // caller.
  if (!result) co_return core::fail(core::Errc::cancelled, "the session runtime ended without an answer");
  co_return std::move(*result);
}

// For callers with no use for a result: a failure becomes a log line, and a normal end says
// nothing.
asio::awaitable<void> session_runtime_task(std::shared_ptr<HostShared> host, SessionCommandReceiver commands,
                                           HostEventSender events, std::optional<InputEventSender> input,
                                           SessionPorts ports, asio::ip::address bind_address,
                                           SessionRuntimeOptions options) {
  auto result = co_await run_stream_session(std::move(host), std::move(commands), std::move(events), std::move(input),
                                            ports, bind_address, std::move(options));
  if (!result) core::log_line("host de streaming: el runtime de sesión terminó: " + core::describe_error(result.error()));
}

}  // namespace larkspool::stream_host
