// larkspool-rendezvous [--listen ADDR:PORT]: the rendezvous server, until SIGINT or SIGTERM. Its
// log is standard error alone; it writes no file.
#include <csignal>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "core/net/endpoint_text.h"
#include "rendezvous-lines/rendezvous_message.h"
#include "rendezvous-server/door/descriptor_limit.h"
#include "rendezvous-server/rendezvous_server.h"
#include "rendezvous-server/server_log.h"

namespace rs = larkspool::rendezvous_server;

namespace {

// Reads the options, starts the server and runs it on this one thread until a signal stops it. The
// exit status is 0 after help, version or a normal stop, 2 for a bad command line and 1 when the
// server could not start. The order matters: process-wide settings come before the server, and the
// signal wait before the run.
constexpr std::string_view usage =
    "usage: larkspool-rendezvous [--listen ADDR:PORT]\n"
    "  --listen ADDR:PORT  where to listen (default [::]:7590: every address, IPv6 and IPv4;\n"
    "                      [::1]:7590 for an IPv6 address, :PORT for every address)\n"
    "  --help              this text\n"
    "  --version           the version\n"
    "Serves PCs and callers until SIGINT or SIGTERM; logs to standard error.\n";

}  // namespace

int main(int argc, char** argv) {
  std::string_view listen_text = "[::]:7590";
  // Options take effect in order: a repeated --listen replaces the earlier one, and --help or
  // --version ends the program before later arguments are looked at.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fwrite(usage.data(), 1, usage.size(), stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("larkspool-rendezvous %.*s\n", static_cast<int>(larkspool::stream_host::rendezvous_version.size()),
                  larkspool::stream_host::rendezvous_version.data());
      return 0;
    }
    // Takes the next argument whatever it looks like, so `--listen --help` tries to listen on
    // "--help".
    if (arg == "--listen" && i + 1 < argc) {
      listen_text = argv[++i];
    } else if (arg.starts_with("--listen=")) {
      // 9 is the length of "--listen="; with nothing after it the empty text goes to the address
      // parser.
      listen_text = arg.substr(9);
    } else if (arg == "--listen") {
      std::fprintf(stderr, "larkspool-rendezvous: --listen needs ADDR:PORT (see --help)\n");
      return 2;
    } else {
      std::fprintf(stderr, "larkspool-rendezvous: unknown option %.*s (see --help)\n", static_cast<int>(arg.size()),
                   arg.data());
      return 2;
    }
  }
  auto listen = rs::parse_listen_address(listen_text);
  if (!listen) {
    std::fprintf(stderr, "larkspool-rendezvous: --listen %.*s: %s\n", static_cast<int>(listen_text.size()),
                 listen_text.data(), listen.error().detail.c_str());
    return 2;
  }
  // Writing to a closed pipe, standard error included, now fails with an error instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  rs::raise_descriptor_limit();
  asio::io_context io(1);
  auto server = rs::RendezvousServer::start(io, *listen);
  if (!server) {
    rs::log_to_standard_error(fmt::format("rendezvous: {}", server.error().detail));
    return 1;
  }
  auto bound = (*server)->local_endpoint();
  rs::log_to_standard_error(
      fmt::format("rendezvous: listening on {}", larkspool::core::endpoint_text(bound.address(), bound.port())));
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // The handler runs inside io.run(), on the same thread as the server's work, and its reference
  // to `server` holds because main is still in that call. The wait is armed once while the set
  // stays registered, so a second signal during the stop neither calls stop again nor kills the
  // process.
  signals.async_wait([&](const asio::error_code&, int) { (*server)->stop(); });
  // Returns once the server's tasks have ended, before the server and the context go.
  io.run();
  rs::log_to_standard_error("rendezvous: stopped");
  return 0;
}
