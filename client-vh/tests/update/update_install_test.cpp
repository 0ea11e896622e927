// A ready update on Linux: the install button tells the user where the verified file is and runs
// nothing; what a withdrawn offer, an unreachable service and a changed file leave behind; and the
// updater's passes never run what they downloaded nor end the program.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "client-vh/tests/update/update_test_support.h"
#include "client-vh/update/updater.h"

namespace larkspool::client_vh {
namespace {

using namespace test_support;

// Leaves a file beside itself when anything runs it.
const std::string telltale_installer = "#!/bin/sh\ntouch \"$0.ran\"\n";

// An updater holding a verified download for `version`.
OfferText make_ready(UpdaterRig& rig, OfferText text = {}) {
  text = rig.service.offer(telltale_installer, text);
  rig.check_now();
  EXPECT_EQ(nlohmann::json::parse(rig.status())["ready"], text.version);
  return text;
}

std::string ready_version(UpdaterRig& rig) { return nlohmann::json::parse(rig.status())["ready"]; }

bool ran(const UpdaterRig& rig, const OfferText& text) { return fs::exists(rig.updates / (text.filename + ".ran")); }

// The install button as the page presses it: the status, with the button's answer as its warning.
nlohmann::json apply(UpdaterRig& rig) {
  return nlohmann::json::parse(rig.run(rig.updater->update_request_reply("apply")));
}

TEST(InstallButton, SaysWhereTheVerifiedFileIsAndRunsNothing) {
  UpdaterRig rig;
  OfferText text;
  text.filename = "Larkspool Setup & 1.0.2.sh";
  text = make_ready(rig, text);
  const fs::path file = rig.updates / text.filename;

  auto reply = apply(rig);
  const std::string answer = "1.0.2 descargada y verificada en " + file.string() +
                             ": instálala tú (en Linux el programa no ejecuta lo que descarga)";
  EXPECT_EQ(reply["warn"], answer);
  EXPECT_EQ(reply["warnKey"], "set.update.warn.ready");
  EXPECT_EQ(reply["warnValues"], (nlohmann::json{{"v", "1.0.2"}, {"path", file.string()}}));
  EXPECT_EQ(reply["ready"], "1.0.2");
  EXPECT_TRUE(has_log_line(rig.log, literal("update: " + answer)));
  EXPECT_FALSE(ran(rig, text));
  EXPECT_EQ(fs::status(file).permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec),
            fs::perms::none);
  EXPECT_FALSE(fs::exists(rig.updates / "update-state.json"));  // no attempt: nothing to report next start
  EXPECT_EQ(ready_version(rig), "1.0.2");                       // still there for the user
  EXPECT_EQ(rig.service.requests_for(update_path), 2u);         // the check and the re-confirmation
}

TEST(InstallButton, RefusesWithNothingReadyOrASessionRunning) {
  struct Case {
    const char* name;
    bool ready;
    bool attachment;
    bool streaming;
    const char* refusal;
    const char* key;
  };
  const Case cases[] = {
      {"nothing ready", false, false, false, "nada que instalar", "set.update.warn.nothingToInstall"},
      {"device session", true, true, false, "hay una sesión en marcha", "set.update.warn.sessionRunning"},
      {"streaming session", true, false, true, "hay una sesión en marcha", "set.update.warn.sessionRunning"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterRig rig;
    if (c.ready) make_ready(rig);
    rig.neighbours.attachment = c.attachment;
    rig.neighbours.streaming = c.streaming;
    std::size_t before = rig.service.fake().request_count();
    auto refused = apply(rig);
    EXPECT_EQ(refused["warn"], c.refusal);
    EXPECT_EQ(refused["warnKey"], c.key);
    EXPECT_EQ(rig.service.fake().request_count(), before);
    if (c.ready) {
      EXPECT_EQ(ready_version(rig), "1.0.2");
    }
  }
}

TEST(ConfirmReadyUpdate, AnOfferNoLongerStandingDeletesTheFile) {
  struct Case {
    const char* name;
    std::string reply;
  };
  const Case cases[] = {
      {"withdrawn", R"({"update_available":false})"},
      {"another version",
       R"({"update_available":true,"version":"1.0.3","filename":"b","url":"https://x/b","sha256":"00"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterRig rig;
    auto text = make_ready(rig);
    rig.service.answer(c.reply);
    auto refused = apply(rig);
    EXPECT_EQ(refused["warn"], "la actualización ya no está lista");
    EXPECT_EQ(refused["warnKey"], "set.update.warn.noLongerReady");
    EXPECT_FALSE(fs::exists(rig.updates / text.filename));
    EXPECT_EQ(ready_version(rig), "");
    EXPECT_TRUE(has_log_line(rig.log, literal("update: 1.0.2 ya no se ofrece (apagada); descartada, no se instala")));
  }
}

TEST(ConfirmReadyUpdate, AnUnreachableServiceKeepsTheFileReady) {
  UpdaterRig rig;
  auto text = make_ready(rig);
  rig.service.fake().stop();
  auto refused = apply(rig);
  EXPECT_EQ(refused["warn"], "la actualización ya no está lista");
  EXPECT_EQ(ready_version(rig), "1.0.2");
  EXPECT_TRUE(fs::exists(rig.updates / text.filename));
  EXPECT_TRUE(has_log_line(rig.log, "update: no se pudo re-confirmar 1\\.0\\.2, se pospone: ."));
}

TEST(ConfirmReadyUpdate, AFileChangedOnDiskIsDiscarded) {
  UpdaterRig rig;
  auto text = make_ready(rig);
  write_file(rig.updates / text.filename, telltale_installer + "# changed\n");
  EXPECT_EQ(rig.updater->confirm_ready_update(), std::nullopt);
  EXPECT_FALSE(fs::exists(rig.updates / text.filename));
  EXPECT_EQ(ready_version(rig), "");
  EXPECT_TRUE(has_log_line(rig.log, literal("update: el fichero descargado ya no verifica; descartado")));
}

// A mandatory update with nobody at the PC: pass after pass, the file waits for the user.
TEST(UpdaterRun, NoPassRunsTheDownloadOrEndsTheProgram) {
  UpdaterRig rig;
  OfferText offer;
  offer.mandatory = true;
  auto text = make_ready(rig, offer);
  EXPECT_TRUE(has_log_line(
      rig.log, literal("update: 1.0.2 descargada y verificada en " + (rig.updates / text.filename).string())));
  rig.io.spawn_cancellable(rig.updater->run());
  rig.clock->release(5);
  ASSERT_TRUE(rig.clock->wait_for_sleep(5));
  EXPECT_FALSE(ran(rig, text));
  EXPECT_EQ(ready_version(rig), "1.0.2");
  EXPECT_EQ(rig.service.requests_for(update_path), 1u);  // a ready file holds the periodic check
}

}  // namespace
}  // namespace larkspool::client_vh
