// larkspool-rendezvous [--listen ADDR:PORT]: the rendezvous server, until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <string_view>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <fmt/format.h>

#include "core/log.h"
#include "rendezvous-server/rendezvous_server.h"

namespace rs = larkspool::rendezvous_server;

int main(int argc, char** argv) {
  std::string_view listen_text = "[::]:7590";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--listen" && i + 1 < argc) {
      listen_text = argv[++i];
    } else if (arg.starts_with("--listen=")) {
      listen_text = arg.substr(9);
    } else {
      std::fprintf(stderr, "usage: larkspool-rendezvous [--listen ADDR:PORT]   (default: every address, port 7590)\n");
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  auto listen = rs::parse_listen_address(listen_text);
  if (!listen) {
    std::fprintf(stderr, "larkspool-rendezvous: --listen %.*s: %s\n", static_cast<int>(listen_text.size()),
                 listen_text.data(), listen.error().detail.c_str());
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context io(1);
  auto server = rs::RendezvousServer::start(io, *listen);
  if (!server) {
    std::fprintf(stderr, "larkspool-rendezvous: %s\n", server.error().detail.c_str());
    return 1;
  }
  auto bound = (*server)->local_endpoint();
  larkspool::core::log_line(fmt::format("rendezvous: listening on {}", 
      bound.address().is_v6() ? fmt::format("[{}]:{}", bound.address().to_string(), bound.port())
                              : fmt::format("{}:{}", bound.address().to_string(), bound.port())));
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code&, int) {
    (*server)->stop();
    io.stop();
  });
  io.run();
  larkspool::core::log_line("rendezvous: stopped");
  return 0;
}
