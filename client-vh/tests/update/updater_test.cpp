// The updater's schedule on an injected clock, the outcome of a check, the state as the page
// reads it and the /__update reply.
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "client-vh/tests/update/update_test_support.h"
#include "client-vh/update/program_updater.h"
#include "client-vh/update/updater.h"

namespace larkspool::client_vh {
namespace {

using namespace test_support;
using namespace std::chrono_literals;

// Counts requests for the offer, not for the installer, so a check that goes on to download still
// counts as one.
std::size_t checks(UpdaterRig& rig) { return rig.service.requests_for(update_path); }

// Throws on malformed JSON, so each use also checks that the status is well formed.
nlohmann::json parsed(const std::string& text) { return nlohmann::json::parse(text); }

// The fake clock records a sleep when it is asked for and holds it until released. Waiting for
// sleep N therefore means that the work before it is done, and the test can look at the result
// without racing the updater.
TEST(UpdaterSchedule, FirstCheckThirtySecondsAfterStartThenAPassAMinute) {
  UpdaterRig rig;
  rig.service.answer_up_to_date();
  rig.io.spawn_cancellable(rig.updater->run());
  ASSERT_TRUE(rig.clock->wait_for_sleep(0));
  EXPECT_EQ(rig.clock->sleeps()[0], 30s);
  EXPECT_EQ(checks(rig), 0u);

  // Releases sleep 0 alone. The updater then checks and asks for sleep 1, which stays pending.
  rig.clock->release(1);
  ASSERT_TRUE(rig.clock->wait_for_sleep(1));
  EXPECT_EQ(rig.clock->sleeps()[1], 60s);
  EXPECT_EQ(checks(rig), 1u);
  auto status = parsed(rig.status());
  // The fake clock moves by the length of each finished sleep, so the check is stamped 30 seconds
  // after the start.
  EXPECT_EQ(status["lastCheck"], UpdaterRig::start_unix + 30);
  EXPECT_EQ(status["checking"], false);
  EXPECT_EQ(status["error"], "");
}

// Sleep 0 is the 30-second start delay and sleeps 1 onwards are minutes. At unix time 0 the
// interval is 3300 s, reached after exactly 55 minutes; at 1 it is 3563 s, which 59 minutes (3540
// s) miss and 60 (3600 s) reach. The second check comes although the unix time stands still, so
// the elapsed time is not read from that clock.
TEST(UpdaterSchedule, TheNextPeriodicCheckComesOnThePassWhoseElapsedReachesTheInterval) {
  struct Case {
    std::uint64_t unix_seconds;       // frozen
    std::size_t checked_after_sleep;  // index of the one-minute sleep after which the second check runs
  };
  // 3300 s at unix time 0: 55 minutes; 3563 s at 1: the 60th minute.
  for (const Case c : {Case{0, 55}, Case{1, 60}}) {
    SCOPED_TRACE(c.unix_seconds);
    UpdaterRig rig;
    rig.service.answer_up_to_date();
    rig.clock->set_unix(c.unix_seconds);
    // The interval depends on the unix time, so it is frozen to keep the expected minute fixed.
    // This must be set before the updater starts.
    rig.clock->frozen = true;
    std::vector<std::size_t> checks_at_sleep;
    // Runs before the sleep becomes visible to wait_for_sleep, so once that returns the entry for
    // the sleep is already in the vector.
    rig.clock->on_sleep = [&](std::size_t) { checks_at_sleep.push_back(checks(rig)); };
    // For the first case this releases sleeps 0 to 55; sleep 56 is asked for after the second
    // check and stays pending.
    rig.clock->release(c.checked_after_sleep + 1);
    rig.io.spawn_cancellable(rig.updater->run());
    ASSERT_TRUE(rig.clock->wait_for_sleep(c.checked_after_sleep + 1));
    EXPECT_EQ(checks_at_sleep[0], 0u);
    EXPECT_EQ(checks_at_sleep[1], 1u);
    // The count is noted on entering a sleep, so the check that follows sleep 55 shows up in entry
    // 56, not in entry 55.
    EXPECT_EQ(checks_at_sleep[c.checked_after_sleep], 1u);
    EXPECT_EQ(checks_at_sleep[c.checked_after_sleep + 1], 2u);
  }
}

// A ready installer holds back the periodic check, but a check asked for by the user still goes
// out, and it finds the verified file instead of downloading it again.
TEST(UpdaterSchedule, NoPeriodicCheckWhileADownloadIsReadyButAManualOneRuns) {
  UpdaterRig rig;
  auto offer = rig.service.offer("#!/bin/sh\nexit 0\n");
  rig.io.spawn_cancellable(rig.updater->run());
  // Longer than the longest interval.
  rig.clock->release(70);
  ASSERT_TRUE(rig.clock->wait_for_sleep(70));
  EXPECT_EQ(checks(rig), 1u);
  EXPECT_EQ(parsed(rig.status())["ready"], "1.0.2");
  EXPECT_TRUE(has_log_line(rig.log, literal("update: 1.0.2 descargada y verificada en " +
                                            (rig.updates / offer.filename).string() + ": instálala tú")));

  EXPECT_TRUE(rig.updater->request_update_check(rig.io.io().get_executor()));
  // The third request overall: the first check, the installer's download, and now the manual
  // check.
  ASSERT_TRUE(rig.service.fake().wait_for_requests(3));
  EXPECT_EQ(checks(rig), 2u);
  // The manual check runs on the rig's own thread, so its end has to be waited for.
  EXPECT_TRUE(eventually([&] { return parsed(rig.status())["checking"] == false; }));
  EXPECT_TRUE(has_log_line(rig.log, literal("update: comprobación pedida desde Ajustes")));
  EXPECT_EQ(rig.service.requests_for(FakeUpdateService::file_path(offer.filename)), 1u);  // the verified file is reused
}

TEST(UpdaterSchedule, OneCheckAtATime) {
  UpdaterRig rig;
  testkit::FakeReply mute;
  // The fake takes the request and never answers, which keeps the manual check in progress while
  // the test tries to start others.
  mute.mute = true;
  rig.service.fake().set_reply(update_path, mute);
  auto manual = rig.io.spawn(rig.updater->update_check_now_task());
  // Without this wait the second request could be made before the first check was under way.
  ASSERT_TRUE(rig.service.fake().wait_for_requests(1));
  EXPECT_EQ(parsed(rig.status())["checking"], true);
  EXPECT_FALSE(rig.updater->request_update_check(rig.io.io().get_executor()));

  // The periodic check of the first pass skips while the manual one runs.
  rig.io.spawn_cancellable(rig.updater->run());
  rig.clock->release(1);
  // Reaching the next sleep shows that the pass skipped its check and did not wait for the manual
  // one to finish.
  ASSERT_TRUE(rig.clock->wait_for_sleep(1));
  EXPECT_EQ(checks(rig), 1u);

  rig.service.fake().stop();  // the manual check ends now, with the client's text
  // The status is read after the task has ended, so the cleared flag and the error are both in
  // place.
  wait_result(manual);
  auto status = parsed(rig.status());
  EXPECT_EQ(status["checking"], false);
  EXPECT_NE(status["error"], "");
}

TEST(UpdaterSchedule, AStalledServiceEndsTheCheckWithinItsBound) {
  UpdaterRig rig;  // its check bound is 3 s
  testkit::FakeReply mute;
  mute.mute = true;
  rig.service.fake().set_reply(update_path, mute);
  rig.io.spawn_cancellable(rig.updater->run());
  rig.clock->release(1);
  // The guard here is 20 seconds against a check bound of 3, so a check that never ended would
  // fail the test instead of hanging it.
  ASSERT_TRUE(rig.clock->wait_for_sleep(1));  // the pass went on after the check
  auto status = parsed(rig.status());
  EXPECT_EQ(status["checking"], false);
  EXPECT_NE(status["error"], "");
  // A pattern rather than a literal, hence the escaped parentheses: the network client's own words
  // follow and are left open.
  EXPECT_TRUE(has_log_line(rig.log, "update: comprobación fallida \\(se reintenta luego\\): "));
}

// The marker's "to" is compared with the running version, 1.0.1. Equal means the update was
// applied; 1.0.2 means the attempt did not raise the version. Both are logged and the marker is
// deleted, while one that can't be read stays where it is.
TEST(UpdaterSchedule, TheMarkerOfTheLastLaunchIsReportedAndDeleted) {
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    const char* line;  // nullptr: nothing logged about it
    bool deleted;
    bool folder = false;  // a folder where the marker should be
  };
  const Case cases[] = {
      {"version went up", R"({"from":"1.0.0","to":"1.0.1","at":5})",
       "update: actualización anterior aplicada correctamente (ahora 1.0.1)", true},
      {"version did not go up", R"({"from":"1.0.1","to":"1.0.2","at":5})",
       "update: un intento de actualización NO subió la versión (sigo en 1.0.1); se reintentará", true},
      {"no marker", std::nullopt, nullptr, false},
      {"not UTF-8", std::string("{\"to\":\"1.0.1\xff\"}"), nullptr, false},
      {"a folder", std::nullopt, "update-state.json (Is a directory); no se sabe cómo acabó el último intento", false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterRig rig;
    auto marker = rig.updates / "update-state.json";
    if (c.marker) write_file(marker, *c.marker);
    // Creates a folder at the marker's own path, so opening it as a file fails with a system
    // error.
    if (c.folder) fs::create_directories(marker);
    rig.io.spawn_cancellable(rig.updater->run());
    // The marker is dealt with before the first sleep, so the log and the folder are final from
    // here on.
    ASSERT_TRUE(rig.clock->wait_for_sleep(0));
    if (c.line != nullptr)
      EXPECT_TRUE(has_log_line(rig.log, literal(c.line)));
    else
      EXPECT_FALSE(has_log_line(rig.log, "intento de actualización|actualización anterior"));
    // Something is expected there only if the case put it there and the updater did not delete it;
    // with no marker at all, both sides are false.
    EXPECT_EQ(fs::exists(marker), (c.marker || c.folder) && !c.deleted);
  }
}

TEST(UpdaterChecks, UpToDateClearsAnEarlierErrorAndEveryEndStampsTheCheck) {
  UpdaterRig rig;
  // check_now runs a single check without the schedule, so no sleep moves the clock and the stamp
  // equals the start time exactly.
  rig.service.answer("{}", 500);
  rig.check_now();
  auto failed = parsed(rig.status());
  EXPECT_EQ(failed["error"], "http status: 500");
  EXPECT_EQ(failed["lastCheck"], UpdaterRig::start_unix);
  EXPECT_TRUE(has_log_line(rig.log, literal("update: comprobación fallida (se reintenta luego): http status: 500")));

  rig.clock->set_unix(UpdaterRig::start_unix + 10);
  rig.service.answer_up_to_date();
  rig.check_now();
  auto fine = parsed(rig.status());
  // A later success must clear the error, or the page would go on showing a failure that is over.
  EXPECT_EQ(fine["error"], "");
  EXPECT_EQ(fine["lastCheck"], UpdaterRig::start_unix + 10);

  rig.clock->set_unix(0);  // before 1970
  rig.check_now();
  EXPECT_EQ(parsed(rig.status())["lastCheck"], 0);
}

TEST(UpdaterChecks, AManualCheckReplacesAReadyInstallerWithANewerOffer) {
  UpdaterRig rig;
  rig.service.offer("one");
  rig.check_now();
  EXPECT_EQ(parsed(rig.status())["ready"], "1.0.2");
  OfferText newer;
  newer.version = "1.0.3";
  // A different name keeps the second download from overwriting the first file, which the last
  // expectation looks for.
  newer.filename = "larkspool-setup-1.0.3.sh";
  newer.mandatory = true;
  rig.service.offer("three", newer);
  rig.check_now();
  auto status = parsed(rig.status());
  EXPECT_EQ(status["ready"], "1.0.3");
  EXPECT_EQ(status["mandatory"], true);
  EXPECT_TRUE(fs::exists(rig.updates / "larkspool-setup-1.0.2.sh"));  // a replaced file stays
}

TEST(UpdateStatusJson, NothingReadyNoError) {
  UpdaterRig rig;
  // Compared as text, so the order of the fields is pinned too. There is no errorKey while there
  // is no error.
  EXPECT_EQ(
      rig.status(),
      R"({"current":"1.0.1","ready":"","mandatory":false,"checking":false,"lastCheck":0,"error":"","session":false,"dev":false,)"
      R"("noService":false})");
}

TEST(UpdateStatusJson, SessionIsEitherKindOfSession) {
  struct Case {
    bool attachment;
    bool streaming;
    bool session;
  };
  for (const Case c :
       {Case{false, false, false}, Case{true, false, true}, Case{false, true, true}, Case{true, true, true}}) {
    SCOPED_TRACE(testing::Message() << c.attachment << c.streaming);
    UpdaterRig rig;
    rig.neighbours.attachment = c.attachment;
    rig.neighbours.streaming = c.streaming;
    EXPECT_EQ(parsed(rig.status())["session"], c.session);
  }
}

// Quotes, backslashes, control characters, text that already looks escaped and accented letters
// must all come back unchanged after a JSON parser has read them.
TEST(UpdateStatusJson, AnyErrorTextStillParses) {
  UpdaterRig rig;
  const std::string texts[] = {
      "comillas \" y barra \\ final",
      std::string("control \x01\x1f\t\n\r\b\f fin"),
      "\\\"\\\"",
      "acentos: sesión, ñ",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    rig.updater->set_update_error(text);
    auto status = parsed(rig.status());
    EXPECT_EQ(status["error"], text);
    // The warning is added to a status that already carries the same text as its error, so both
    // places have to escape it.
    auto warned = parsed(with_warning(rig.status(), text));
    EXPECT_EQ(warned["warn"], text);
    EXPECT_EQ(warned["error"], text);
    // The nine fields of a plain status plus the warning. An error given as plain text has no
    // kind, so it adds no key of its own.
    EXPECT_EQ(warned.size(), 10u);
  }
}

// Each kind of failure reaches the page with its words as before and, beside them, the key of its
// kind and the parts those words name; words of no kind come alone.
TEST(UpdateRequestReply, AFailureCarriesTheKeyOfItsKindAndItsParts) {
  struct Case {
    UpdateFault fault;
    std::vector<std::pair<std::string, std::string>> parts;
    const char* key;
  };
  const Case cases[] = {
      {UpdateFault::Interrupted, {}, "set.update.err.interrupted"},
      {UpdateFault::Fetch, {{"why", "Could not resolve host: x"}}, "set.update.err.fetch"},
      {UpdateFault::BadReply, {{"why", "missing field"}}, "set.update.err.badReply"},
      {UpdateFault::Incomplete, {}, "set.update.err.incomplete"},
      {UpdateFault::NoDataFolder, {}, "set.update.err.noDataFolder"},
      {UpdateFault::BadInstallerName, {{"name", "../x"}}, "set.update.err.badInstallerName"},
      {UpdateFault::OfferTooLarge, {{"size", "9"}, {"limit", "8"}}, "set.update.err.offerTooLarge"},
      {UpdateFault::LongerThanAnnounced, {{"announced", "4"}, {"got", "5"}}, "set.update.err.longerThanAnnounced"},
      {UpdateFault::LongerThanLimit, {{"limit", "8"}}, "set.update.err.longerThanLimit"},
      {UpdateFault::NoResponse, {}, "set.update.err.noResponse"},
      {UpdateFault::DigestMismatch, {{"want", "aa"}, {"got", "bb"}}, "set.update.err.digestMismatch"},
      {UpdateFault::NoSha256, {}, "set.update.err.noSha256"},
      {UpdateFault::Disk, {{"why", "No space left on device"}}, "set.update.err.disk"},
  };
  // One updater serves all the cases, so each error must fully replace the one before: the digests
  // of a mismatch may not linger in the next case, which has no parts.
  UpdaterRig rig;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The code and the words are the same in every case, so the key can come only from the fault.
    rig.updater->set_update_error(UpdateError(core::Error{core::Errc::io, "palabras"}, c.fault, c.parts));
    auto status = parsed(rig.status());
    EXPECT_EQ(status["error"], "palabras");
    EXPECT_EQ(status["errorKey"], c.key);
    // Starts as an empty object because a failure without parts is reported as {} and not as null.
    nlohmann::json values = nlohmann::json::object();
    for (const auto& [name, value] : c.parts) values[name] = value;
    EXPECT_EQ(status["errorValues"], values);
  }
  // Follows an error that had a key, so this also shows that plain text removes the old key.
  rig.updater->set_update_error("sin red");
  auto status = parsed(rig.status());
  EXPECT_EQ(status["error"], "sin red");
  EXPECT_FALSE(status.contains("errorKey"));
  rig.updater->set_update_error(std::string());
  EXPECT_FALSE(parsed(rig.status()).contains("errorKey"));
}

// A check that fails for real: the status names its kind, which the page words in its language.
TEST(UpdateRequestReply, AFailedCheckIsToldByItsKind) {
  UpdaterRig rig;
  // Announces an update but lacks the filename, the address and the digest.
  rig.service.answer(R"({"update_available":true,"version":"1.0.2"})");
  // The reply comes back while the check is still running; its outcome has to be read from a later
  // status.
  auto started = parsed(rig.run(rig.updater->update_request_reply("check")));
  EXPECT_EQ(started["checking"], true);
  // lastCheck stays 0 until a check ends, and the rig's clock starts well above 0, so a nonzero
  // value marks the end.
  ASSERT_TRUE(eventually([&] { return parsed(rig.status())["lastCheck"] != 0; }));
  auto status = parsed(rig.status());
  EXPECT_EQ(status["error"], "respuesta de update incompleta");
  EXPECT_EQ(status["errorKey"], "set.update.err.incomplete");
}

TEST(UpdateRequestReply, ApplyWithNothingReadyWarnsAndCheckStartsACheck) {
  UpdaterRig rig;
  rig.service.answer_up_to_date();
  const std::string nothing_ready =
      R"({"current":"1.0.1","ready":"","mandatory":false,"checking":false,"lastCheck":0,"error":"","session":false,"dev":false,)"
      R"("noService":false,"warnKey":"set.update.warn.nothingToInstall","warnValues":{},"warn":"nada que instalar"})";
  EXPECT_EQ(rig.run(rig.updater->update_request_reply("apply")), nothing_ready);
  // An unknown action, like an empty one below, is answered with the plain status and changes
  // nothing.
  EXPECT_EQ(rig.run(rig.updater->update_request_reply("other")), rig.status());
  EXPECT_EQ(rig.run(rig.updater->update_request_reply("")), rig.status());
  // Neither a refused install nor an unknown action contacts the service.
  EXPECT_EQ(rig.service.fake().request_count(), 0u);

  auto started = parsed(rig.run(rig.updater->update_request_reply("check")));
  EXPECT_EQ(started["checking"], true);
  ASSERT_TRUE(rig.service.fake().wait_for_requests(1));
  EXPECT_TRUE(eventually([&] { return parsed(rig.status())["lastCheck"] != 0; }));
}

// The built-in address is a name that never resolves: there is no service, so nothing is checked,
// the page hears so, and a check asked for from Settings asks nobody.
TEST(UpdateRequestReply, WithNoServiceByDesignNothingIsCheckedAndThePageHearsSo) {
  // The host name decides, whatever its letter case and whether or not it comes with a final dot,
  // a port or a user part.
  for (const char* base : {"https://updates.larkspool.invalid/api/v1", "https://UPDATES.Larkspool.Invalid.:8443/api/v1",
                           "https://user@x.invalid/api/v1"}) {
    SCOPED_TRACE(base);
    EXPECT_TRUE(update_service_unreachable_by_design(update_service_from(base)));
  }
  // The word counts only as the last label of the name, so a host that merely begins with it is an
  // ordinary one, as are numeric addresses.
  for (const char* base : {"https://127.0.0.1:9/api/v1", "https://invalid.example/api/v1", "https://[::1]:9/api/v1"}) {
    SCOPED_TRACE(base);
    EXPECT_FALSE(update_service_unreachable_by_design(update_service_from(base)));
  }
  EXPECT_TRUE(update_service_unreachable_by_design(update_service_from(nullptr)));

  testkit::CapturedLog log;
  ProgramUpdater program({.service = update_service_from(nullptr), .log = log.log()});
  // The coroutine runs on an io_context that belongs to this thread. run() returns once no work is
  // left, so the reply is ready when get() is called.
  auto future = std::async(std::launch::async, [&] {
    asio::io_context io;
    auto reply = asio::co_spawn(io, program.update_request_reply("check"), asio::use_future);
    io.run();
    return reply.get();
  });
  auto status = parsed(future.get());
  EXPECT_EQ(status["noService"], true);
  EXPECT_EQ(status["checking"], false);
  EXPECT_EQ(status["lastCheck"], 0);
  EXPECT_EQ(status["error"], "");
  // Not even the line that logs a request from Settings appears, so the action stopped before a
  // check was started.
  EXPECT_EQ(log.count("update: comprobación"), 0u);
}

TEST(UpdateRequestReply, TheProgramsUpdaterAnswersTheSame) {
  // Nothing needs to listen at this address: with nothing ready, the install action answers
  // without contacting the service.
  ProgramUpdater program({.service = update_service_from("https://127.0.0.1:9/api/v1"), .log = core::program_log()});
  auto future = std::async(std::launch::async, [&] {
    asio::io_context io;
    auto reply = asio::co_spawn(io, program.update_request_reply("apply"), asio::use_future);
    io.run();
    return reply.get();
  });
  auto reply = future.get();
  // Only the end of the reply is compared as text; the field that matters from the rest is parsed
  // below.
  EXPECT_TRUE(reply.ends_with(R"(,"warn":"nada que instalar"})")) << reply;
  EXPECT_EQ(parsed(reply)["current"], "1.0.1");
}

}  // namespace
}  // namespace larkspool::client_vh
