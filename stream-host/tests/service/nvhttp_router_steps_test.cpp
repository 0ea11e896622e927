// The router's pairing steps: malformed getservercert requests, steps without their ready session,
// admission waits, decisions from trusted devices, uniqueids past their bound; the steps' own pieces.
#include "stream-host/tests/service/router_rig.h"

namespace larkspool::stream_host {
namespace {

using namespace router_rig;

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
      // Answered, as the page answers its attempt, once the route has taken the decision receiver.
      ASSERT_TRUE(testkit::eventually([&] { return answer_admission_attempt(*host_->admission, 7, *c.answer); }));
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
