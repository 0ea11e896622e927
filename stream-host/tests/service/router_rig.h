// The router and its routes on a host context, without sockets: the context with its channels on a
// small runtime, and the requests the router cases send it.
#pragma once

#include "stream-host/service/nvhttp_router.h"

#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <openssl/evp.h>

#include "core/big_endian.h"
#include "core/clocks/unix_clock.h"
#include "core/text/hex.h"
#include "stream-host/service/nvhttp_serverinfo.h"
#include "stream-host/service/pairing.h"
#include "stream-host/start/host_parts.h"
#include "stream-host/state/virtual_display_file.h"
#include "stream-host/tests/service/serverinfo_lines.h"
#include "stream-host/tests/temp_home.h"
#include "testkit/eventually.h"
#include "testkit/gamestream/gamestream_client.h"
#include "testkit/process/spawn_checked.h"

namespace larkspool::stream_host::router_rig {

using namespace std::chrono_literals;
using testing::reply_lines;
using testing::serverinfo_lines;
using testing::with_supported_modes;

inline const HostIdentity& test_identity() {
  static HostIdentity identity = *generate_host_identity();
  return identity;
}

// The address the requests come from unless a test names another.
inline const std::string client_peer = "192.168.1.30";

// A salt and a certificate that getservercert takes (the host's own certificate stands in).
inline std::string good_salt_and_cert() {
  const auto& pem = test_identity().cert_pem;
  return "salt=" + std::string(32, 'A') +
         "&clientcert=" + core::hex_upper(std::vector<std::uint8_t>(pem.begin(), pem.end()));
}

// A host context with its channels, run on a small runtime.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    HostConfig config;
    config.hostname = "pc1";
    config.local_ip = asio::ip::make_address("192.168.1.20");
    config.mac = "a4:bb:6d:00:12:3f";
    config.paired_path = folder_.path() / "paired.json";
    config.apps_path = folder_.path() / "apps.json";
    auto [pin_tx, pin_rx] = core::mpsc_channel<PinRequest>();
    auto [command_tx, command_rx] = core::mpsc_channel<SessionCommand>();
    auto [event_tx, event_rx] = core::mpsc_channel<ServerEvent>();
    pins_.emplace(std::move(pin_rx));
    commands_.emplace(std::move(command_rx));
    events_.emplace(std::move(event_rx));
    auto parts = make_host_parts(test_identity(), config, std::move(pin_tx), std::move(command_tx), PairedClients{},
                                 load_app_store("Desktop", config.apps_path, core::program_log()), core::program_log());
    parts.notices->sender.set(std::move(event_tx));
    host_ = std::make_shared<const ServiceHost>(service_parts(parts));
    options_.pin_wait = std::chrono::milliseconds(300);
    options_.admission_wait = std::chrono::milliseconds(300);
    options_.displays = DisplaySource{[this] { return displays_; },
                                      [this](std::string_view device) {
                                        auto found = modes_.find(std::string(device));
                                        return found == modes_.end() ? std::vector<platform::DisplayMode>{}
                                                                     : found->second;
                                      },
                                      [this] { return vdd_text_; }};
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RouterTest() override {
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  NvReply route(const std::string& target, std::optional<CertDer> cert = std::nullopt,
                std::optional<std::string> peer = client_peer) {
    auto request = *parse_request_head("GET " + target + " HTTP/1.1");
    if (peer) request.peer_ip = asio::ip::make_address(*peer);
    return asio::co_spawn(io_, route_nvhttp_request(std::move(request), host_, std::move(cert), options_),
                          asio::use_future)
        .get();
  }
  std::future<NvReply> route_async(const std::string& target, const std::string& peer = client_peer) {
    auto request = *parse_request_head("GET " + target + " HTTP/1.1");
    request.peer_ip = asio::ip::make_address(peer);
    return asio::co_spawn(io_, route_nvhttp_request(std::move(request), host_, std::nullopt, options_),
                          asio::use_future);
  }

  // What a receive on the runtime gives, within the common guard (empty when it does not come).
  template <class T>
  T received(asio::awaitable<T> receive) {
    auto value = testkit::spawn_checked(io_, std::move(receive));
    if (!testkit::eventually_ready(value)) {
      ADD_FAILURE() << "nothing was received";
      return T{};
    }
    return value.get();
  }

  static const XmlReply& xml(const NvReply& reply) { return std::get<XmlReply>(reply.value); }
  // The whole document the client receives, element by element.
  static std::vector<std::string> document(const NvReply& reply) {
    return reply_lines(render_nvhttp_reply(reply).body);
  }

  // An attempt of a getservercert already answered, at `phase`, from `peer`.
  static PairingAttempt ready_attempt(const std::string& uniqueid, std::uint8_t phase, bool awaiting_admission,
                                      std::chrono::steady_clock::time_point started,
                                      std::optional<core::OneshotReceiver<std::uint8_t>> decision = std::nullopt) {
    PairingSession session;
    session.uniqueid = uniqueid;
    session.phase = phase;
    return PairingAttempt{
        7,           uniqueid, "client",
        client_peer, "",       true,
        started,     started,  PairingAttempt::Ready{std::move(decision), "", std::move(session), awaiting_admission}};
  }
  // An attempt whose getservercert waits for its PIN.
  static PairingAttempt waiting_attempt(const std::string& uniqueid, std::chrono::steady_clock::time_point started) {
    return PairingAttempt{8, uniqueid, "client", client_peer, "", true, started, started, PairingAttempt::Waiting{}};
  }
  // The attempts are this one alone.
  void hold(PairingAttempt attempt) {
    PairingAttempts attempts;
    attempts.attempts.push_back(std::move(attempt));
    host_->admission->pairing_attempts.set(std::move(attempts));
  }
  std::size_t attempt_count() {
    return host_->admission->pairing_attempts.with([](PairingAttempts& attempts) { return attempts.attempts.size(); })
        .value_or(0);
  }
  static std::string cert_query(const std::string& pem) {
    return "salt=" + std::string(32, 'A') +
           "&clientcert=" + core::hex_upper(std::vector<std::uint8_t>(pem.begin(), pem.end()));
  }
  // One attempt from `peer` with that certificate, refused by the person: on the page while it
  // waits for its PIN, or with a "no" to its confirmation code.
  void refuse_one(bool confirmation_code, const std::string& cert, const std::string& peer,
                  const std::string& message) {
    if (confirmation_code) {
      auto served = route_async("/pair?uniqueid=S&phrase=getservercert&larkspool=1&" + cert, peer);
      ASSERT_EQ(xml(served.get()).status, 200);
      auto shown = pending_admissions_snapshot(*host_->admission);
      ASSERT_EQ(shown.size(), 1u);
      auto waiting = route_async("/pair?uniqueid=S&clientchallenge=" + std::string(32, '0'), peer);
      // The page's "no" to the attempt it shows, once the step has taken the decision receiver.
      ASSERT_TRUE(
          testkit::eventually([&] { return answer_admission_attempt(*host_->admission, shown.front().attempt, 1); }));
      auto refused = waiting.get();
      EXPECT_EQ(xml(refused).status, 403);
      EXPECT_EQ(xml(refused).message, message);
      return;
    }
    auto waiting = route_async("/pair?uniqueid=S&phrase=getservercert&" + cert, peer);
    auto pin = received(pins_->recv());
    ASSERT_TRUE(pin.has_value());
    EXPECT_FALSE(refuse_waiting_pairing(*host_->admission, pin->attempt + 1000));
    EXPECT_TRUE(waits_for_pin(*host_->admission, pin->attempt));
    EXPECT_TRUE(refuse_waiting_pairing(*host_->admission, pin->attempt));
    auto refused = waiting.get();
    EXPECT_EQ(xml(refused).status, 403);
    EXPECT_EQ(xml(refused).message, message);
  }

  // A paired client entry; its certificate stands for "the request's certificate".
  CertDer pair(const std::string& uniqueid, bool trusted = false, const std::string& device_key = {}) {
    CertDer cert{0x30, 0x03, static_cast<std::uint8_t>(uniqueid.size())};
    cert.insert(cert.end(), uniqueid.begin(), uniqueid.end());
    (void)host_->paired->change([&](PairedClients& clients) {
      clients.by_unique_id[uniqueid] = PairedClient{"dev " + uniqueid, core::hex_upper(cert), trusted, 1, 1,
                                                    device_key};
      return true;
    });
    return cert;
  }

  testing::TempFolder folder_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::shared_ptr<const ServiceHost> host_;
  std::optional<core::MpscReceiver<PinRequest>> pins_;
  std::optional<core::MpscReceiver<SessionCommand>> commands_;
  std::optional<core::MpscReceiver<ServerEvent>> events_;
  RouteOptions options_;
  std::vector<platform::DisplayInfo> displays_;
  std::map<std::string, std::vector<platform::DisplayMode>> modes_;
  std::optional<std::string> vdd_text_;
};

}  // namespace larkspool::stream_host::router_rig
