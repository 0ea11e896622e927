// The RTSP server of the session runtime.
#include "stream-host/session/rtsp.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/async/as_result.h"
#include "core/async/task.h"
#include "core/async/task_group.h"
#include "core/net/accept_failures.h"
#include "core/net/connection_quota.h"
#include "core/net/private_socket.h"
#include "core/text/ascii.h"
#include "core/text/decimal.h"
#include "core/text/utf8.h"
#include "stream-host/session/session_host.h"

namespace larkspool::stream_host {

namespace {

// What lets a SETUP or ANNOUNCE wait for a launch on its way while the runtime is still ending
// the earlier session (no session, or the earlier one's): the host's running-session record,
// which the launch fills first, and the launching client's address with the connection's peer,
// checked once it is known. Without a host such requests are answered at once.
struct RtspLaunchWait {
  std::shared_ptr<const SessionHost> host;
  std::shared_ptr<ExpectedClientSlot> expected;
  asio::ip::address peer;
};

using namespace asio::experimental::awaitable_operators;
using core::as_result;

constexpr std::string_view head_end = "\r\n\r\n";

std::vector<std::string_view> split_crlf(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    auto end = text.find("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
}

std::optional<std::string> stream_name(std::string_view uri) {
  constexpr std::string_view marker = "streamid=";
  auto at = uri.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = uri.substr(at + marker.size());
  rest = rest.substr(0, rest.find(marker));
  return std::string(rest.substr(0, rest.find('/')));
}

RtspResponse answer_setup(const RtspRequest& request, const RtspSessionInfo& session) {
  auto response = rtsp_response_head(request.cseq);
  rtsp_add_header(response, "Session", std::string(rtsp_session_header));
  auto name = stream_name(request.uri);
  if (name == "video") {
    rtsp_add_header(response, "Transport", fmt::format("server_port={}", session.video_udp_port));
    rtsp_add_ping_payload(response, session.video_ping_payload);
  } else if (name == "audio") {
    rtsp_add_header(response, "Transport", fmt::format("server_port={}", session.audio_udp_port));
    rtsp_add_ping_payload(response, session.audio_ping_payload);
  } else if (name == "control") {
    rtsp_add_header(response, "Transport", fmt::format("server_port={}", session.control_udp_port));
    rtsp_add_connect_data(response, session.connect_data);
  } else {
    return rtsp_response_status(request.cseq, 404);
  }
  return response;
}

bool admitted(ExpectedClientSlot& expected, const asio::ip::address& peer) {
  auto slot = expected.get();
  if (!slot || !*slot) return true;  // no session, or a poisoned lock
  return **slot == peer;
}

// Reads until one request is complete; none on end of stream, an error, a deadline or too much.
asio::awaitable<std::optional<std::string>> read_request(asio::ip::tcp::socket& socket, const RtspTimings& timings) {
  std::string buffer;
  buffer.reserve(rtsp_read_chunk);
  std::array<char, rtsp_read_chunk> chunk;
  asio::steady_timer deadline(socket.get_executor());
  // A byte now and then must not hold a connection for ever.
  auto give_up = asio::steady_timer::clock_type::now() + timings.request_limit;
  for (;;) {
    deadline.expires_at(std::min(asio::steady_timer::clock_type::now() + timings.read_deadline, give_up));
    auto outcome = co_await (socket.async_read_some(asio::buffer(chunk), as_result) || deadline.async_wait(as_result));
    if (outcome.index() == 1) co_return std::nullopt;
    auto [ec, n] = std::get<0>(outcome);
    if (ec || n == 0) co_return std::nullopt;
    buffer.append(chunk.data(), n);
    if (auto size = rtsp_request_size(buffer)) {
      buffer.resize(*size);  // whatever follows the request is discarded
      co_return buffer;
    }
    if (buffer.size() > rtsp_max_buffered) co_return std::nullopt;
  }
}

// The request, or none as `read_request` gives none, or when the connection's place went to a
// newer one first: a full listener pushes out its oldest connection still without a whole request.
asio::awaitable<std::optional<std::string>> read_request_in_place(asio::ip::tcp::socket& socket,
                                                                  const RtspTimings& timings,
                                                                  core::ConnectionQuota::Ticket& held) {
  // Named before they are awaited (core/async/coroutine_rules.h).
  auto reading = read_request(socket, timings);
  auto pushed_out = held.evicted();
  auto raced = co_await (std::move(reading) || std::move(pushed_out));
  if (raced.index() != 0) co_return std::nullopt;
  auto request = std::move(std::get<0>(raced));
  if (request) held.head_complete();
  co_return request;
}

std::optional<RtspSessionInfo> session_now(RtspSessionSlot& session) {
  auto held = session.get();
  if (!held || !*held) return std::nullopt;
  return std::move(**held);
}

// The serial of the launch the host holds as running, when it holds one.
std::optional<std::uint64_t> launch_on_its_way(const SessionHost& host) {
  return host.launch->running
      .read([](const std::optional<LaunchRecord>& running) -> std::optional<std::uint64_t> {
        if (!running) return std::nullopt;
        return running->serial;
      })
      .value_or(std::nullopt);
}

// Whether `info` is what to answer with: with no launch held there is nothing to wait for; with
// one, only its own session will do.
bool answers_the_launch(const std::optional<RtspSessionInfo>& info, std::optional<std::uint64_t> launching) {
  return !launching || (info && info->launch_serial == *launching);
}

// A launch the runtime has not taken yet, busy as it is ending the earlier session. Woken by each
// change of the session or of the launch, it looks again: until the launch's session is there,
// the launch goes (it failed or was cancelled), the runtime stops or the limit passes.
asio::awaitable<std::optional<RtspSessionInfo>> wait_for_launch(const RtspLaunchWait& wait, RtspSessionSlot& session,
                                                                const RtspTimings& timings) {
  auto executor = co_await asio::this_coro::executor;
  auto& running = wait.host->launch->running;
  asio::steady_timer deadline(executor, timings.launch_wait);
  for (;;) {
    // Registered before looking, so a change in between still wakes the wait.
    auto session_changed = session.subscribe(executor);
    auto launch_changed = running.subscribe(executor);
    if (session.closed()) co_return std::nullopt;
    auto launching = launch_on_its_way(*wait.host);
    if (!launching) co_return std::nullopt;
    auto info = session_now(session);
    if (answers_the_launch(info, launching)) co_return info;
    // Named before they are awaited (core/async/coroutine_rules.h).
    auto changed = session_changed.wait() || launch_changed.wait();
    auto time_out = deadline.async_wait(as_result);
    auto woken = co_await (std::move(changed) || std::move(time_out));
    if (woken.index() == 2) co_return std::nullopt;  // the limit passed
  }
}

}  // namespace

RtspResponse rtsp_response_head(std::uint32_t cseq) { return rtsp_response_status(cseq, 200); }

RtspResponse rtsp_response_status(std::uint32_t cseq, std::uint16_t status) {
  RtspResponse response;
  response.status = status;
  response.headers.emplace_back("CSeq", fmt::format("{}", cseq));
  return response;
}

RtspResponse& rtsp_add_header(RtspResponse& response, std::string name, std::string value) {
  response.headers.emplace_back(std::move(name), std::move(value));
  return response;
}

RtspResponse& rtsp_add_connect_data(RtspResponse& response, std::uint32_t connect_data) {
  return rtsp_add_header(response, "X-SS-Connect-Data", fmt::format("{}", connect_data));
}

RtspResponse& rtsp_add_ping_payload(RtspResponse& response, std::string payload) {
  return rtsp_add_header(response, "X-SS-Ping-Payload", std::move(payload));
}

std::string_view rtsp_reason_text(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

std::optional<std::size_t> rtsp_request_size(std::string_view buffer) {
  if (buffer.size() < 4) return std::nullopt;
  auto end = buffer.find(head_end);
  if (end == std::string_view::npos) return std::nullopt;
  std::size_t head_length = end + head_end.size();
  auto head = buffer.substr(0, head_length);
  std::size_t body_length = 0;
  std::size_t start = 0;
  while (start < head.size()) {
    auto line_end = head.find('\n', start);
    auto line = head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto colon = line.find(':');
    if (colon != std::string_view::npos &&
        core::ascii_lowercase(core::trim_unicode_space(line.substr(0, colon))) == "content-length") {
      if (auto length = core::parse_decimal_as<std::size_t>(core::trim_unicode_space(line.substr(colon + 1)))) {
        body_length = *length;
        break;
      }
    }
    if (line_end == std::string_view::npos) break;
    start = line_end + 1;
  }
  // A length that cannot be added to the head is a request that never completes.
  if (body_length > std::numeric_limits<std::size_t>::max() - head_length) return std::nullopt;
  if (buffer.size() < head_length + body_length) return std::nullopt;
  return head_length + body_length;
}

std::optional<RtspRequest> parse_rtsp_request(std::string_view complete) {
  auto end = complete.find(head_end);
  if (end == std::string_view::npos) return std::nullopt;
  std::string head = core::utf8_lossy(complete.substr(0, end));
  auto lines = split_crlf(head);
  auto words = core::split_unicode_space(lines.front());
  if (words.size() < 2) return std::nullopt;
  RtspRequest request;
  request.method = std::string(words[0]);
  request.uri = std::string(words[1]);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.insert_or_assign(core::ascii_lowercase(core::trim_unicode_space(lines[i].substr(0, colon))),
                                     std::string(core::trim_unicode_space(lines[i].substr(colon + 1))));
  }
  request.body = core::utf8_lossy(complete.substr(end + head_end.size()));
  if (auto cseq = request.headers.find("cseq"); cseq != request.headers.end()) {
    request.cseq = core::parse_decimal_as<std::uint32_t>(cseq->second).value_or(0);
  }
  return request;
}

RtspAnswer answer_rtsp_request(const RtspRequest& request, const DescribeConfig& config,
                               const std::optional<RtspSessionInfo>& session) {
  const auto& method = request.method;
  if (method == "OPTIONS") {
    auto response = rtsp_response_head(request.cseq);
    rtsp_add_header(response, "Public", "OPTIONS, DESCRIBE, SETUP, ANNOUNCE, PLAY");
    return {std::move(response), std::nullopt};
  }
  if (method == "DESCRIBE") {
    auto response = rtsp_response_head(request.cseq);
    response.body = stream_description_text(config);
    return {std::move(response), std::nullopt};
  }
  if (method == "SETUP") {
    if (!session) return {rtsp_response_status(request.cseq, 503), std::nullopt};
    return {answer_setup(request, *session), std::nullopt};
  }
  if (method == "ANNOUNCE") {
    if (!session) return {rtsp_response_status(request.cseq, 503), std::nullopt};
    std::optional<std::string_view> host;
    if (auto found = request.headers.find("host"); found != request.headers.end()) host = found->second;
    auto stream = stream_parameters_from_announce(request.body, host);
    // A stream the host cannot serve as asked (a picture no encoder here opens, a rate or packet
    // size it cannot keep) is refused as a malformed request is, before anything is sized after it.
    if (!stream || !stream_parameters_servable(*stream)) return {rtsp_response_status(request.cseq, 400), std::nullopt};
    return {rtsp_response_head(request.cseq), RtspEvent{RtspEvent::Announce{std::move(*stream)}}};
  }
  if (method == "PLAY") return {rtsp_response_head(request.cseq), std::nullopt};
  return {rtsp_response_status(request.cseq, 400), std::nullopt};
}

std::string rtsp_response_text(const RtspResponse& response) {
  std::string text = fmt::format("RTSP/1.0 {} {}\r\n", response.status, rtsp_reason_text(response.status));
  for (const auto& [name, value] : response.headers) text += fmt::format("{}: {}\r\n", name, value);
  if (!response.body.empty()) {
    text += fmt::format("Content-Type: application/sdp\r\nContent-Length: {}\r\n", response.body.size());
  }
  text += "\r\n";
  text += response.body;
  return text;
}

namespace {

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, DescribeConfig config,
                                       std::shared_ptr<RtspSessionSlot> session, RtspEventSender events,
                                       RtspTimings timings, RtspLaunchWait wait, core::ConnectionQuota::Ticket& held) {
  asio::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  auto bytes = co_await read_request_in_place(socket, timings, held);
  if (!bytes) co_return;
  auto request = parse_rtsp_request(*bytes);
  if (!request) co_return;
  std::optional<RtspSessionInfo> info = session_now(*session);
  if (wait.host && (request->method == "SETUP" || request->method == "ANNOUNCE") &&
      !answers_the_launch(info, launch_on_its_way(*wait.host))) {
    // The runtime's stop ends the wait as a launch that never came would: the request is still
    // answered (503), then the connection ends.
    std::exception_ptr stopped;
    try {
      // Named before it is awaited (core/async/coroutine_rules.h).
      auto waiting = wait_for_launch(wait, *session, timings);
      info = co_await std::move(waiting);
    } catch (...) {
      stopped = std::current_exception();
    }
    if (stopped && !core::is_cancellation(stopped)) std::rethrow_exception(stopped);
    auto state = co_await asio::this_coro::cancellation_state;
    if (stopped || state.cancelled() != asio::cancellation_type::none) {
      info.reset();
      co_await asio::this_coro::reset_cancellation_state(core::ignore_cancellation);
    }
    // It was let in before the session it waited for existed, and that session is one client's.
    if (info && wait.expected && !admitted(*wait.expected, wait.peer)) {
      socket.close(ignored);
      co_return;
    }
  }
  auto answer = answer_rtsp_request(*request, config, info);
  auto text = rtsp_response_text(answer.response);
  co_await asio::async_write(socket, asio::buffer(text), as_result);
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  if (answer.event) events.send(std::move(*answer.event));
  socket.close(ignored);
}

// Holds the connection's place while it is served.
asio::awaitable<void> counted_connection_task(std::unique_ptr<core::ConnectionQuota::Ticket> held,
                                              asio::ip::tcp::socket socket, DescribeConfig config,
                                              std::shared_ptr<RtspSessionSlot> session, RtspEventSender events,
                                              RtspTimings timings, RtspLaunchWait wait) {
  auto serving = serve_connection(std::move(socket), std::move(config), std::move(session), std::move(events), timings,
                                  std::move(wait), *held);
  co_await std::move(serving);
}

}  // namespace

namespace {

asio::awaitable<void> accept_connections(asio::ip::tcp::acceptor acceptor, DescribeConfig config,
                                         std::shared_ptr<const SessionHost> host,
                                         std::shared_ptr<ExpectedClientSlot> expected,
                                         std::shared_ptr<RtspSessionSlot> session, RtspEventSender events,
                                         RtspTimings timings, core::Log log, core::TaskGroup& connections) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  core::AcceptFailures failures("host de streaming: RTSP", log);
  // Connections that never send a request give way to a client that does: a crowd of them held
  // open must not keep every client out until their read deadline.
  auto quota = core::ConnectionQuota::create(timings.max_connections, timings.max_per_peer,
                                             core::WhenFull::PushOutIdle);
  for (;;) {
    auto [ec, socket] = co_await core::accept_private(acceptor);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // A full file table or a reset before accept passes; the server keeps listening.
      failures.failed(ec.message());
      pause.expires_after(timings.accept_retry);
      auto [waited] = co_await pause.async_wait(as_result);
      if (waited == asio::error::operation_aborted) co_return;
      continue;
    }
    failures.accepted();
    asio::error_code peer_error;
    std::optional<asio::ip::tcp::endpoint> peer = socket.remote_endpoint(peer_error);
    if (peer_error) peer.reset();
    if (host && peer) peer = resolve_relayed_peer(*host->relays, peer);
    if (!peer || !admitted(*expected, peer->address())) {
      asio::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto ticket = quota->admit(peer->address());
    if (!ticket) {
      asio::error_code ignored;
      socket.close(ignored);
      continue;
    }
    connections.spawn(
        executor,
        counted_connection_task(std::make_unique<core::ConnectionQuota::Ticket>(std::move(*ticket)), std::move(socket),
                                config, session, events, timings, RtspLaunchWait{host, expected, peer->address()}));
  }
}

}  // namespace

asio::awaitable<void> rtsp_accept_task(asio::ip::tcp::acceptor acceptor, DescribeConfig config,
                                       std::shared_ptr<const SessionHost> host,
                                       std::shared_ptr<ExpectedClientSlot> expected,
                                       std::shared_ptr<RtspSessionSlot> session, RtspEventSender events,
                                       RtspTimings timings, core::Log log) {
  // The connections end, their sockets closed, before the acceptor's task does.
  core::TaskGroup connections(log);
  // Named before they are awaited (core/async/coroutine_rules.h).
  auto accepting = accept_connections(std::move(acceptor), std::move(config), std::move(host), std::move(expected),
                                      std::move(session), std::move(events), timings, log, connections);
  auto owned = core::owning_tasks(connections, std::move(accepting));
  co_await std::move(owned);
}

}  // namespace larkspool::stream_host
