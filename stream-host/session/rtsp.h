// The RTSP server where a client negotiates its stream: one request per TCP connection, answered
// from the runtime's description config and the session in progress; an accepted ANNOUNCE goes to
// the runtime as an RtspEvent.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "core/async/channel.h"
#include "core/async/watched.h"
#include "core/locked.h"
#include "core/log/log_sink.h"
#include "core/net/connection_quota.h"
#include "stream-host/session/stream_description.h"

namespace larkspool::stream_host {

struct SessionHost;

// What the server knows of the session in progress.
struct RtspSessionInfo {
  std::string video_ping_payload;  // 16 upper-case hex digits
  std::string audio_ping_payload;
  std::uint32_t connect_data = 0;  // bit 0 set
  std::uint16_t video_udp_port = 0;
  std::uint16_t audio_udp_port = 0;
  std::uint16_t control_udp_port = 0;
  std::uint64_t launch_serial = 0;  // of the launch this session serves

  bool operator==(const RtspSessionInfo&) const = default;
};

// Shared with the runtime: the session in progress, and the IP address of the client that
// launched it. A poisoned info lock reads as no session; a poisoned client lock admits everyone.
// The runtime closes the info slot when it stops: no session comes after that.
using RtspSessionSlot = core::Watched<std::optional<RtspSessionInfo>>;
using ExpectedClientSlot = core::Locked<std::optional<asio::ip::address>>;

struct RtspRequest {
  std::string method;  // as sent, case kept
  std::string uri;
  std::map<std::string, std::string> headers;  // names lower-cased; the last of equal names wins
  std::string body;
  std::uint32_t cseq = 0;  // 0 when absent or not a u32
};

struct RtspResponse {
  std::vector<std::pair<std::string, std::string>> headers;  // in writing order
  std::string body;
  std::uint16_t status = 200;
};

struct RtspEvent {
  struct Announce {
    stream_contract::StreamParameters request;
  };
  std::variant<Announce> value;
};
using RtspEventSender = core::MpscSender<RtspEvent>;
using RtspEventReceiver = core::MpscReceiver<RtspEvent>;

constexpr std::size_t rtsp_read_chunk = 4096;
constexpr std::size_t rtsp_max_buffered = 65536;
constexpr std::string_view rtsp_session_header = "DEADBEEFCAFE;timeout = 90";

// 200 with only the CSeq header.
RtspResponse rtsp_response_head(std::uint32_t cseq);
RtspResponse rtsp_response_status(std::uint32_t cseq, std::uint16_t status);
RtspResponse& rtsp_add_header(RtspResponse& response, std::string name, std::string value);
RtspResponse& rtsp_add_connect_data(RtspResponse& response, std::uint32_t connect_data);
RtspResponse& rtsp_add_ping_payload(RtspResponse& response, std::string payload);
// "OK", "Bad Request", "Not Found", "Service Unavailable".
std::string_view rtsp_reason_text(std::uint16_t status);

// The size of the first complete request in the buffer (head and body), or none while it is
// incomplete.
std::optional<std::size_t> rtsp_request_size(std::string_view buffer);

// The request in a complete one; none when its request line has fewer than two words.
std::optional<RtspRequest> parse_rtsp_request(std::string_view complete);

struct RtspAnswer {
  RtspResponse response;
  std::optional<RtspEvent> event;  // sent after the reply is written
};
RtspAnswer answer_rtsp_request(const RtspRequest& request, const DescribeConfig& config,
                               const std::optional<RtspSessionInfo>& session);

// Status line, headers, the SDP type and length when there is a body, blank line, body.
std::string rtsp_response_text(const RtspResponse& response);

// The server's clocks and limits; tests shorten them.
struct RtspTimings {
  std::chrono::milliseconds read_deadline{5000};   // per read
  std::chrono::milliseconds request_limit{10000};  // the whole request, however it trickles in
  std::chrono::milliseconds accept_retry{250};     // after a failed accept
  // Served at once, in all and per client address; more are closed at once.
  std::size_t max_connections = core::default_connection_total;
  std::size_t max_per_peer = core::default_connections_per_peer;
  // A SETUP or ANNOUNCE for a launch the runtime has not taken yet waits at most this long.
  std::chrono::milliseconds launch_wait{10000};
};

// The accept loop, until it is cancelled. Each connection is served on its own: one request read
// (closed unanswered when a read waits longer than the read deadline or the request takes longer
// than the request limit), one reply written, reported, closed. A SETUP or ANNOUNCE that finds no
// session, or another launch's, while a launch is on its way waits for that launch's session, up to
// the launch wait; 503 when none came: the launch went, the runtime stopped or the time ran out. A
// connection from another IP than the launching client's, or beyond the connection limit, is closed
// unanswered; a relayed one is judged by the client's real address. At the total limit a newcomer
// takes the place of the oldest connection that has not sent a whole request yet, which is closed
// unanswered. A failed accept pauses the loop, and each run of failures is logged once. Once
// cancelled, it ends its connections (each closed unanswered) and returns after the last has ended.
asio::awaitable<void> rtsp_accept_task(asio::ip::tcp::acceptor acceptor, DescribeConfig config,
                                       std::shared_ptr<const SessionHost> host,
                                       std::shared_ptr<ExpectedClientSlot> expected,
                                       std::shared_ptr<RtspSessionSlot> session, RtspEventSender events,
                                       RtspTimings timings, core::Log log);

}  // namespace larkspool::stream_host
