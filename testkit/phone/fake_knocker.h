// A stranger on the home network: a listener of its own on the phone's ports at its own loopback
// address, and a GameStream client's first request to the streaming host, sent when the test says.
// Its listener either holds every connection in silence or answers as a phone the PC never pinned.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/phone/fake_phone.h"

namespace larkspool::testkit {

enum class KnockerListener {
  silent,    // takes every connection and says nothing, for as long as the PC holds it
  stranger,  // a phone server with an identity of its own
};

class FakeKnocker {
 public:
  // Listens at `host` (loopback) on `phone_port` and one up; throws when it cannot bind.
  FakeKnocker(std::string host, std::uint16_t phone_port, KnockerListener listener);
  ~FakeKnocker();
  FakeKnocker(const FakeKnocker&) = delete;
  FakeKnocker& operator=(const FakeKnocker&) = delete;

  // GET /serverinfo from its address to the streaming host's HTTP port at the same address;
  // true when the host answered 200.
  bool knock(std::uint16_t http_port) const;
  // Connections its listener has taken so far.
  std::size_t connections() const;
  const std::string& host() const { return host_; }

 private:
  void accept_on(asio::ip::tcp::acceptor& acceptor);

  std::string host_;
  std::unique_ptr<FakePhone> phone_;  // stranger
  // silent
  asio::io_context io_;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
  std::vector<asio::ip::tcp::socket> held_;  // on the io thread only
  std::atomic<std::size_t> taken_{0};
  std::thread thread_;
};

}  // namespace larkspool::testkit
