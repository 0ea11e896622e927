// Installing: a stand-in installer records its arguments and session; the idle step's
// conditions; what a withdrawn offer, an unreachable service, a changed file and an installer
// that cannot start leave behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "client-vh/tests/update/update_test_support.h"
#include "client-vh/update/updater.h"

namespace larkspool::client_vh {
namespace {

using namespace test_support;
using namespace std::chrono_literals;

// Writes its command line, one argument a line ($0 first), then its process and session ids,
// into the file its /LOG= switch names.
const std::string recording_installer = R"sh(#!/bin/sh
log=
for a in "$@"; do case "$a" in /LOG=*) log=${a#/LOG=} ;; esac; done
{
  printf '%s\n' "$0"
  for a in "$@"; do printf '%s\n' "$a"; done
  stat=$(cat /proc/$$/stat)
  set -- ${stat##*")"}
  printf 'pid %s sid %s\n' "$$" "$4"
} > "$log"
)sh";

const std::string quiet_installer = "#!/bin/sh\nexit 0\n";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The installer's record through a FIFO at the log path: the read ends when the installer closes
// it, so the test waits for that event and never for a time.
class InstallerRecord {
 public:
  explicit InstallerRecord(const fs::path& log) : log_(log) {
    fs::create_directories(log.parent_path());
    ::mkfifo(log.c_str(), 0600);
    reader_ = std::async(std::launch::async, [log] { return read_file(log); });
  }
  ~InstallerRecord() { unblock(); }
  std::string text() {
    if (reader_.wait_for(20s) != std::future_status::ready) {
      unblock();
      return "(the installer wrote no record)";
    }
    return reader_.get();
  }

 private:
  void unblock() {
    if (!reader_.valid() || reader_.wait_for(0s) == std::future_status::ready) return;
    int fd = ::open(log_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    reader_.wait();
  }
  fs::path log_;
  std::future<std::string> reader_;
};

// An updater holding a verified installer for `version`.
OfferText make_ready(UpdaterRig& rig, const std::string& installer, OfferText text = {}) {
  text = rig.service.offer(installer, text);
  rig.check_now();
  EXPECT_EQ(nlohmann::json::parse(rig.status())["ready"], text.version);
  return text;
}

std::string ready_version(UpdaterRig& rig) { return nlohmann::json::parse(rig.status())["ready"]; }

TEST(InstallUpdateNow, LaunchesTheInstallerAsOneArgumentVectorInItsOwnSession) {
  UpdaterRig rig;
  OfferText text;
  text.filename = "Larkspool Setup & 1.0.2.sh";
  text = make_ready(rig, recording_installer, text);
  InstallerRecord record(rig.updates / "last-install.log");

  auto installed = rig.updater->install_update_now();
  ASSERT_TRUE(installed) << installed.error().detail;
  auto lines = lines_of(record.text());
  const fs::path installer = rig.updates / text.filename;
  ASSERT_EQ(lines.size(), 7u) << record.text();
  EXPECT_EQ(lines[0], installer.string());
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 6),
            (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS",
                                      "/LOG=" + (rig.updates / "last-install.log").string()}));
  std::string pid, sid;
  std::istringstream(lines[6]).ignore(4) >> pid;
  sid = lines[6].substr(lines[6].find(" sid ") + 5);
  EXPECT_EQ(pid, sid) << lines[6];  // the leader of a session of its own

