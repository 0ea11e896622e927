// The session runtime's state and its jobs, each kept in a file of its own: the loop and its
// branches (session_runtime.cpp), launch to teardown (session_lifecycle.cpp), the control channel
// and the HDR notice (session_control.cpp) and the ticks (session_ticks.cpp); where media goes is
// learnt by media_address.h.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>

#include "core/async/blocking_pool.h"
#include "core/async/channel.h"
#include "core/async/notify.h"
#include "core/async/select.h"
#include "core/result.h"
#include "stream-host/session/active_session.h"
#include "stream-host/session/runtime/session_sources.h"
#include "stream-host/session/session.h"
#include "stream-host/session/stream_teardown.h"
#include "stream-host/state/task_handle.h"

namespace larkspool::stream_host {

// A display preparation in flight: its task and, once it ended, its outcome or failure.
struct DisplayPrepRun {
  std::shared_ptr<TaskHandle> task;
  std::mutex mutex;
  std::optional<core::Result<DisplayPrepOutcome>> result;

  bool finished() {
    std::lock_guard lock(mutex);
    return result.has_value();
  }
  core::Result<DisplayPrepOutcome> take() {
    std::lock_guard lock(mutex);
    if (!result) return core::fail(core::Errc::cancelled, "cancelled");
    return std::move(*result);
  }
};

class SessionRuntime : public std::enable_shared_from_this<SessionRuntime> {
 public:
  using Clock = std::chrono::steady_clock;

  SessionRuntime(asio::any_io_executor executor, std::shared_ptr<const SessionHost> host,
                 SessionCommandReceiver commands, stream_contract::HostEventSender events,
                 std::optional<stream_contract::InputEventSender> input, SessionRuntimeOptions options);

  // Runs the runtime on its strand; its result goes to `done`.
  void start(core::OneshotSender<core::Result<void>> done, SessionPorts ports, asio::ip::address lan_address);
  // Cancels the runtime from outside (its awaiting task was cancelled).
  void abort();

 private:
  asio::awaitable<core::Result<void>> run(SessionPorts ports, asio::ip::address lan_address);
  void add_branches();

  // ---- commands, launch to teardown ----
  asio::awaitable<void> handle_command(SessionCommand command);
  asio::awaitable<void> handle_launch(LaunchRecord record);
  asio::awaitable<void> handle_announce(stream_contract::StreamParameters request);
  asio::awaitable<void> handle_display_done();
  asio::awaitable<void> start_stream_now(stream_contract::StreamParameters request);
  void start_display_prep(const ActiveSession& session, const std::optional<AppEntry>& app);
  asio::awaitable<void> wait_display_prep(ActiveSession& session);
  asio::awaitable<void> end_session(stream_contract::EndReason reason);
  asio::awaitable<void> take_and_end(stream_contract::EndReason reason);
  asio::awaitable<void> shutdown();
  TeardownContext teardown_context();

  // ---- datagrams and the control channel ----
  void handle_media_datagram(bool video, const Datagram& datagram);
  asio::awaitable<void> handle_control_datagram(Datagram datagram);
  asio::awaitable<void> handle_peer_events(std::vector<PeerEvent> events, bool was_connected);
  void reset_summary_on_connect(const ActiveSession& session);
  void follow_input_switches(ActiveSession& session, const stream_contract::InputAllow& allowed);
  asio::awaitable<void> send_hdr_mode_message();
  asio::awaitable<void> send_control_message(std::span<const std::uint8_t> plain);
  asio::awaitable<void> send_datagrams(const std::vector<Bytes>& datagrams, const asio::ip::udp::endpoint& to);

  // ---- ticks ----
  asio::awaitable<void> handle_service_tick();
  asio::awaitable<void> handle_second_tick();

  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<const SessionHost> host_;
  SessionCommandReceiver commands_;  // handed to the command branch at the start
  stream_contract::HostEventSender events_;
  std::optional<stream_contract::InputEventSender> input_;
  SessionRuntimeOptions options_;
  const SessionTimings& timings_;
  SessionServices& services_;
  core::BlockingPool pool_;

  std::shared_ptr<asio::ip::udp::socket> video_socket_;
  std::shared_ptr<asio::ip::udp::socket> control_socket_;
  std::shared_ptr<asio::ip::udp::socket> audio_socket_;
  SessionPorts bound_{};

  std::pair<RtspEventSender, RtspEventReceiver> rtsp_channel_;
  std::shared_ptr<ExpectedClientSlot> expected_client_;
  std::shared_ptr<RtspSessionSlot> session_info_;
  DescribeConfig describe_;
  std::shared_ptr<TaskHandle> rtsp_task_;
  std::shared_ptr<DisplayPrepRun> display_prep_;
  std::shared_ptr<TaskHandle> restore_task_;

  // Wakes the ticks, which wait on it with no session.
  std::shared_ptr<core::NotifyAll> session_started_ = std::make_shared<core::NotifyAll>();
  core::Select select_;
  asio::cancellation_signal run_signal_;

  std::optional<stream_contract::EndReason> pending_end_;
  std::optional<ActiveSession> session_;
  // Media threads of ended streams that had not stopped in time; joined before the next start.
  std::vector<MediaThread> left_behind_;
  bool shutting_down_ = false;
};

}  // namespace larkspool::stream_host
