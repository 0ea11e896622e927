// Admissions over the real listeners: confirmation codes decided on the page or by trusted devices,
// refused newcomers held back, device keys that let nobody in.
#include "stream-host/tests/service/live_host.h"

namespace larkspool::stream_host {
namespace {

using namespace live_host;

TEST_F(LiveHost, ConfirmationCodeAdmittedByATrustedDevice) {
  auto trusted = paired_client("TRUSTED");
  set_trusted("TRUSTED");
  auto newcomer = GameStreamClient::create("NEWCOMER", "Tablet & co");
  ASSERT_TRUE(newcomer.has_value());
  newcomer->set_pair_parameters({{"larkid", "device-key-newcomer"}});
  auto attempt = newcomer->start_pairing(http(), PairMode::ConfirmationCode);
  ASSERT_TRUE(attempt.has_value()) << attempt.error().detail;
  EXPECT_FALSE(attempt->rebound);
  auto finishing = std::async(std::launch::async, [&] { return newcomer->finish_pairing(http(), *attempt); });

  auto pending = trusted.https_get(https(), "/pending");
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(testkit::xml_element(pending->body, "waiting"), "1") << pending->body;
  EXPECT_EQ(testkit::xml_element(pending->body, "code"), attempt->pin);
  EXPECT_EQ(testkit::xml_element(pending->body, "devicename"), "Tablet &amp; co");
  EXPECT_EQ(testkit::xml_element(pending->body, "from"), "127.0.0.1");

  auto decided = trusted.https_get(https(), "/decide?uniqueid=NEWCOMER&accept=1");
  ASSERT_TRUE(decided.has_value());
  EXPECT_EQ(testkit::xml_element(decided->body, "decided"), "1");
  auto outcome = finishing.get();
  EXPECT_TRUE(outcome.paired) << outcome.stage << " " << outcome.status.code;
  EXPECT_TRUE(outcome.host_verified);
  EXPECT_TRUE(newcomer->https_get(https(), "/applist").has_value());

  auto again = trusted.https_get(https(), "/decide?uniqueid=NEWCOMER&accept=1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(testkit::xml_root_status(again->body)->code, 409);
}

TEST_F(LiveHost, AnUntrustedDeviceMayNotLetOthersIn) {
  auto paired = paired_client("PLAIN");
  auto pending = paired.https_get(https(), "/pending");
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(testkit::xml_root_status(pending->body)->code, 403);
  auto plain = paired.http_get(http(), "/pending");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(testkit::xml_root_status(plain->body)->code, 401);
}

TEST_F(LiveHost, ARefusedNewcomerHearsThePersonSaidNo) {
  auto trusted = paired_client("TRUSTED");
  set_trusted("TRUSTED");
  auto newcomer = GameStreamClient::create("NOPE", "Nope");
  ASSERT_TRUE(newcomer.has_value());
  auto attempt = newcomer->start_pairing(http(), PairMode::ConfirmationCode);
  ASSERT_TRUE(attempt.has_value());
  auto finishing = std::async(std::launch::async, [&] { return newcomer->finish_pairing(http(), *attempt); });
  // The newcomer is listed for the person: now refuse (its waiting step hears it, or takes it when it comes).
  ASSERT_NE(listed_attempt("NOPE"), 0u);
  auto decided = trusted.https_get(https(), "/decide?uniqueid=NOPE&accept=yes");
  ASSERT_TRUE(decided.has_value());
  auto outcome = finishing.get();
  EXPECT_FALSE(outcome.paired);
  EXPECT_EQ(outcome.status.code, 403);
  EXPECT_EQ(outcome.status.message, "The person said no");
}

// Confirmation-code admissions wait together, one per address: each is listed (name, address,
// time, code) for the page and trusted devices, and decided alone by its attempt. A refused
// stranger coming back from its home address with a new certificate and uniqueid is held back
// there, and so is anyone else asking from that address for a while; the user's client is never
// answered busy while its attempt is shown; a stranger sending the user's uniqueid from elsewhere
// is told apart by the attempt.
enum class By { Page, Trusted, TrustedNamingTheAttempt };
struct Knock {
  const char* who;       // the test's name for the client (a new certificate for each knock)
  const char* uniqueid;  // what it sends
  const char* from;
  bool held = false;  // refused at its first request: its address is held back after a refusal
};
struct Say {
  const char* who;
  By by;
  bool yes;
};
struct AdmissionRow {
  const char* what;
  std::vector<Knock> knocks;
  std::vector<Say> says;
  std::vector<Knock> then_knocks;  // after those answers
  std::vector<Say> then_says;
  std::vector<const char*> admitted;  // who pairs; the entries after are theirs (and the sofa's) alone
};

class AdmittingHost : public LiveHost {
 protected:
  struct Waiting {
    GameStreamClient client;
    std::string uniqueid;
    std::string from;
    std::uint64_t attempt = 0;
    std::future<testkit::PairOutcome> finishing;
    bool answered = false;
  };

  void customize(StartOptions& options) override { options.nvhttp.routes.admission_wait = std::chrono::seconds(90); }

  // The number of the attempt of that client once its first step waits for the person.
  std::uint64_t awaiting_attempt(const std::string& uniqueid, const std::string& from) {
    std::uint64_t number = 0;
    EXPECT_TRUE(testkit::eventually([&] {
      number = listed_attempt(uniqueid, from);
      return number != 0;
    }));
    return number;
  }

  void knock(const Knock& k, int n, std::map<std::string, Waiting>& waiting) {
    SCOPED_TRACE(k.who);
    auto uniqueid = fmt::format("{}{}", k.uniqueid, n);
    auto client = GameStreamClient::create(uniqueid, k.who);
    ASSERT_TRUE(client.has_value());
    client->set_source_address(asio::ip::make_address(k.from));
    auto attempt = client->start_pairing(http(), PairMode::ConfirmationCode);
    if (k.held) {
      ASSERT_FALSE(attempt.has_value());
      EXPECT_NE(attempt.error().detail.find("403"), std::string::npos) << attempt.error().detail;
      EXPECT_FALSE(std::ranges::any_of(host_->handle->waiting_admissions(),
                                       [&](const PendingAdmissionView& v) { return v.from == k.from; }));
      return;
    }
    // Never answered busy: every attempt here comes from an address that holds no place.
    ASSERT_TRUE(attempt.has_value()) << attempt.error().detail;
    auto& entry = waiting.emplace(k.who, Waiting{std::move(*client), uniqueid, k.from, 0, {}}).first->second;
    entry.finishing = std::async(std::launch::async, [&entry, attempt = *attempt, this] {
      return entry.client.finish_pairing(http(), attempt);
    });
    entry.attempt = awaiting_attempt(uniqueid, k.from);
    // Listed for the person with its address, time and code, in the order they came.
    auto listed = host_->handle->waiting_admissions();
    auto found = std::ranges::find_if(listed,
                                      [&](const PendingAdmissionView& v) { return v.attempt == entry.attempt; });
    ASSERT_NE(found, listed.end());
    EXPECT_EQ(found->from, k.from);
    EXPECT_EQ(found->code, attempt->pin);
    EXPECT_EQ(found->device_name, k.who);
    EXPECT_NEAR(static_cast<double>(found->since), static_cast<double>(core::unix_now()), 60.0);
    EXPECT_EQ(found, listed.end() - 1);
  }

  void say(const Say& s, GameStreamClient& sofa, std::map<std::string, Waiting>& waiting) {
    SCOPED_TRACE(s.who);
    auto& entry = waiting.at(s.who);
    entry.answered = true;
    switch (s.by) {
      case By::Page: EXPECT_TRUE(host_->handle->decide_admission(entry.attempt, s.yes)); break;
      case By::Trusted:
      case By::TrustedNamingTheAttempt: {
        auto attempt = s.by == By::Trusted ? std::string() : fmt::format("&attempt={}", entry.attempt);
        auto decided = sofa.https_get(
            https(), fmt::format("/decide?uniqueid={}{}&accept={}", entry.uniqueid, attempt, s.yes ? "1" : "0"));
        ASSERT_TRUE(decided.has_value());
        EXPECT_EQ(testkit::xml_element(decided->body, "decided"), "1") << decided->body;
        break;
      }
    }
    // The others still wait, listed.
    for (const auto& [who, other] : waiting) {
      if (!other.answered) {
        auto listed = host_->handle->waiting_admissions();
        EXPECT_TRUE(std::ranges::any_of(listed, [&](const auto& v) { return v.attempt == other.attempt; })) << who;
      }
    }
  }

  void run_row(const AdmissionRow& row, int n) {
    SCOPED_TRACE(row.what);
    auto sofa_id = fmt::format("SOFA{}", n);
    auto sofa = paired_client(sofa_id);
    set_trusted(sofa_id);
    std::map<std::string, Waiting> waiting;
    for (const auto& k : row.knocks) knock(k, n, waiting);
    // Several under one uniqueid: a trusted device that names no attempt decides none of them.
    for (const auto& [who, entry] : waiting) {
      auto same = std::ranges::count_if(waiting, [&](const auto& w) { return w.second.uniqueid == entry.uniqueid; });
      if (same < 2) continue;
      auto decided = sofa.https_get(https(), fmt::format("/decide?uniqueid={}&accept=1", entry.uniqueid));
      ASSERT_TRUE(decided.has_value());
      EXPECT_EQ(testkit::xml_element(decided->body, "decided"), "0");
    }
    for (const auto& s : row.says) say(s, sofa, waiting);
    for (const auto& k : row.then_knocks) knock(k, n, waiting);
    for (const auto& s : row.then_says) say(s, sofa, waiting);

    std::map<std::string, testkit::PairOutcome> outcomes;
    for (auto& [who, entry] : waiting) outcomes.emplace(who, entry.finishing.get());
    auto file = testing::read_all(config().paired_path);
    for (auto& [who, entry] : waiting) {
      SCOPED_TRACE(who);
      bool admitted = std::ranges::any_of(row.admitted, [&](const char* a) { return who == a; });
      const auto& outcome = outcomes.at(who);
      EXPECT_EQ(outcome.paired, admitted) << outcome.stage << " " << outcome.status.code;
      if (!admitted) {
        EXPECT_EQ(outcome.status.message, std::optional<std::string>("The person said no"));
      }
      // Its certificate passes the handshake only when it was let in.
      EXPECT_EQ(entry.client.https_get(https(), "/applist").has_value(), admitted);
      bool some_admitted_shares_it = std::ranges::any_of(
          row.admitted, [&](const char* a) { return waiting.at(a).uniqueid == entry.uniqueid; });
      EXPECT_EQ(file.find("\"" + entry.uniqueid + "\"") != std::string::npos, some_admitted_shares_it) << file;
    }
    EXPECT_TRUE(host_->handle->waiting_admissions().empty());
    EXPECT_TRUE(sofa.https_get(https(), "/applist").has_value());
  }
};

TEST_F(AdmittingHost, AdmissionsWaitTogetherAndEachIsDecidedAlone) {
  const AdmissionRow rows[] = {
      {"a stranger and the user's client wait together; the page refuses one, a trusted device admits the other",
       {{"stranger", "STRANGER", "127.0.0.66"}, {"user", "USER", "127.0.0.50"}},
       {{"stranger", By::Page, false}, {"user", By::Trusted, true}},
       {},
       {},
       {"user"}},
      {"a refused stranger comes back from its address with a new certificate and uniqueid",
       {{"user", "USER", "127.0.0.50"}, {"stranger", "STRANGER", "127.0.0.67"}},
       {{"stranger", By::Trusted, false}},
       {{"stranger again", "OTHER", "127.0.0.67", true}},
       {{"user", By::Page, true}},
       {"user"}},
      {"a stranger sends the user's uniqueid from another address: decided by the attempt",
       {{"user", "USER", "127.0.0.50"}, {"stranger", "USER", "127.0.0.68"}},
       {{"stranger", By::TrustedNamingTheAttempt, false}, {"user", By::TrustedNamingTheAttempt, true}},
       {},
       {},
       {"user"}},
      {"a client asking from a refused stranger's home address is held back too",
       {{"stranger", "STRANGER", "127.0.0.69"}},
       {{"stranger", By::Page, false}},
       {{"user", "USER", "127.0.0.69", true}},
       {},
       {}},
      {"two clients admitted, one by each",
       {{"tablet", "TABLET", "127.0.0.51"}, {"tv", "TV", "127.0.0.52"}},
       {{"tv", By::Page, true}, {"tablet", By::Trusted, true}},
       {},
       {},
       {"tablet", "tv"}},
  };
  int n = 0;
  for (const auto& row : rows) run_row(row, n++);
}

// A device key is sent in the clear with every request of the phone: it proves nothing. A client
// that sends a paired device's key, from a home address or not, waits for a person like any
// newcomer (on the page or a trusted device), shown as what it claims. Let in, it starts
// untrusted, and the paired device stays until the person says on the page which goes.
enum class Answer { Nobody, PageNo, PageYes, TrustedNo, TrustedYes };
struct ClaimRow {
  const char* what;
  bool phone_key;  // the newcomer sends the paired phone's device key (else one of its own)
  const char* from;
  Answer answer;
  bool admitted;
};

class ClaimingHost : public LiveHost {
 protected:
  // Pairs a phone (trusted, with its device key), then runs the newcomer of the row against it and
  // checks who is paired afterwards.
  void run_row(const ClaimRow& row, int n) {
    SCOPED_TRACE(row.what);
    auto phone_id = fmt::format("PHONE000{}", n);
    auto key = fmt::format("PHONEDEVICEKEY0{}", n);
    auto phone = paired_client(phone_id, {{"larkid", key}, {"larkname", "Phone"}});
    set_trusted(phone_id);
    auto sofa = paired_client(fmt::format("SOFA{}", n));
    set_trusted(fmt::format("SOFA{}", n));

    auto stranger = GameStreamClient::create(fmt::format("STRANGER{}", n), "Salón");
    ASSERT_TRUE(stranger.has_value());
    stranger->set_source_address(asio::ip::make_address(row.from));
    stranger->set_pair_parameters({{"larkid", row.phone_key ? key : fmt::format("OWNDEVICEKEY0{}", n)}});
    auto attempt = stranger->start_pairing(http(), PairMode::ConfirmationCode);
    ASSERT_TRUE(attempt.has_value()) << attempt.error().detail;
    EXPECT_FALSE(attempt->rebound);  // LsRebound 0: an ordinary wait
    auto snapshot = host_->handle->waiting_admissions();
    ASSERT_EQ(snapshot.size(), 1u);
    auto waiting = &snapshot.front();
    EXPECT_EQ(waiting->device_name, "Salón");
    EXPECT_EQ(waiting->from, row.from);
    EXPECT_EQ(waiting->code, attempt->pin);
    EXPECT_EQ(waiting->claims, row.phone_key ? "Phone" : "");
    auto pending = sofa.https_get(https(), "/pending");
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(testkit::xml_element(pending->body, "claims"),
              row.phone_key ? std::optional<std::string>("Phone") : std::nullopt);

    auto finishing = std::async(std::launch::async, [&] { return stranger->finish_pairing(http(), *attempt); });
    if (row.answer != Answer::Nobody) {
      // Answered while its first step is on its way or waits: the step takes the answer either way.
      bool yes = row.answer == Answer::PageYes || row.answer == Answer::TrustedYes;
      if (row.answer == Answer::PageNo || row.answer == Answer::PageYes) {
        EXPECT_TRUE(host_->handle->decide_admission(listed_attempt(stranger->uniqueid()), yes));
      } else {
        auto decided = sofa.https_get(
            https(), fmt::format("/decide?uniqueid={}&accept={}", stranger->uniqueid(), yes ? "1" : "0"));
        ASSERT_TRUE(decided.has_value());
        EXPECT_EQ(testkit::xml_element(decided->body, "decided"), "1");
      }
    }
    auto outcome = finishing.get();
    EXPECT_EQ(outcome.paired, row.admitted) << outcome.stage << " " << outcome.status.code;

    auto file = testing::read_all(config().paired_path);
    EXPECT_NE(file.find("\"" + phone_id + "\""), std::string::npos) << file;
    EXPECT_EQ(file.find("\"" + stranger->uniqueid() + "\"") != std::string::npos, row.admitted) << file;
    EXPECT_TRUE(phone.https_get(https(), "/applist").has_value());
    EXPECT_TRUE(session_host().paired->is_certificate_trusted(phone.cert_der()));
    EXPECT_EQ(stranger->https_get(https(), "/applist").has_value(), row.admitted);
    EXPECT_FALSE(session_host().paired->is_certificate_trusted(stranger->cert_der()));
    if (row.admitted) {
      // The page names the phone on the newcomer's row, and asks before the phone goes.
      auto rows = session_host().paired->rows();
      auto newcomer = std::ranges::find_if(rows,
                                           [&](const PairedClientRow& r) { return r.id == stranger->uniqueid(); });
      ASSERT_NE(newcomer, rows.end());
      EXPECT_EQ(newcomer->replaces_id, row.phone_key ? phone_id : "");
      EXPECT_EQ(newcomer->replaces_name, row.phone_key ? "Phone" : "");
    }
    if (row.admitted && row.phone_key) {
      // The log says whose key it sent.
      ASSERT_TRUE(collected<ServerEvent::DeviceRepaired>(1));
      std::lock_guard lock(mutex_);
      auto repaired = std::find_if(events_.begin(), events_.end(), [](const ServerEvent& e) {
        return std::holds_alternative<ServerEvent::DeviceRepaired>(e.value);
      });
      auto& event = std::get<ServerEvent::DeviceRepaired>(repaired->value);
      EXPECT_EQ(event.replaced, phone_id);
      EXPECT_EQ(event.claimed, "Phone");
      EXPECT_EQ(event.peer_ip, row.from);
    }
  }
};

TEST_F(ClaimingHost, ADeviceKeyAloneLetsNobodyIn) {
  const ClaimRow rows[] = {
      {"the phone's key from 127.0.0.77, the page says no", true, "127.0.0.77", Answer::PageNo, false},
      {"the phone's key from 127.0.0.76, a trusted device says no", true, "127.0.0.76", Answer::TrustedNo, false},
      {"its own key from 127.0.0.78, the page says yes", false, "127.0.0.78", Answer::PageYes, true},
      {"the phone's key from 127.0.0.1, a trusted device says yes", true, "127.0.0.1", Answer::TrustedYes, true},
      {"the phone's key from 127.0.0.79, the page says yes", true, "127.0.0.79", Answer::PageYes, true},
  };
  int n = 0;
  for (const auto& row : rows) {
    run_row(row, n++);
    // Each row's replacement event is its own.
    std::lock_guard lock(mutex_);
    std::erase_if(events_,
                  [](const ServerEvent& e) { return std::holds_alternative<ServerEvent::DeviceRepaired>(e.value); });
  }
  EXPECT_EQ(count_events<ServerEvent::DeviceRepaired>(), 0u);
}

class NobodyAnswers : public ClaimingHost {
  void customize(StartOptions& options) override { options.nvhttp.routes.admission_wait = std::chrono::seconds(2); }
};

// The phone PHONE0001 with the key PHONEDEVICEKEY01, let in on the page; then a stranger from
// 127.0.0.77 with its own uniqueid and certificate and the phone's key, and nobody at the PC.
TEST_F(NobodyAnswers, ADeviceKeyFromHomeWithNobodyThereGetsNoPairing) {
  run_row({"the phone's key from 127.0.0.77, nobody answers", true, "127.0.0.77", Answer::Nobody, false}, 1);
  settle_events();
  EXPECT_EQ(count_events<ServerEvent::DeviceRepaired>(), 0u);
}

}  // namespace
}  // namespace larkspool::stream_host
