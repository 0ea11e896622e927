// The router's pairing places: one per address and no count in all, an attempt waiting for its PIN
// keeping its place, refusals holding the certificate and the address.
#include "stream-host/tests/service/router_rig.h"

namespace larkspool::stream_host {
namespace {

using namespace router_rig;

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
          cancel_pending_admission_of(*host_->admission, waiting.front().attempt);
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

}  // namespace
}  // namespace larkspool::stream_host
