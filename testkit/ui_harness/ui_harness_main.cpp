// ui-harness: the real local interface server on a loopback port, its neighbours scripted on
// standard input (see ui_harness_script.h), for the page's browser tests.
// Usage: ui-harness [--port N] [--token T]
// Port 0 (the default) takes a free one. As the program does, it leaves its token in the data
// folder for its account ("ui-token-<port>", mode 0600) and serves the page over TCP without it;
// the first line out is "ready <port>". A restart with the same port and token lets an open page
// carry on.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "client-vh/context/bridge_context.h"
#include "client-vh/web/ui_request.h"
#include "client-vh/web/ui_server.h"
#include "client-vh/web/ui_token_file.h"
#include "core/log/log.h"
#include "testkit/process_options.h"
#include "testkit/ui_harness/ui_harness_script.h"

using namespace larkspool;

int main(int argc, char** argv) {
  larkspool::testkit::adopt_environment();
  std::uint16_t port = 0;
  std::string token;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--port")
      port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
    else if (flag == "--token")
      token = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: ui-harness [--port N] [--token T]\n");
      return 2;
    }
  }
  if (token.empty()) token = client_vh::make_ui_token();

  std::mutex out_lock;
  auto say = [&out_lock](std::string line) {
    std::lock_guard lock(out_lock);
    std::cout << line << std::endl;
  };
  testkit::ScriptedNeighbours script(say);

  // This start's places, as adopt_environment read them: the harness hands them down as the program does.
  const auto log = core::program_log();
  const auto read = testkit::environment_platform_options();
  client_vh::FilePlaces places{.data = *read.data, .platform = read};
  auto context = client_vh::make_bridge_context(
      false, places, std::make_shared<core::SettingsStore>(places.data, log),
      std::make_shared<core::BlockingPool>(client_vh::blocking_pool_limit, log), log);
  // The stream forwards live events only while someone receives them; the page's streams subscribe.
  asio::io_context io(2);
  asio::ip::tcp::acceptor acceptor(io);
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  asio::error_code failed;
  acceptor.bind(endpoint, failed);
  if (!failed) {
    port = acceptor.local_endpoint().port();
    // The token's file is there before the port accepts, as the program leaves it.
    if (auto left = client_vh::write_ui_token(places.data, port, token); !left) {
      std::fprintf(stderr, "ui-harness: cannot leave the token: %s\n", left.error().detail.c_str());
      return 1;
    }
    acceptor.listen(asio::socket_base::max_listen_connections, failed);
  }
  if (failed) {
    std::fprintf(stderr, "ui-harness: cannot listen on 127.0.0.1:%u: %s\n", port, failed.message().c_str());
    return 1;
  }

  client_vh::UiServerOptions options;
  options.token = token;
  options.neighbours = script.neighbours();
  options.neighbours.recent_log_lines = core::recent_log_lines;
  asio::co_spawn(io, client_vh::serve_ui(std::move(acceptor), client_vh::PageParts(context), std::move(options)),
                 asio::detached);
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&io] { io.run(); });

  say("ready " + std::to_string(port));
  std::string line;
  while (std::getline(std::cin, line))
    if (!script.run_line(line, context)) break;

  guard.reset();
  io.stop();
  for (auto& w : workers) w.join();
  return 0;
}