  EXPECT_EQ(read_file(rig.updates / "update-state.json"), R"({"from":"1.0.1","to":"1.0.2","at":1700000000})");
  EXPECT_EQ(fs::status(installer).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(ready_version(rig), "");
  EXPECT_EQ(rig.service.requests_for(update_path), 2u);  // the check and the re-confirmation
  EXPECT_TRUE(has_log_line(literal("update: lanzando instalador de 1.0.2")));
  EXPECT_EQ(rig.exits, 0);  // the button leaves ending the program to the installer
}

TEST(InstallUpdateNow, RefusesWithNothingReadyOrASessionRunning) {
  struct Case {
    const char* name;
    bool ready;
    bool attachment;
    bool streaming;
    const char* refusal;
  };
  const Case cases[] = {
      {"nothing ready", false, false, false, "nada que instalar"},
      {"device session", true, true, false, "hay una sesión en marcha"},
      {"streaming session", true, false, true, "hay una sesión en marcha"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterRig rig;
    if (c.ready) make_ready(rig, quiet_installer);
    rig.neighbours.attachment = c.attachment;
    rig.neighbours.streaming = c.streaming;
    std::size_t before = rig.service.fake().request_count();
    auto refused = rig.updater->install_update_now();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail, c.refusal);
    EXPECT_EQ(rig.service.fake().request_count(), before);
    if (c.ready) EXPECT_EQ(ready_version(rig), "1.0.2");
  }
}

TEST(ApplyReadyUpdate, AnOfferNoLongerStandingDeletesTheFileAndStartsNothing) {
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
    core::reset_log_for_test();
    UpdaterRig rig;
    auto text = make_ready(rig, recording_installer);
    rig.service.answer(c.reply);
    auto refused = rig.updater->install_update_now();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail, "no se pudo lanzar el instalador");
    EXPECT_FALSE(fs::exists(rig.updates / text.filename));
    EXPECT_FALSE(fs::exists(rig.updates / "last-install.log"));
    EXPECT_FALSE(fs::exists(rig.updates / "update-state.json"));
    EXPECT_EQ(ready_version(rig), "");
    EXPECT_TRUE(has_log_line(literal("update: 1.0.2 ya no se ofrece (apagada); descartada, no se instala")));
    EXPECT_FALSE(has_log_line("lanzando instalador"));
  }
}

TEST(ApplyReadyUpdate, AnUnreachableServiceKeepsTheInstallerReady) {
  UpdaterRig rig;
  auto text = make_ready(rig, recording_installer);
  rig.service.fake().stop();
  auto refused = rig.updater->install_update_now();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail, "no se pudo lanzar el instalador");
  EXPECT_EQ(ready_version(rig), "1.0.2");
  EXPECT_TRUE(fs::exists(rig.updates / text.filename));
  EXPECT_TRUE(has_log_line("update: no se pudo re-confirmar 1\\.0\\.2, se pospone: ."));
}

TEST(ApplyReadyUpdate, AFileChangedOnDiskIsDiscarded) {
  UpdaterRig rig;
  auto text = make_ready(rig, recording_installer);
  write_file(rig.updates / text.filename, recording_installer + "# changed\n");
  EXPECT_FALSE(rig.updater->apply_ready_update());
  EXPECT_FALSE(fs::exists(rig.updates / text.filename));
  EXPECT_EQ(ready_version(rig), "");
  EXPECT_TRUE(has_log_line(literal("update: el fichero descargado ya no verifica; descartado")));
}

TEST(ApplyReadyUpdate, AnInstallerThatCannotStartIsLoggedAndTheProgramRunsOn) {
  UpdaterRig rig;
  auto text = make_ready(rig, "#!/nonexistent\n");
  auto refused = rig.updater->install_update_now();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail, "no se pudo lanzar el instalador");
  EXPECT_TRUE(has_log_line("update: no se pudo lanzar el instalador: ."));
  EXPECT_TRUE(fs::exists(rig.updates / text.filename));         // kept for the next check
  EXPECT_FALSE(fs::exists(rig.updates / "update-state.json"));  // nothing ran to report on

  // The next check makes it ready again without fetching it; the idle road fails the same way
  // and the updater goes on to its next pass instead of ending the program.
  rig.check_now();
  EXPECT_EQ(rig.service.requests_for(FakeUpdateService::file_path(text.filename)), 1u);
  rig.neighbours.window_open = false;
  core::reset_log_for_test();
  rig.io.spawn_cancellable(rig.updater->run());
  rig.clock->release(1);
  ASSERT_TRUE(rig.clock->wait_for_sleep(1));
  EXPECT_TRUE(has_log_line("update: no se pudo lanzar el instalador: ."));
  EXPECT_FALSE(has_log_line("saliendo para actualizar"));
  EXPECT_EQ(rig.exits, 0);
}

