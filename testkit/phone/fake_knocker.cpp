// The stranger that knocks.
#include "testkit/phone/fake_knocker.h"

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

namespace larkspool::testkit {

// A stranger hands its ports to a FakePhone and returns, leaving the silent members idle. A silent
// knocker opens two acceptors itself: phone_port 47000 gives 47000 and 47001, the pair a phone
// would hold.
FakeKnocker::FakeKnocker(std::string host, std::uint16_t phone_port, KnockerListener listener)
    : host_(std::move(host)) {
  if (listener == KnockerListener::stranger) {
    FakePhoneConfig config;
    config.host = host_;
    config.port = phone_port;
    config.server_id = "extraño " + host_;
    phone_ = std::make_unique<FakePhone>(config);
    return;
  }
  auto address = asio::ip::make_address(host_);
  if (!address.is_loopback()) throw std::runtime_error("a knocker listens on loopback only");
  for (std::uint16_t port : {phone_port, static_cast<std::uint16_t>(phone_port + 1)}) {
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(io_);
    asio::ip::tcp::endpoint at(address, port);
    acceptor->open(at.protocol());
    acceptor->set_option(asio::socket_base::reuse_address(true));
    acceptor->bind(at);
    acceptor->listen();
    // Arms the first accept before the thread starts, since io_.run() returns at once when it has
    // nothing pending.
    accept_on(*acceptor);
    acceptors_.push_back(std::move(acceptor));
  }
  thread_ = std::thread([this] { io_.run(); });
}

FakeKnocker::~FakeKnocker() {
  if (thread_.joinable()) {
    // Only the silent kind has a thread. It must be joined before the members go, because the
    // accept handlers use held_ and the acceptors.
    io_.stop();
    thread_.join();
  }
}

void FakeKnocker::accept_on(asio::ip::tcp::acceptor& acceptor) {
  acceptor.async_accept([this, &acceptor](std::error_code ec, asio::ip::tcp::socket socket) {
    if (ec) return;
    // Keeps the socket, as destroying it would close the connection and the PC would see an end
    // instead of silence.
    held_.push_back(std::move(socket));
    taken_.fetch_add(1);
    accept_on(acceptor);
  });
}

bool FakeKnocker::knock(std::uint16_t http_port) const {
  asio::io_context io;
  auto address = asio::ip::make_address(host_);
  asio::ip::tcp::socket socket(io, asio::ip::tcp::endpoint(address, 0));  // the knock comes from there
  std::error_code ec;
  socket.connect(asio::ip::tcp::endpoint(address, http_port), ec);
  if (ec) return false;
  const std::string request = "GET /serverinfo?uniqueid=0123456789ABCDEF HTTP/1.1\r\nHost: " + host_ + ":" +
                              std::to_string(http_port) + "\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request), ec);
  if (ec) return false;
  std::string reply;
  // "Connection: close" is what lets this read finish. The end of the stream arrives as an error,
  // so ec is ignored and the reply text decides.
  asio::read(socket, asio::dynamic_buffer(reply), ec);  // until the host closes
  return reply.find(" 200 ") != std::string::npos;
}

std::size_t FakeKnocker::connections() const { return phone_ ? phone_->sessions().size() : taken_.load(); }

}  // namespace larkspool::testkit
