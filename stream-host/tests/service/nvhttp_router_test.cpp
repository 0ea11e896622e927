// The router and its routes on a host context, without sockets.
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

namespace larkspool::stream_host {
namespace {

using namespace std::chrono_literals;
using testing::reply_lines;
using testing::serverinfo_lines;
using testing::with_supported_modes;

const HostIdentity& test_identity() {
  static HostIdentity identity = *generate_host_identity();
  return identity;
}

// The address the requests come from unless a test names another.
const std::string client_peer = "192.168.1.30";

// A salt and a certificate that getservercert takes (the host's own certificate stands in).
std::string good_salt_and_cert() {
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
      ASSERT_EQ(pending_admissions_snapshot(*host_->admission).size(), 1u);
      auto waiting = route_async("/pair?uniqueid=S&clientchallenge=" + std::string(32, '0'), peer);
      // Answered once the step has taken the decision receiver.
      ASSERT_TRUE(testkit::eventually([&] { return answer_pending_admission(*host_->admission, "S", 1); }));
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

TEST_F(RouterTest, PathsThatNameNoRoute) {
  for (std::string target : {"/SERVERINFO", "/serverinfo/", "/", "/pairs", "/unknown-route-x", "/serverinfo2"}) {
    SCOPED_TRACE(target);
    auto reply = route(target);
    EXPECT_EQ(xml(reply).status, 404);
    EXPECT_EQ(xml(reply).message, "Not Found");
    EXPECT_EQ(xml(reply).inner, "");
  }
  // Any method token reaches the same route.
  auto request = *parse_request_head("BREW /serverinfo");
  auto reply =
      asio::co_spawn(io_, route_nvhttp_request(request, host_, std::nullopt, options_), asio::use_future).get();
  EXPECT_EQ(xml(reply).status, 200);
}

TEST_F(RouterTest, PairedOnlyRoutesAnswer401ToPlainRequests) {
  for (std::string target : {"/applist", "/appasset?appid=1", "/launch?rikey=00", "/resume", "/cancel", "/pending"}) {
    SCOPED_TRACE(target);
    auto reply = route(target);
    EXPECT_EQ(xml(reply).status, 401);
    EXPECT_EQ(xml(reply).message, "The client is not authorized. Certificate verification failed.");
  }
  EXPECT_TRUE(host_->launch->running.get()->has_value() == false);
  EXPECT_FALSE(commands_->try_recv().has_value());  // /cancel touched nothing
  auto decide = route("/decide?uniqueid=x&accept=1");
  EXPECT_EQ(xml(decide).status, 401);
}

TEST_F(RouterTest, PairedPairRequestIsAlreadyPaired) {
  auto cert = pair("A");
  auto reply = route("/pair?uniqueid=B&phrase=getservercert&salt=00&clientcert=00", cert);
  EXPECT_EQ(xml(reply).status, 200);
  EXPECT_EQ(xml(reply).inner, "<paired>1</paired>");
  EXPECT_EQ(attempt_count(), 0u);
}

TEST_F(RouterTest, UnpairOnlyWithThePairingsOwnCertificate) {
  auto cert_a = pair("A");
  auto cert_b = pair("B");
  ASSERT_TRUE(host_->paired->save().has_value());
  const std::string before = testing::read_all(host_->config->paired_path);
  const std::string refusal = "The client is not authorized. Certificate verification failed.";
  struct Step {
    std::string name;
    std::string target;
    std::optional<CertDer> cert;
    std::uint16_t status;
    std::optional<std::string> message;
    std::string inner;
    bool a_stays;
  };
  const Step steps[] = {
      {"plain request", "/unpair?uniqueid=A", std::nullopt, 401, refusal, "", true},
      {"plain request without uniqueid", "/unpair", std::nullopt, 401, refusal, "", true},
      {"another paired client's certificate", "/unpair?uniqueid=A", cert_b, 401, refusal, "", true},
      {"own certificate without uniqueid", "/unpair", cert_a, 400, "Missing uniqueid", "", true},
      {"a uniqueid never paired", "/unpair?uniqueid=Z", cert_a, 404, "Not paired", "<paired>0</paired>", true},
      {"own certificate", "/unpair?uniqueid=A", cert_a, 200, std::nullopt, "<paired>0</paired>", false},
      {"again", "/unpair?uniqueid=A", cert_a, 404, "Not paired", "<paired>0</paired>", false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto reply = route(step.target, step.cert);
    EXPECT_EQ(xml(reply).status, step.status);
    EXPECT_EQ(xml(reply).message, step.message);
    EXPECT_EQ(xml(reply).inner, step.inner);
    EXPECT_EQ(host_->paired->is_unique_id_paired("A"), step.a_stays);
    EXPECT_TRUE(host_->paired->is_unique_id_paired("B"));
    auto file = testing::read_all(host_->config->paired_path);
    if (step.a_stays) {
      EXPECT_EQ(file, before);
    } else {
      EXPECT_EQ(file.find("\"A\""), std::string::npos);
      EXPECT_NE(file.find("\"B\""), std::string::npos);
    }
  }
}

// An unpairing paired.json cannot keep (its temporary file cannot be made) would be undone by the
// next start: it is answered as a failure and the pairing stays, in memory as on disk.
TEST_F(RouterTest, AnUnpairThatCannotBeSavedIsAFailureAndKeepsThePairing) {
  auto cert_a = pair("A");
  pair("B");
  ASSERT_TRUE(host_->paired->save().has_value());
  const auto& path = host_->config->paired_path;
  const std::string before = testing::read_all(path);
  auto blocker = std::filesystem::path(path).replace_extension("json.tmp");
  ASSERT_TRUE(std::filesystem::create_directory(blocker));

  auto refused = route("/unpair?uniqueid=A", cert_a);
  EXPECT_EQ(xml(refused).status, 500);
  EXPECT_EQ(xml(refused).message, "The host could not save the change");
  EXPECT_EQ(xml(refused).inner, "");
  EXPECT_TRUE(host_->paired->is_unique_id_paired("A"));
  EXPECT_EQ(testing::read_all(path), before);
  EXPECT_EQ(host_->paired->read([](const PairedClients& c) { return c; }),
            std::optional<PairedClients>(load_paired_clients(path, core::program_log())));

  std::filesystem::remove(blocker);
  auto done = route("/unpair?uniqueid=A", cert_a);
  EXPECT_EQ(xml(done).status, 200);
  EXPECT_FALSE(host_->paired->is_unique_id_paired("A"));
  EXPECT_EQ(host_->paired->read([](const PairedClients& c) { return c; }),
            std::optional<PairedClients>(load_paired_clients(path, core::program_log())));
}

// Sizes reach the virtual display only from a pairing that completes (the live tests pair one).
TEST_F(RouterTest, NativeSizesOfUnfinishedPairingsLeaveTheDisplayFileAlone) {
  auto settings = vdd_settings_path({.data = core::DataPlaces{folder_.path().string()}});
  options_.displays.virtual_driver_file = settings;
  std::filesystem::create_directories(settings.parent_path());
  const std::string base = "<vdd_settings>\n    <resolutions>\n    </resolutions>\n</vdd_settings>\n";
  testing::write_all(settings, base);
  const std::string phases[] = {"phrase=pairchallenge", "phrase=getservercert", "clientpairingsecret=00", ""};
  for (std::uint32_t i = 0; i < 3000; ++i) {
    auto reply = route(fmt::format("/pair?uniqueid=U{}&x-ls-native={}x{}&{}", i, 640 + i % 1000, 480 + i / 1000,
                                   phases[i % std::size(phases)]));
    ASSERT_NE(xml(reply).status, 500);
  }
  EXPECT_EQ(testing::read_all(settings), base);
  EXPECT_FALSE(std::filesystem::exists(native_sizes_record_path(folder_.path())));
}

TEST_F(RouterTest, AnEmptyDeviceKeyFindsNobody) {
  pair("K", false, "");
  EXPECT_FALSE(locked_paired_by_device_key(*host_, "").has_value());
}

TEST_F(RouterTest, GetservercertChecksAndThePlaceRules) {
  EXPECT_EQ(xml(route("/pair?phrase=getservercert")).message, "Missing uniqueid");
  auto no_salt = route("/pair?uniqueid=A&phrase=getservercert&clientcert=00");
  EXPECT_EQ(xml(no_salt).status, 400);
  EXPECT_EQ(xml(no_salt).message, "Missing salt or clientcert");
  EXPECT_EQ(xml(no_salt).inner, "<paired>0</paired>");

  // A young attempt past its first step (a step answered, or the person's answer awaited) refuses
  // a second attempt of A and any other client from its address.
  const auto now = std::chrono::steady_clock::now();
  for (bool awaiting_admission : {false, true}) {
    SCOPED_TRACE(awaiting_admission ? "the person's answer awaited" : "a step answered");
    hold(ready_attempt("A", awaiting_admission ? 0 : 1, awaiting_admission, now));
    auto same = route("/pair?uniqueid=A&phrase=getservercert&" + good_salt_and_cert());
    EXPECT_EQ(xml(same).status, 409);
    EXPECT_EQ(xml(same).message, "A pairing session with this uniqueid already exists");
    auto other = route("/pair?uniqueid=B&phrase=getservercert&" + good_salt_and_cert());
    EXPECT_EQ(xml(other).message, "Another client is pairing right now");
  }

  // At 120 s it is replaced; nobody types a PIN here, so the new attempt ends with 408.
  hold(ready_attempt("A", 1, false, now - std::chrono::seconds(120)));
  auto pending = route_async("/pair?uniqueid=B&phrase=getservercert&" + good_salt_and_cert());
  auto request = received(pins_->recv());
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->uniqueid, "B");
  EXPECT_EQ(request->device_name, "client");
  request->reply.send(std::nullopt);  // cancelled on the page
  auto cancelled = pending.get();
  EXPECT_EQ(xml(cancelled).status, 408);
  EXPECT_EQ(xml(cancelled).message, "PIN entry timed out or was cancelled");
  EXPECT_EQ(attempt_count(), 0u);

  auto timed_out = route("/pair?uniqueid=C&phrase=getservercert&" + good_salt_and_cert());  // nobody answers
  EXPECT_EQ(xml(timed_out).status, 408);
  pins_.reset();  // nobody listens for PINs any more
  auto nobody = route("/pair?uniqueid=D&phrase=getservercert&" + good_salt_and_cert());
  EXPECT_EQ(xml(nobody).status, 503);
  EXPECT_EQ(xml(nobody).message, "No one can enter the PIN on this host");
  EXPECT_EQ(attempt_count(), 0u);
}

// An attempt waiting for its PIN keeps its place: the page shows it, and the person's PIN goes to
// it alone. Another certificate from its address (an IPv6 one by its /64) is refused busy; one
// from any other address waits beside it. Only an attempt answered with its PIN whose client sent
// no step within the grace, or one past the age limit, gives its place up.
TEST_F(RouterTest, AnAttemptWaitingForItsPinKeepsItsPlace) {
  const auto now = std::chrono::steady_clock::now();
  struct Held {
    const char* what;
    std::function<PairingAttempt()> attempt;
    bool kept;
  };
  const Held held[] = {
      {"waiting for its PIN", [&] { return waiting_attempt("A", now); }, true},
      {"waiting for its PIN for 100 s", [&] { return waiting_attempt("A", now - 100s); }, true},
      {"answered, its first step not yet sent", [&] { return ready_attempt("A", 0, false, now - 1s); }, true},
      {"answered 15 s ago, no step since", [&] { return ready_attempt("A", 0, false, now - 15s); }, false},
      {"a step 15 s ago, none since", [&] { return ready_attempt("A", 2, false, now - 15s); }, false},
      {"waiting for its PIN for 120 s", [&] { return waiting_attempt("A", now - 120s); }, false},
  };
  for (const auto& h : held) {
    for (const char* newcomer : {"A", "B"}) {
      SCOPED_TRACE(fmt::format("{}, then {}", h.what, newcomer));
      hold(h.attempt());
      auto target = fmt::format("/pair?uniqueid={}&phrase=getservercert&{}", newcomer, good_salt_and_cert());
      if (h.kept) {
        auto busy = route(target);  // from the held attempt's own address
        EXPECT_EQ(xml(busy).status, 409);
        EXPECT_EQ(xml(busy).message, std::string(newcomer) == "A"
                                         ? "A pairing session with this uniqueid already exists"
                                         : "Another client is pairing right now");
        EXPECT_EQ(xml(busy).inner, "<paired>0</paired>");
        EXPECT_FALSE(pins_->try_recv().has_value());
        EXPECT_EQ(attempt_count(), 1u);
        continue;
      }
      auto pending = route_async(target);
      auto request = received(pins_->recv());
      ASSERT_TRUE(request.has_value());
      EXPECT_EQ(request->uniqueid, newcomer);
      EXPECT_EQ(attempt_count(), 1u);  // the gone attempt let go, the newcomer in its place
      request->reply.send(std::nullopt);
      EXPECT_EQ(xml(pending.get()).status, 408);
      EXPECT_EQ(attempt_count(), 0u);
    }
  }

  // Through the exchange itself: the first client waits, the PIN request names its attempt, its
  // address and when it came; a second certificate from its address is refused busy, one from
  // another address waits beside it with a number of its own, and each gets its own PIN.
  options_.pin_wait = 60s;
  host_->admission->pairing_attempts.set(PairingAttempts{});
  auto first = route_async("/pair?uniqueid=A&phrase=getservercert&" + good_salt_and_cert());
  auto first_pin = received(pins_->recv());
  ASSERT_TRUE(first_pin.has_value());
  EXPECT_NE(first_pin->attempt, 0u);
  EXPECT_EQ(first_pin->from, client_peer);
  EXPECT_NEAR(static_cast<double>(first_pin->since), static_cast<double>(core::unix_now()), 60.0);
  auto same_address = route("/pair?uniqueid=B&phrase=getservercert&" + good_salt_and_cert());
  EXPECT_EQ(xml(same_address).status, 409);
  auto second = route_async("/pair?uniqueid=A&phrase=getservercert&" + good_salt_and_cert(), "192.168.1.66");
  auto second_pin = received(pins_->recv());
  ASSERT_TRUE(second_pin.has_value());
  EXPECT_NE(second_pin->attempt, first_pin->attempt);
  EXPECT_EQ(second_pin->from, "192.168.1.66");
  EXPECT_TRUE(waits_for_pin(*host_->admission, first_pin->attempt));
  EXPECT_TRUE(waits_for_pin(*host_->admission, second_pin->attempt));
  first_pin->reply.send(std::string("4821"));
  EXPECT_EQ(xml(first.get()).status, 200);
  EXPECT_FALSE(waits_for_pin(*host_->admission, first_pin->attempt));
  EXPECT_TRUE(waits_for_pin(*host_->admission, second_pin->attempt));
  second_pin->reply.send(std::string("1111"));
  EXPECT_EQ(xml(second.get()).status, 200);
  EXPECT_EQ(attempt_count(), 2u);
}

// Places: one per address, an IPv6 address by its /64, an IPv4-mapped one as IPv4; no count in
// all: a crowd on 64 addresses, each waiting for its PIN, never makes the next client busy.
TEST_F(RouterTest, OnePlacePerAddressAndNoCountInAll) {
  options_.pin_wait = 60s;
  struct Case {
    const char* holder;
    const char* newcomer;
    bool busy;
  };
  const Case cases[] = {
      {"2001:db8:1:2::5", "2001:db8:1:2:ffff::9", true},
      {"2001:db8:1:2::5", "2001:db8:1:3::5", false},
      {"192.168.1.66", "::ffff:192.168.1.66", true},
      {"192.168.1.66", "192.168.1.67", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} then {}", c.holder, c.newcomer));
    host_->admission->pairing_attempts.set(PairingAttempts{});
    auto holding = route_async("/pair?uniqueid=H&phrase=getservercert&" + good_salt_and_cert(), c.holder);
    auto holder_pin = received(pins_->recv());
    ASSERT_TRUE(holder_pin.has_value());
    auto asking = route_async("/pair?uniqueid=N&phrase=getservercert&" + good_salt_and_cert(), c.newcomer);
    if (c.busy) {
      // Answered at once, with no PIN asked for it.
      std::optional<PinRequest> asked;
      ASSERT_TRUE(testkit::eventually([&] {
        if (auto pin = pins_->try_recv()) asked = std::move(*pin);
        return asked || asking.wait_for(0s) == std::future_status::ready;
      }));
      if (asked) {
        ADD_FAILURE() << "a PIN was asked for the newcomer";
        asked->reply.send(std::nullopt);
      }
      EXPECT_EQ(xml(asking.get()).message, "Another client is pairing right now");
    } else {
      auto newcomer_pin = received(pins_->recv());
      ASSERT_TRUE(newcomer_pin.has_value());
      newcomer_pin->reply.send(std::nullopt);
      EXPECT_EQ(xml(asking.get()).status, 408);
    }
    holder_pin->reply.send(std::nullopt);
    EXPECT_EQ(xml(holding.get()).status, 408);
  }

  host_->admission->pairing_attempts.set(PairingAttempts{});
  std::vector<std::future<NvReply>> waiting;
  std::vector<PinRequest> pins;
  for (std::size_t i = 0; i < 65; ++i) {
    // The 65th is the user's client, from an address of its own.
    auto from = i < 64 ? fmt::format("10.0.0.{}", i + 1) : std::string("10.0.1.1");
    waiting.push_back(
        route_async(fmt::format("/pair?uniqueid=S{}&phrase=getservercert&{}", i, good_salt_and_cert()), from));
    auto pin = received(pins_->recv());
    ASSERT_TRUE(pin.has_value());
    EXPECT_EQ(pin->from, from);
    pins.push_back(std::move(*pin));
  }
  EXPECT_EQ(attempt_count(), 65u);
  for (auto& pin : pins) EXPECT_TRUE(waits_for_pin(*host_->admission, pin.attempt));
  for (auto& pin : pins) pin.reply.send(std::nullopt);
  for (auto& reply : waiting) EXPECT_EQ(xml(reply.get()).status, 408);
}

// Refused by the person at the PC, a PIN the page showed waiting or "no" to a confirmation code:
// the attempt ends with 403; its certificate is refused from anywhere for good, and for a while its
// uniqueid on its address and the address itself (a home one by its /64, an outside IPv6 one by its
// /48, an IPv4-mapped one as IPv4), with no PIN asked and no place taken, by either road. Another
// address gets an attempt of its own, and so does everyone at the address once the while has passed.
// Another attempt number refuses nothing.
TEST_F(RouterTest, ARefusalHoldsTheCertificateForGoodAndTheAddressForAWhile) {
  auto fresh = testkit::GameStreamClient::create("N", "Nuevo");
  ASSERT_TRUE(fresh.has_value());
  const std::string refused_cert = good_salt_and_cert();
  const std::string new_cert = cert_query(fresh->cert_pem());
  struct Road {
    const char* what;
    bool confirmation_code;  // else the typed PIN refused on the page
    const char* message;     // the refused attempt's own answer
  };
  const Road roads[] = {
      {"a PIN refused on the page", false, "The person at the PC refused this pairing"},
      {"no to a confirmation code", true, "The person said no"},
  };
  enum class Held { No, AWhile, ForGood };
  struct Then {
    const char* what;
    const char* uniqueid;
    bool refused_certificate;
    std::string from;
    bool confirmation_code;
    Held held;
  };
  struct Stranger {
    std::string from;
    std::string same_group;  // another address of the same held group
    std::string elsewhere;
  };
  const Stranger strangers[] = {
      {"192.168.1.66", "::ffff:192.168.1.66", "192.168.1.67"},
      {"2001:db8:1:2::5", "2001:db8:1:77::7", "2001:db8:2:2::5"},
  };
  for (const auto& road : roads) {
    for (const auto& stranger : strangers) {
      const Then rows[] = {
          {"its certificate from another address", "N", true, client_peer, false, Held::ForGood},
          {"its certificate, by the other road", "N", true, stranger.elsewhere, !road.confirmation_code, Held::ForGood},
          {"its certificate under another uniqueid at its address", "N", true, stranger.from, false, Held::ForGood},
          {"its uniqueid, a new certificate, its address", "S", false, stranger.from, false, Held::AWhile},
          {"its uniqueid, a new certificate, by the other road", "S", false, stranger.from, !road.confirmation_code,
           Held::AWhile},
          {"its uniqueid, a new certificate, its address's group", "S", false, stranger.same_group, false,
           Held::AWhile},
          {"its uniqueid from another address", "S", false, stranger.elsewhere, false, Held::No},
          {"a new client at its address, PIN typed", "N", false, stranger.from, false, Held::AWhile},
          {"a new client at its address, confirmation code", "N", false, stranger.from, true, Held::AWhile},
          {"a new client elsewhere", "N", false, stranger.elsewhere, false, Held::No},
      };
      for (const auto& row : rows) {
        SCOPED_TRACE(fmt::format("{}, {}: {}", road.what, stranger.from, row.what));
        host_->admission->ledger->refusals.set(PairingRefusals{});
        host_->admission->pairing_attempts.set(PairingAttempts{});
        options_.pin_wait = options_.admission_wait = 60s;
        refuse_one(road.confirmation_code, refused_cert, stranger.from, road.message);
        EXPECT_EQ(attempt_count(), 0u);
        EXPECT_TRUE(pending_admissions_snapshot(*host_->admission).empty());

        options_.pin_wait = 300ms;
        auto target = fmt::format("/pair?uniqueid={}&phrase=getservercert{}&{}", row.uniqueid,
                                  row.confirmation_code ? "&larkspool=1" : "",
                                  row.refused_certificate ? refused_cert : new_cert);
        auto asked = route_async(target, row.from);
        if (row.held != Held::No) {
          auto reply = asked.get();
          EXPECT_EQ(xml(reply).status, 403);
          EXPECT_EQ(xml(reply).message, "The person at the PC refused this pairing");
          EXPECT_FALSE(pins_->try_recv().has_value());
          EXPECT_TRUE(pending_admissions_snapshot(*host_->admission).empty());
          EXPECT_EQ(attempt_count(), 0u);
          if (row.held == Held::ForGood) continue;
          // The while passes: everything but the certificate is asked again.
          host_->admission->ledger->refusals.with([](PairingRefusals& refused) {
            for (auto& entry : refused.clients) entry.second -= refused_client_window;
            for (auto& entry : refused.addresses) entry.second -= home_address_hold;
          });
          asked = route_async(target, row.from);
        }
        if (row.confirmation_code) {
          // Its own request waits for the person, shown with its address.
          EXPECT_EQ(xml(asked.get()).status, 200);
          auto waiting = pending_admissions_snapshot(*host_->admission);
          ASSERT_EQ(waiting.size(), 1u);
          EXPECT_EQ(waiting.front().uniqueid, row.uniqueid);
          EXPECT_EQ(waiting.front().from, row.from);
          cancel_pending_admission(*host_->admission, row.uniqueid);
          continue;
        }
        auto request = received(pins_->recv());
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(request->uniqueid, row.uniqueid);
        EXPECT_EQ(request->from, row.from);
        request->reply.send(std::nullopt);
        EXPECT_EQ(xml(asked.get()).status, 408);
      }
    }
  }
}

// "Refuse all others": every attempt waiting for its PIN but the picked one is refused at once and
// held back as any refusal is; the picked one still waits and takes its PIN.
TEST_F(RouterTest, RefusingAllOthersKeepsThePickedAttemptAlone) {
  options_.pin_wait = 60s;
  std::vector<std::future<NvReply>> crowd;
  std::vector<PinRequest> crowd_pins;
  for (int i = 1; i <= 8; ++i) {
    crowd.push_back(route_async(fmt::format("/pair?uniqueid=S{}&phrase=getservercert&{}", i, good_salt_and_cert()),
                                fmt::format("10.0.0.{}", i)));
    auto pin = received(pins_->recv());
    ASSERT_TRUE(pin.has_value());
    crowd_pins.push_back(std::move(*pin));
  }
  auto user = testkit::GameStreamClient::create("U", "Salón");
  ASSERT_TRUE(user.has_value());
  auto asking = route_async("/pair?uniqueid=U&phrase=getservercert&" + cert_query(user->cert_pem()), "10.0.1.1");
  auto user_pin = received(pins_->recv());
  ASSERT_TRUE(user_pin.has_value());

  EXPECT_EQ(refuse_waiting_pairings_except(*host_->admission, user_pin->attempt), 8u);
  for (auto& reply : crowd) {
    auto refused = reply.get();
    EXPECT_EQ(xml(refused).status, 403);
    EXPECT_EQ(xml(refused).message, "The person at the PC refused this pairing");
  }
  EXPECT_EQ(attempt_count(), 1u);
  EXPECT_TRUE(waits_for_pin(*host_->admission, user_pin->attempt));
  EXPECT_EQ(refuse_waiting_pairings_except(*host_->admission, user_pin->attempt), 0u);
  // The crowd is back with new certificates and uniqueids: held back by its addresses.
  auto again = route("/pair?uniqueid=S99&phrase=getservercert&" + cert_query(user->cert_pem()), std::nullopt,
                     "10.0.0.3");
  EXPECT_EQ(xml(again).status, 403);
  user_pin->reply.send(std::string("4821"));
  EXPECT_EQ(xml(asking.get()).status, 200);
}

// A malformed getservercert is refused before anyone is asked for a PIN or a place is taken: a
// stranger cannot hold a place with it, nor the place another client holds.
TEST_F(RouterTest, GetservercertRejectsABadSaltOrCertificateBeforeThePinAndAPlace) {
  struct Case {
    std::string salt, cert, message;
  };
  const auto& pem = test_identity().cert_pem;
  std::string good_cert = core::hex_upper(std::vector<std::uint8_t>(pem.begin(), pem.end()));
  std::string not_pem_hex = core::hex_upper(std::vector<std::uint8_t>{'h', 'i'});
  const Case cases[] = {
      {std::string(30, 'A'), good_cert, "Invalid pairing request"},  // 15 bytes
      {std::string(34, 'A'), good_cert, "Invalid pairing request"},  // 17 bytes
      {std::string(32, 'G'), good_cert, "Invalid pairing request"},  // not hex
      {std::string(32, 'A'), "XYZ", "Invalid pairing request"},
      {std::string(32, 'A'), not_pem_hex, "Invalid client certificate"},
      {std::string(32, 'A'), "", "Invalid client certificate"},
  };
  for (const char* own : {"", "&larkspool=1"}) {
    for (bool held : {false, true}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", own, held ? "a place held by B" : "no attempt", c.message));
        host_->admission->pairing_attempts.set(PairingAttempts{});
        if (held) hold(waiting_attempt("B", std::chrono::steady_clock::now()));
        auto reply = route(
            fmt::format("/pair?uniqueid=A&phrase=getservercert&salt={}&clientcert={}{}", c.salt, c.cert, own));
        EXPECT_EQ(xml(reply).status, 400);
        EXPECT_EQ(xml(reply).message, c.message);
        EXPECT_EQ(xml(reply).inner, "<paired>0</paired>");
        EXPECT_FALSE(pins_->try_recv().has_value());  // nobody was asked for a PIN
        EXPECT_TRUE(pending_admissions_snapshot(*host_->admission).empty());
        EXPECT_EQ(attempt_count(), held ? 1u : 0u);
        if (held) {
          auto holder = host_->admission->pairing_attempts.with(
              [](PairingAttempts& attempts) { return attempts.attempts.front().uniqueid; });
          EXPECT_EQ(holder, std::optional<std::string>("B"));
        }
      }
    }
  }
}

TEST_F(RouterTest, StepRequestsNeedTheirReadySession) {
  hold(ready_attempt("A", 0, false, std::chrono::steady_clock::now()));
  auto other = route("/pair?uniqueid=B&clientchallenge=00");
  EXPECT_EQ(xml(other).status, 400);
  EXPECT_EQ(xml(other).message, "No pairing session for this uniqueid");
  EXPECT_EQ(attempt_count(), 1u);
  // Another machine that knows the uniqueid gets no step of the attempt (no answer to test PINs
  // against), and the attempt goes on; so does one that shows no address.
  for (std::optional<std::string> elsewhere :
       {std::optional<std::string>("192.168.1.66"), std::optional<std::string>()}) {
    auto stolen = route("/pair?uniqueid=A&clientchallenge=" + std::string(32, '0'), std::nullopt, elsewhere);
    EXPECT_EQ(xml(stolen).status, 400);
    EXPECT_EQ(xml(stolen).message, "No pairing session for this uniqueid");
    EXPECT_EQ(host_->admission->pairing_attempts.with([](PairingAttempts& attempts) {
      return std::get<PairingAttempt::Ready>(attempts.attempts.front().stage).session.phase == 0;
    }),
              std::optional<bool>(true));
  }

  auto early = route("/pair?uniqueid=A&serverchallengeresp=" + std::string(64, '0'));
  EXPECT_EQ(xml(early).message, "Unexpected pairing phase");
  EXPECT_EQ(attempt_count(), 0u);

  hold(ready_attempt("A", 0, false, std::chrono::steady_clock::now()));
  auto short_challenge = route("/pair?uniqueid=A&clientchallenge=" + std::string(30, '0'));
  EXPECT_EQ(xml(short_challenge).message, "Invalid pairing request");

  hold(ready_attempt("A", 0, false, std::chrono::steady_clock::now()));
  auto nothing = route("/pair?uniqueid=A");
  EXPECT_EQ(xml(nothing).message, "Invalid pairing request");
  EXPECT_EQ(attempt_count(), 0u);

  auto a_cert = pair("A");
  EXPECT_EQ(xml(route("/pair?uniqueid=A&phrase=pairchallenge", a_cert)).inner, "<paired>1</paired>");
  // A plain request shows no certificate: a uniqueid alone never says paired.
  EXPECT_EQ(xml(route("/pair?uniqueid=A&phrase=pairchallenge")).inner, "<paired>0</paired>");
  EXPECT_EQ(xml(route("/pair?uniqueid=Q&phrase=pairchallenge")).inner, "<paired>0</paired>");
}

TEST_F(RouterTest, AdmissionWaitAnswers) {
  struct Case {
    std::optional<std::uint8_t> answer;  // none: the request is withdrawn
    std::uint16_t status;
    std::string message;
  };
  const Case cases[] = {{1, 403, "The person said no"}, {std::nullopt, 408, "Nobody answered in time"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto decision = begin_pending_admission(*host_->admission, "A", "Tab", "123456", "192.168.1.30", 5, "", 7);
    hold(ready_attempt("A", 0, false, std::chrono::steady_clock::now(), std::move(*decision)));
    auto waiting = route_async("/pair?uniqueid=A&clientchallenge=" + std::string(32, '0'));
    if (c.answer) {
      // Answered once the route has taken the decision receiver.
      ASSERT_TRUE(testkit::eventually([&] { return answer_pending_admission(*host_->admission, "A", *c.answer); }));
    }
    auto reply = waiting.get();
    EXPECT_EQ(xml(reply).status, c.status);
    EXPECT_EQ(xml(reply).message, c.message);
    EXPECT_EQ(attempt_count(), 0u);
    EXPECT_TRUE(pending_admissions_snapshot(*host_->admission).empty());
  }
}

// The connection task drops a request whose client hung up; a wait of /pair then lets go.
TEST_F(RouterTest, AnAbandonedWaitFreesItsPlace) {
  struct Case {
    std::string name;
    bool admission;  // else the PIN wait of getservercert
  };
  const Case cases[] = {{"PIN wait", false}, {"admission wait", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = "/pair?uniqueid=A&phrase=getservercert&" + good_salt_and_cert();
    if (c.admission) {
      auto decision = begin_pending_admission(*host_->admission, "A", "Tab", "123456", "192.168.1.30", 5, "", 7);
      hold(ready_attempt("A", 0, false, std::chrono::steady_clock::now(), std::move(*decision)));
      target = "/pair?uniqueid=A&clientchallenge=" + std::string(32, '0');
    }
    options_.pin_wait = options_.admission_wait = std::chrono::seconds(60);
    asio::cancellation_signal hang_up;
    auto request = *parse_request_head("GET " + target + " HTTP/1.1");
    request.peer_ip = asio::ip::make_address(client_peer);
    auto routed = asio::co_spawn(io_, route_nvhttp_request(std::move(request), host_, std::nullopt, options_),
                                 asio::bind_cancellation_slot(hang_up.slot(), asio::use_future));
    std::optional<PinRequest> pin;
    if (!c.admission) {
      pin = asio::co_spawn(io_, pins_->recv(), asio::use_future).get();
      ASSERT_TRUE(pin.has_value());
    }
    // Posted after the request's start, so it finds the request inside its wait.
    asio::post(io_, [&] { hang_up.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(routed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(attempt_count(), 0u);
    EXPECT_TRUE(pending_admissions_snapshot(*host_->admission).empty());
    if (pin) {
      EXPECT_FALSE(pin->reply.send(std::string("1234")));
    }  // nobody waits for it any more
  }
}

// A trusted device reads the oldest waiting device as the reply's own elements and each other one
// in a <more> element, each with its attempt; it answers one by its uniqueid, or by its attempt
// when several wait under one uniqueid (never by guess).
TEST_F(RouterTest, PendingAndDecideFromTrustedDevicesOnly) {
  auto trusted = pair("T", true);
  auto untrusted = pair("U", false);
  EXPECT_EQ(xml(route("/pending", untrusted)).status, 403);
  EXPECT_EQ(xml(route("/pending", untrusted)).message, "This device is not allowed to let others in");
  EXPECT_EQ(xml(route("/pending", trusted)).inner, "<waiting>0</waiting>");

  auto first = begin_pending_admission(*host_->admission, "N", "Tab & <co>", "012345", "10.0.0.5", 1700000000, "", 41);
  auto second = begin_pending_admission(*host_->admission, "N", "Otra", "999999", "10.0.0.6", 1700000001, "Phone", 42);
  auto third = begin_pending_admission(*host_->admission, "M", "Tele", "111111", "10.0.0.7", 1700000002, "", 43);
  ASSERT_TRUE(first && second && third);
  auto pending = route("/pending", trusted);
  EXPECT_EQ(xml(pending).inner,
            "<waiting>1</waiting><uniqueid>N</uniqueid><devicename>Tab &amp; &lt;co&gt;</devicename><code>012345</code>"
            "<from>10.0.0.5</from><since>1700000000</since><attempt>41</attempt>"
            "<more><uniqueid>N</uniqueid><devicename>Otra</devicename><code>999999</code><from>10.0.0.6</from>"
            "<since>1700000001</since><claims>Phone</claims><attempt>42</attempt></more>"
            "<more><uniqueid>M</uniqueid><devicename>Tele</devicename><code>111111</code><from>10.0.0.7</from>"
            "<since>1700000002</since><attempt>43</attempt></more>");
  EXPECT_EQ(xml(route("/decide?uniqueid=N&accept=1", untrusted)).status, 403);
  EXPECT_EQ(xml(route("/decide?accept=1", trusted)).message, "Missing uniqueid");

  struct Decide {
    const char* query;
    bool decided;
    const char* message;
  };
  const Decide decides[] = {
      {"uniqueid=N&accept=1", false, "Several devices wait under that uniqueid; name the attempt"},
      {"uniqueid=M&attempt=42&accept=1", false, "That request is no longer waiting"},  // not M's attempt
      {"uniqueid=N&attempt=4x&accept=1", false, "That request is no longer waiting"},
      {"uniqueid=N&attempt=42&accept=yes", true, nullptr},  // "yes" is not "1": refused
      {"uniqueid=N&attempt=42&accept=1", false, "That request is no longer waiting"},
      {"uniqueid=N&accept=1", true, nullptr},  // one waits under N now
      {"uniqueid=M&accept=1", true, nullptr},
  };
  for (const auto& d : decides) {
    SCOPED_TRACE(d.query);
    auto decided = route(fmt::format("/decide?{}", d.query), trusted);
    EXPECT_EQ(xml(decided).inner, d.decided ? "<decided>1</decided>" : "<decided>0</decided>");
    EXPECT_EQ(xml(decided).status, d.decided ? 200 : 409);
    if (d.message) {
      EXPECT_EQ(xml(decided).message, std::optional<std::string>(d.message));
    }
  }
  EXPECT_EQ(received(second->recv()), std::optional<std::uint8_t>(1));
  EXPECT_EQ(received(first->recv()), std::optional<std::uint8_t>(0));
  EXPECT_EQ(received(third->recv()), std::optional<std::uint8_t>(0));
  EXPECT_EQ(xml(route("/pending", trusted)).inner, "<waiting>0</waiting>");
}

TEST_F(RouterTest, LaunchResumeAndCancel) {
  auto cert = pair("L");
  std::string key = std::string(32, 'a');
  auto launch = route("/launch?rikey=" + key + "&appid=1&rikeyid=-123456&localAudioPlayMode=true&surroundAudioInfo=x",
                      cert);
  EXPECT_EQ(xml(launch).inner, "<sessionUrl0>rtsp://192.168.1.20:7579</sessionUrl0><gamesession>1</gamesession>");
  auto sent = commands_->try_recv();
  ASSERT_TRUE(sent.has_value());
  auto& record = std::get<SessionCommand::Launch>(sent->value).record;
  EXPECT_EQ(std::tie(record.width, record.height, record.fps), std::make_tuple(1920u, 1080u, 60u));
  EXPECT_EQ(record.rikeyid, 0xFFFE1DC0u);  // the same 32 bits as -123456
  EXPECT_FALSE(record.local_audio_play_mode);
  EXPECT_EQ(record.surround_audio_info, 0x30002u);
  EXPECT_EQ(record.client_address, asio::ip::make_address("192.168.1.30"));
  EXPECT_EQ(record.rikey[0], 0xAA);

  auto busy = route("/launch?rikey=" + key + "&appid=1", cert);
  EXPECT_EQ(xml(busy).status, 400);
  EXPECT_EQ(xml(busy).inner, "<resume>0</resume>");
  auto resume = route("/resume?rikey=" + std::string(32, 'b') + "&appid=7&mode=3840x2160x30", cert);
  EXPECT_EQ(xml(resume).inner, "<sessionUrl0>rtsp://192.168.1.20:7579</sessionUrl0><resume>1</resume>");
  auto resumed = commands_->try_recv();
  auto& again = std::get<SessionCommand::Launch>(resumed->value).record;
  EXPECT_EQ(again.appid, 1u);
  EXPECT_EQ(std::tie(again.width, again.height, again.fps), std::make_tuple(3840u, 2160u, 30u));
  EXPECT_EQ(again.rikey[0], 0xBB);

  EXPECT_EQ(xml(route("/cancel", cert)).inner, "<cancel>1</cancel>");
  EXPECT_TRUE(std::holds_alternative<SessionCommand::Cancel>(commands_->try_recv()->value));
  EXPECT_EQ(xml(route("/cancel", cert)).inner, "<cancel>1</cancel>");
  EXPECT_EQ(xml(route("/resume?rikey=" + key, cert)).status, 503);
}

TEST_F(RouterTest, LaunchParameterFailures) {
  auto cert = pair("L");
  std::string key = std::string(32, 'a');
  for (std::string rikey : {std::string(), "&rikey=" + std::string(30, 'a')}) {
    auto reply = route("/launch?appid=1&mode=1280x720x60" + rikey, cert);
    EXPECT_EQ(xml(reply).status, 400);
    EXPECT_EQ(xml(reply).message, "Missing a required launch parameter");
    EXPECT_EQ(xml(reply).inner, "<gamesession>0</gamesession>");
  }
  for (std::string rikey :
       {std::string(30, 'a'), std::string(34, 'a'), std::string(31, 'a'), std::string(31, 'a') + "g"}) {
    SCOPED_TRACE(rikey);
    EXPECT_EQ(xml(route("/launch?appid=1&rikey=" + rikey, cert)).status, 400);
    EXPECT_EQ(xml(route("/resume?rikey=" + rikey, cert)).inner, "<resume>0</resume>");
  }
  // A key id that is no 32-bit number is refused, never read as 0: the sound would be noise.
  for (std::string key_id : {"-2147483649", "4294967296", "abc", "", "--1"}) {
    SCOPED_TRACE(key_id);
    auto launch = route("/launch?appid=1&rikey=" + key + "&rikeyid=" + key_id, cert);
    EXPECT_EQ(xml(launch).status, 400);
    EXPECT_EQ(xml(launch).message, "Invalid rikeyid: not a 32-bit decimal");
    EXPECT_EQ(xml(launch).inner, "<gamesession>0</gamesession>");
    EXPECT_EQ(xml(route("/resume?rikey=" + key + "&rikeyid=" + key_id, cert)).inner, "<resume>0</resume>");
    EXPECT_FALSE(commands_->try_recv().has_value());
    EXPECT_FALSE(host_->launch->running.get()->has_value());
  }
  auto unknown = route("/launch?appid=0&rikey=" + key, cert);
  EXPECT_EQ(xml(unknown).status, 404);
  EXPECT_EQ(xml(unknown).message, "Unknown app");
  auto wide = route("/launch?appid=1&rikey=" + key + "&mode=1280x720x60x5", cert);
  EXPECT_EQ(xml(wide).status, 200);
  EXPECT_FALSE(commands_->try_recv() == std::nullopt);
}

// A mode no display can show is refused by name, on /launch and /resume alike, before the session
// runtime hears of it; the log says why too. The bounds' own edges are taken.
TEST_F(RouterTest, AModeNoDisplayCanShowIsRefusedWithItsReason) {
  auto cert = pair("L");
  std::string key = std::string(32, 'a');
  struct ModeCase {
    const char* mode;
    const char* message;  // none: taken
  };
  const ModeCase cases[] = {
      {"0x0x0", "The mode 0x0x0 cannot be shown: each side must be at least 144 pixels"},
      {"1x1x60", "The mode 1x1x60 cannot be shown: each side must be at least 144 pixels"},
      {"7x3x60", "The mode 7x3x60 cannot be shown: each side must be at least 144 pixels"},
      {"1920x143x60", "The mode 1920x143x60 cannot be shown: each side must be at least 144 pixels"},
      {"8193x1080x60", "The mode 8193x1080x60 cannot be shown: each side must be at most 8192 pixels"},
      {"100000x100000x60", "The mode 100000x100000x60 cannot be shown: each side must be at most 8192 pixels"},
      {"8192x8192x60", "The mode 8192x8192x60 cannot be shown: a picture may hold at most 35651584 pixels (8192x4352)"},
      {"1920x1080x0", "The mode 1920x1080x0 cannot be shown: the frame rate must be 10 to 240"},
      {"1920x1080x9", "The mode 1920x1080x9 cannot be shown: the frame rate must be 10 to 240"},
      {"1920x1080x241", "The mode 1920x1080x241 cannot be shown: the frame rate must be 10 to 240"},
      {"1920x1080x100000", "The mode 1920x1080x100000 cannot be shown: the frame rate must be 10 to 240"},
      {"1280x720", "The mode \"1280x720\" is not width x height x frame rate"},
      {"1280xx60", "The mode \"1280xx60\" is not width x height x frame rate"},
      {"", "The mode \"\" is not width x height x frame rate"},
      {"-1x720x60", "The mode \"-1x720x60\" is not width x height x frame rate"},
      // What the client sent is named, but never more than a line of it, nor a byte that is no text.
      {"1280x720x%0A%1B[2J", "The mode \"1280x720x??[2J\" is not width x height x frame rate"},
      {"1111111111111111111111111111111111111111",
       "The mode \"11111111111111111111111111111111...\" is not width x height x frame rate"},
      {"144x144x10", nullptr},
      {"8192x4352x240", nullptr},
      {"360x640x30", nullptr},
      {"1280x720x60x5", nullptr},
  };
  // The mode of the record that runs, as the last launch or resume taken left it.
  auto running_mode = [&] {
    auto running = host_->launch->running.get();
    if (!running || !running->has_value()) return std::string("none");
    return fmt::format("{}x{}x{}", (*running)->width, (*running)->height, (*running)->fps);
  };
  for (bool resume : {false, true}) {
    // The resumes find a session running, which a refused mode leaves as it was.
    if (resume) {
      ASSERT_EQ(xml(route("/launch?appid=1&rikey=" + key + "&mode=1280x720x30", cert)).status, 200);
    }
    while (commands_->try_recv()) {
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", resume ? "/resume" : "/launch", c.mode));
      auto before = running_mode();
      auto reply = route(fmt::format("{}?appid=1&rikey={}&mode={}", resume ? "/resume" : "/launch", key, c.mode), cert);
      std::vector<std::string> notes;
      while (auto event = events_->try_recv())
        if (auto* note = std::get_if<ServerEvent::Note>(&event->value)) notes.push_back(note->text);
      if (c.message == nullptr) {
        EXPECT_TRUE(notes.empty()) << ::testing::PrintToString(notes);
        EXPECT_EQ(xml(reply).status, 200);
        EXPECT_TRUE(commands_->try_recv().has_value());
        EXPECT_TRUE(std::string_view(c.mode).starts_with(running_mode()));
        if (!resume) {
          EXPECT_EQ(xml(route("/cancel", cert)).status, 200);
        }
        while (commands_->try_recv()) {
        }
        continue;
      }
      EXPECT_EQ(xml(reply).status, 400);
      EXPECT_EQ(xml(reply).message, std::optional<std::string>(c.message));
      EXPECT_EQ(xml(reply).inner, resume ? "<resume>0</resume>" : "<gamesession>0</gamesession>");
      EXPECT_FALSE(commands_->try_recv().has_value());
      EXPECT_EQ(running_mode(), before);
      EXPECT_EQ(notes.size(), 1u) << ::testing::PrintToString(notes);
    }
  }
}

// A program that cannot start is told to the client in the launch's answer, and to the window
// through the server's events; no session is started for it.
TEST_F(RouterTest, ALaunchWhoseProgramCannotStartIsRefusedWithTheReason) {
  auto cert = pair("L");
  std::string key = std::string(32, 'a');
  host_->apps->store.with([](AppStore& store) {
    store.list.push_back(AppEntry{.id = 2, .title = "Navegador", .target = "firefox-not-installed-here"});
    store.list.push_back(AppEntry{.id = 3, .title = "Roto", .target = "/nonexistent/juego"});
  });
  const std::pair<std::string, std::string> cases[] = {
      {"2", "The application cannot start: its program is not on this PC's PATH"},
      {"3", "The application cannot start: its program does not exist"},
  };
  for (const auto& [id, message] : cases) {
    SCOPED_TRACE(id);
    auto launch = route("/launch?appid=" + id + "&rikey=" + key, cert);
    EXPECT_EQ(xml(launch).status, 500);
    EXPECT_EQ(xml(launch).message, message);
    EXPECT_EQ(xml(launch).inner, "<gamesession>0</gamesession>");
    EXPECT_FALSE(commands_->try_recv().has_value());
    EXPECT_FALSE(host_->launch->running.get()->has_value());
    std::optional<ServerEvent::LaunchRefused> refused;
    while (auto event = events_->try_recv())
      if (auto* r = std::get_if<ServerEvent::LaunchRefused>(&event->value)) refused = *r;
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->title, id == "2" ? "Navegador" : "Roto");
  }
}

// The PC's home address as it is now, not as it was at the host's start: what a client is told to
// reach, and where a launch sends it, follow the network's watch.
TEST_F(RouterTest, ServerInfoAndALaunchNameTheHomeAddressOfNow) {
  auto cert = pair("N");
  EXPECT_TRUE(set_local_addresses(
      *host_->local_addresses,
      LocalAddressFacts{asio::ip::make_address("10.0.0.7"), "02:00:5e:10:00:01", "10.0.0.7:7577", {"10.0.0.7:7577"}}));
  auto has = [](const NvReply& reply, const std::string& line) {
    auto lines = document(reply);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  auto plain = route("/serverinfo");
  EXPECT_TRUE(has(plain, "<LocalIP>10.0.0.7"));
  EXPECT_TRUE(has(plain, "<mac>00:00:00:00:00:00"));
  EXPECT_TRUE(has(route("/serverinfo", cert), "<mac>02:00:5e:10:00:01"));
  auto launch = route("/launch?rikey=" + std::string(32, 'a') + "&appid=1", cert);
  EXPECT_EQ(xml(launch).inner, "<sessionUrl0>rtsp://10.0.0.7:7579</sessionUrl0><gamesession>1</gamesession>");
  // The change was told to the host task once.
  std::vector<std::vector<std::string>> told;
  while (auto event = events_->try_recv())
    if (auto* changed = std::get_if<ServerEvent::AddressesChanged>(&event->value))
      told.push_back(changed->client_addresses);
  EXPECT_EQ(told, (std::vector<std::vector<std::string>>{{"10.0.0.7:7577"}}));
}

TEST_F(RouterTest, ServerInfoForPlainAndPairedRequests) {
  auto cert = pair("P", false, "stable-device-key");
  set_public_address(*host_->public_address, "203.0.113.9");
  EXPECT_EQ(document(route("/serverinfo")),
            serverinfo_lines(*host_->config, *host_->identity, {"<LocalIP>192.168.1.20"}));

  // Paired by its certificate: the MAC and the public address are shown. A plain request with a
  // paired uniqueid is not told it is paired: another device may send the same uniqueid.
  const std::vector<std::string> paired{"<PairStatus>1", "<mac>a4:bb:6d:00:12:3f", "<LsPublicIp>203.0.113.9"};
  EXPECT_EQ(document(route("/serverinfo?uniqueid=P", cert)),
            serverinfo_lines(*host_->config, *host_->identity, paired));
  EXPECT_EQ(document(route("/serverinfo", cert)), serverinfo_lines(*host_->config, *host_->identity, paired));
  EXPECT_EQ(document(route("/serverinfo?uniqueid=P")),
            serverinfo_lines(*host_->config, *host_->identity, {"<LocalIP>192.168.1.20"}));

  // A device key is known only from the home network.
  EXPECT_EQ(document(route("/serverinfo?larkid=stable-device-key")),
            serverinfo_lines(*host_->config, *host_->identity, {"<LsKnownDevice>1"}));
  EXPECT_EQ(document(route("/serverinfo?larkid=stable-device-key", std::nullopt, "8.8.8.8")),
            serverinfo_lines(*host_->config, *host_->identity));
}

TEST_F(RouterTest, ServerInfoSessionFigures) {
  host_->figures->record.with([](SessionRecord& record) {
    record.active = true;
    record.since = 1700000000;
    record.peer = "10.0.0.5:5000 & co";
    record.bitrate_kbps = 20000;
    record.host_audio = "muted";
    record.last_input = std::chrono::steady_clock::now() + std::chrono::hours(1);  // in the future: 0 elapsed
  });
  EXPECT_EQ(document(route("/serverinfo")),
            serverinfo_lines(*host_->config, *host_->identity,
                             {"<LsSession active=\"1\" since=\"1700000000\" peer=\"10.0.0.5:5000 & co\">",
                              "<LsBitrateKbps>20000", "<LsHostAudio>muted"}));
  // Silent for more than a second: no longer active, the figures stay.
  host_->figures->record.with(
      [](SessionRecord& record) { record.last_input = std::chrono::steady_clock::now() - std::chrono::seconds(3); });
  EXPECT_EQ(document(route("/serverinfo")),
            serverinfo_lines(*host_->config, *host_->identity, {"<LsBitrateKbps>20000", "<LsHostAudio>muted"}));
}

TEST_F(RouterTest, ServerInfoDisplays) {
  displays_ = {{"\\\\.\\DISPLAY1", "DELL", 2560, 1440, 60, false, true},
               {"\\\\.\\DISPLAY2", "LG", 1920, 1080, 60, true, true},
               {"\\\\.\\DISPLAY3", "Virtual Display", 1280, 720, 60, false, true}};
  std::vector<platform::DisplayMode> many;
  for (std::uint32_t w = 640; w <= 640 + 13 * 100; w += 100) {
    many.push_back({w, 480, 60, 32});
    many.push_back({w, 480, 144, 32});
  }
  modes_["\\\\.\\DISPLAY2"] = many;
  modes_["\\\\.\\DISPLAY3"] = {{1280, 720, 60, 32}, {3840, 2160, 60, 32}};
  const std::vector<std::string> primary{
      "<LsDisplayWidth>1920", "<LsDisplayHeight>1080",
      "<LsDisplayModes>1940x480,1840x480,1740x480,1640x480,1540x480,1440x480,1340x480,1240x480,1140x480,1040x480,"
      "940x480,840x480"};
  auto with_virtual = primary;
  with_virtual.push_back("<LsVirtualModes>3840x2160,1280x720");
  // The standard list holds every mode a client may ask for: each active display's own (every
  // refresh rate), the virtual display's included, largest first.
  std::vector<std::array<std::uint32_t, 3>> every{{3840, 2160, 60}};
  for (std::uint32_t w = 640 + 13 * 100; w >= 640; w -= 100) {
    every.push_back({w, 480, 144});
    every.push_back({w, 480, 60});
    if (w == 1340) every.push_back({1280, 720, 60});  // 921600 px: between 1940x480 and 1840x480
  }
  std::sort(every.begin(), every.end(), [](const auto& a, const auto& b) {
    return std::tuple(std::uint64_t(a[0]) * a[1], a[0], a[2]) > std::tuple(std::uint64_t(b[0]) * b[1], b[0], b[2]);
  });
  EXPECT_EQ(document(route("/serverinfo")),
            with_supported_modes(serverinfo_lines(*host_->config, *host_->identity, with_virtual), every));

  // Without a virtual display the driver's file speaks: pairs index by index, at 60 Hz, and the
  // standard list offers them too, unless the virtual display is switched off.
  displays_.pop_back();
  modes_["\\\\.\\DISPLAY2"] = {{1920, 1080, 60, 32}, {1920, 1080, 60, 24}, {1280, 720, 0, 32}};
  vdd_text_ = "<width>1920</width><width>2560</width><width>800</width><height>1080</height><height>1440</height>";
  auto from_driver = primary;
  from_driver[2] = "<LsDisplayModes>1920x1080,1280x720";
  from_driver.push_back("<LsVirtualModes>2560x1440,1920x1080");
  EXPECT_EQ(document(route("/serverinfo")),
            with_supported_modes(serverinfo_lines(*host_->config, *host_->identity, from_driver),
                                 {{2560, 1440, 60}, {1920, 1080, 60}}));
  auto config = *host_->config;
  config.virtual_display = false;
  auto without = std::make_shared<ServiceHost>(*host_);
  without->config = std::make_shared<const HostConfig>(config);
  auto request = *parse_request_head("GET /serverinfo");
  EXPECT_EQ(
      document(build_serverinfo_reply(*without, request, std::nullopt, options_.displays)),
      with_supported_modes(serverinfo_lines(*without->config, *without->identity, from_driver), {{1920, 1080, 60}}));
}

TEST_F(RouterTest, ConfiguredCaptureDisplayHasNoFallback) {
  displays_ = {{"\\\\.\\DISPLAY2", "LG", 1920, 1080, true, true}, {"\\\\.\\DISPLAY5", "TV", 3840, 2160, false, false}};
  auto config = *host_->config;
  config.capture_display = " \\\\.\\DISPLAY5 ";
  auto other = std::make_shared<ServiceHost>(*host_);
  other->config = std::make_shared<const HostConfig>(config);
  auto request = *parse_request_head("GET /serverinfo");
  EXPECT_EQ(document(build_serverinfo_reply(*other, request, std::nullopt, options_.displays)),
            serverinfo_lines(*other->config, *other->identity));  // no size and no modes
}

// The pairing is stored under its uniqueid: one past 64 bytes is refused at every step, before
// anything else is looked at; one of 64 goes on (here to find no one who could type its PIN).
TEST_F(RouterTest, AUniqueidPastSixtyFourBytesIsRefused) {
  pins_.reset();
  for (std::size_t length : {65u, 5000u}) {
    SCOPED_TRACE(length);
    const std::string id(length, 'A');
    for (std::string step : {"phrase=getservercert&" + good_salt_and_cert(), std::string("clientchallenge=00"),
                             std::string("phrase=pairchallenge")}) {
      auto refused = route("/pair?uniqueid=" + id + "&" + step);
      EXPECT_EQ(xml(refused).status, 400);
      EXPECT_EQ(xml(refused).message, "uniqueid longer than 64 bytes");
    }
  }
  auto longest = route("/pair?uniqueid=" + std::string(64, 'A') + "&phrase=getservercert&" + good_salt_and_cert());
  EXPECT_EQ(xml(longest).message, "No one can enter the PIN on this host");
  EXPECT_EQ(attempt_count(), 0u);
}

TEST(PairingSteps, AesZeroPaddingLengths) {
  std::array<std::uint8_t, 16> key{};
  for (std::size_t n : {0u, 16u, 20u, 48u}) {
    std::vector<std::uint8_t> data(n, 7);
    auto out = aes128_ecb_zero_padded(key, data, true);
    EXPECT_EQ(out.size(), (n + 15) / 16 * 16);
    auto back = aes128_ecb_zero_padded(key, out, false);
    data.resize(out.size(), 0);
    EXPECT_EQ(back, data);
  }
}

TEST(PairingSteps, DeviceNameCleaning) {
  using Query = std::map<std::string, std::string>;
  const std::pair<Query, std::string> cases[] = {
      {{{"larkname", "   "}, {"devicename", "TV"}}, "TV"},
      {{{"larkname", " Sala\t\x01 de   estar "}}, "Sala de estar"},
      {{{"larkname", std::string(60, 'n')}}, std::string(48, 'n')},
      {{{"devicename", "\xC2\x85"}}, "client"},
      // No override, isolate or zero-width character passes: each would let a name read as another.
      {{{"devicename",
         "\u202e"
         "enohp kroW"
         "\u202c"}},
       "enohp kroW"},
      {{{"larkname", "ro\u200bth\u2066 (127.0.0.1)\u2069"}}, "roth (127.0.0.1)"},
      {{{"larkname", "\u200b\u2066\ufeff"}}, "client"},
      {{{"devicename", ""}}, "client"},
      {{}, "client"},
  };
  for (const auto& [query, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(pairing_device_name(query), want);
  }
}

TEST(PairingSteps, ConfirmationCodeIsSixDigits) {
  // With all three fields empty the digest covers the label and twelve zero bytes.
  std::string label = "Larkspool pairing v1";
  std::vector<std::uint8_t> bytes(label.begin(), label.end());
  bytes.resize(bytes.size() + 12, 0);
  std::array<std::uint8_t, 32> digest{};
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::uint32_t n = core::get_be32(digest.data());
  EXPECT_EQ(pairing_confirmation_code({}, {}, ""), fmt::format("{:06}", n % 1000000));
  EXPECT_EQ(pairing_confirmation_code({}, {}, "").size(), 6u);
  std::vector<std::uint8_t> host{1}, client{2};
  EXPECT_NE(pairing_confirmation_code(host, client, "abcdef"), pairing_confirmation_code(host, client, "ABCDEF"));
}

}  // namespace
}  // namespace larkspool::stream_host
