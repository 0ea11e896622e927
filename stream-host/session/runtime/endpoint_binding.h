// The session's four endpoints: the RTSP listener and the video, control and audio sockets.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "core/result.h"
#include "stream-host/session/session.h"

namespace larkspool::stream_host {

struct SessionEndpoints {
  asio::ip::tcp::acceptor rtsp;
  std::shared_ptr<asio::ip::udp::socket> video;
  std::shared_ptr<asio::ip::udp::socket> control;
  std::shared_ptr<asio::ip::udp::socket> audio;
  SessionPorts ports;  // as bound, so a requested 0 reads as the port the system chose
};

// Binds all four on the unspecified address of `lan_address`'s family, so a client reaching the
// host on any of its addresses (loopback, a relay, a second card) finds them; none is inherited by
// child processes, the media sockets get large send buffers. A port still taken after the last
// attempt fails with Errc::exists, any other refusal at once with Errc::io; the failure text names
// the endpoint ("RTSP", "vídeo", "control", "audio").
asio::awaitable<core::Result<SessionEndpoints>> bind_session_endpoints(asio::any_io_executor executor,
                                                                       SessionPorts ports,
                                                                       const asio::ip::address& lan_address,
                                                                       const SessionTimings& timings);

}  // namespace larkspool::stream_host