TEST(ApplyUpdateWhenIdle, InstallsOnlyWhenNobodyUsesThePc) {
  struct Case {
    const char* name;
    bool mandatory;
    bool window_open;
    bool attachment;
    bool streaming;
    std::int64_t since_end;  // seconds since the last device session ended; -1: none since start
    std::uint64_t now;       // unix seconds; 0 before 1970
    bool installs;
  };
  constexpr std::uint64_t t = UpdaterRig::start_unix;
  const Case cases[] = {
      {"window shown", false, true, false, false, 100000, t, false},
      {"ended 119 s ago", false, false, false, false, 119, t, false},
      {"ended 120 s ago", false, false, false, false, 120, t, true},
      {"no session since start", false, false, false, false, -1, t, true},
      {"clock before 1970", false, false, false, false, -1, 0, false},
      {"device session, mandatory", true, true, true, false, -1, t, false},
      {"streaming session, mandatory", true, false, false, true, -1, t, false},
      {"streaming session", false, false, false, true, -1, t, false},
      {"mandatory just after a session, window shown", true, true, false, false, 0, t, true},
      {"mandatory before 1970", true, true, false, false, -1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::reset_log_for_test();
    UpdaterRig rig;
    OfferText text;
    text.mandatory = c.mandatory;
    make_ready(rig, quiet_installer, text);
    rig.clock->set_unix(c.now);
    rig.neighbours.window_open = c.window_open;
    rig.neighbours.attachment = c.attachment;
    rig.neighbours.streaming = c.streaming;
    rig.neighbours.ended_at = c.since_end < 0 ? 0 : c.now - static_cast<std::uint64_t>(c.since_end);
    rig.run(rig.updater->apply_update_when_idle());
    EXPECT_EQ(rig.exits, c.installs ? 1 : 0);
    EXPECT_EQ(rig.service.requests_for(update_path), c.installs ? 2u : 1u);
    EXPECT_EQ(ready_version(rig), c.installs ? "" : "1.0.2");
    EXPECT_EQ(has_log_line(literal("update: instalador lanzado (inactivo); saliendo para actualizar")), c.installs);
  }
}

TEST(ApplyUpdateWhenIdle, TheEndOfAStreamingSessionStartsTheIdleTimeToo) {
  UpdaterRig rig;
  make_ready(rig, quiet_installer);
  rig.neighbours.window_open = false;
  rig.neighbours.streaming = true;
  rig.run(rig.updater->apply_update_when_idle());  // seen running at start_unix
  rig.neighbours.streaming = false;
  rig.clock->set_unix(UpdaterRig::start_unix + 119);
  rig.run(rig.updater->apply_update_when_idle());
  EXPECT_EQ(rig.exits, 0);
  rig.clock->set_unix(UpdaterRig::start_unix + 120);
  rig.run(rig.updater->apply_update_when_idle());
  EXPECT_EQ(rig.exits, 1);
}

TEST(ApplyUpdateWhenIdle, AReadyMandatoryUpdateWaitsForTheSessionThenInstallsOnTheNextPass) {
  UpdaterRig rig;
  OfferText text;
  text.mandatory = true;
  make_ready(rig, quiet_installer, text);
  rig.neighbours.attachment = true;
  rig.io.spawn_cancellable(rig.updater->run());
  rig.clock->release(3);
  ASSERT_TRUE(rig.clock->wait_for_sleep(3));
  EXPECT_EQ(rig.exits, 0);
  rig.neighbours.attachment = false;
  rig.neighbours.ended_at = static_cast<std::uint64_t>(rig.clock->unix_seconds());
  rig.clock->release(4);
  ASSERT_TRUE(rig.clock->wait_for_sleep(4));
  EXPECT_EQ(rig.exits, 1);
}

TEST(ApplyUpdateOnExit, LaunchesEvenDuringASessionAndReturnsAtOnceWithNothingReady) {
  UpdaterRig rig;
  rig.updater->apply_update_on_exit();
  EXPECT_EQ(rig.service.fake().request_count(), 0u);

  auto text = make_ready(rig, recording_installer);
  rig.neighbours.attachment = true;
  InstallerRecord record(rig.updates / "last-install.log");
  rig.updater->apply_update_on_exit();
  auto lines = lines_of(record.text());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], (rig.updates / text.filename).string());
  EXPECT_EQ(ready_version(rig), "");
}

}  // namespace
}  // namespace larkspool::client_vh
