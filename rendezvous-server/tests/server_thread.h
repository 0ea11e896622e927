// The rendezvous server on a loopback port, run by a thread of its own, its log kept.
#pragma once

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "rendezvous-server/rendezvous_server.h"
#include "testkit/eventually.h"

namespace larkspool::rendezvous_server::testing {

class ServerThread {
 public:
  // `listen`: the address to listen on ("::" for every address, IPv6 and IPv4).
  explicit ServerThread(ServerLimits limits = {}, std::string_view listen = "127.0.0.1") {
    ServerOptions options{limits, [this](std::string line) {
                            std::lock_guard lock(mutex_);
                            log_.push_back(std::move(line));
                          }};
    auto server = RendezvousServer::start(io_, {asio::ip::make_address(std::string(listen)), 0}, std::move(options));
    if (server)
      server_ = std::move(*server);
    else
      failure_ = server.error().detail;
    thread_ = std::thread([this] {
      io_.run();
      ended_.store(true);
    });
  }
  // The stopped server's tasks end, and its thread with them; one that does not is ended here all
  // the same (StopEndsEveryTaskOfTheServer is the case that tells).
  ~ServerThread() {
    stop();
    if (!testkit::eventually([&] { return ended_.load(); })) io_.stop();
    thread_.join();
    server_.reset();
  }

  // Stops the server (its log stays readable). Once stopped, its thread may end with nothing
  // left to run: a second stop posts nothing.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    std::promise<void> stopped;
    asio::post(io_, [&] {
      if (server_) server_->stop();
      stopped.set_value();
    });
    stopped.get_future().wait();
  }

  // Whether the thread's run of the context has returned: nothing is left for it to run.
  bool ended() const { return ended_.load(); }
  // The server's tasks still running, read on its thread.
  std::size_t running_tasks() {
    std::promise<std::size_t> count;
    asio::post(io_, [&] { count.set_value(server_ ? server_->running_tasks() : 0); });
    return count.get_future().get();
  }
  const std::string& failure() const { return failure_; }
  std::uint16_t port() const { return server_ ? server_->local_endpoint().port() : 0; }
  // The connections the server holds, read on its thread.
  std::size_t connections() {
    std::promise<std::size_t> count;
    asio::post(io_, [&] { count.set_value(server_ ? server_->connections() : 0); });
    return count.get_future().get();
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  bool logged(std::string_view part) const {
    for (const auto& line : log()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  asio::io_context io_{1};
  std::unique_ptr<RendezvousServer> server_;
  std::string failure_;
  bool stopped_ = false;
  std::atomic<bool> ended_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
};

}  // namespace larkspool::rendezvous_server::testing
