// Sockets no other program inherits: every socket the program opens or accepts is close-on-exec
// from the moment it exists, so a program started by us or by a library in the process (the web
// engine starts its helpers with fork and exec) never keeps one of our ports or connections.
#pragma once

#include <tuple>

#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

namespace larkspool::core {

// Opens `socket` (a socket or an acceptor, closed before) close-on-exec. Any thread.
asio::error_code open_private(asio::ip::tcp::acceptor& socket, const asio::ip::tcp& protocol);
asio::error_code open_private(asio::ip::tcp::socket& socket, const asio::ip::tcp& protocol);
asio::error_code open_private(asio::ip::udp::socket& socket, const asio::ip::udp& protocol);

// Accepts the next connection close-on-exec, waiting for it like `async_accept` (cancellable the same
// way; a closed or cancelled acceptor gives operation_aborted). Asio's own accept leaves the new
// descriptor inheritable until someone marks it.
asio::awaitable<std::tuple<asio::error_code, asio::ip::tcp::socket>> accept_private(asio::ip::tcp::acceptor& acceptor);

// Connects `socket` to `endpoint` on a socket opened close-on-exec (any socket it held is closed).
// The endpoint is a copy: the coroutine starts later than the call, when a temporary is gone.
asio::awaitable<asio::error_code> connect_private(asio::ip::tcp::socket& socket, asio::ip::tcp::endpoint endpoint);

}  // namespace larkspool::core
