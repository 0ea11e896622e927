// The program as a user starts it, in a throwaway data folder: its threads until terminated, the data
// folder and the log it keeps to the user, its options, the install verb without X.
#include "client-host/tests/program/program_rig.h"

namespace {

using namespace program_rig;

TEST_F(ProgramTest, RunsWithBridgeThreadsUntilTerminated) {
  write_config("server=127.0.0.1:7575\nservers=127.0.0.1:7575\n");
  env_.push_back("LARKSPOOL_UI_PORT=" + std::to_string(larkspool::testkit::free_port()));
  start({"--tray"});
  // The bridge thread and its workers are up once they have their own names (a thread starts
  // with the name of the one that made it); a worker takes its priority as it starts: wait for both.
  std::vector<std::string> names;
  EXPECT_TRUE(larkspool::testkit::eventually([&] {
    names = thread_names();
    auto io_nice = nice_values("puente-io");
    return std::count(names.begin(), names.end(), "puente-io") == 2 &&
           std::count(names.begin(), names.end(), "puente") == 1 &&
           (::geteuid() != 0 || std::all_of(io_nice.begin(), io_nice.end(), [](int nice) { return nice < 0; }));
  }));
  // The main thread keeps the program's name (a thread the web engine's library starts as it loads
  // has it too).
  EXPECT_EQ(read_file("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/comm"), "larkspool\n");
  EXPECT_EQ(std::count(names.begin(), names.end(), "puente"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "puente-io"), 2);
  if (::geteuid() == 0) {  // raising priority needs the privilege
    for (int nice : nice_values("puente-io")) EXPECT_LT(nice, 0);
    // The bridge thread keeps the priority the program started with (this test's, under nice too).
    const int started_with = ::getpriority(PRIO_PROCESS, 0);
    for (int nice : nice_values("puente")) EXPECT_EQ(nice, started_with);
  }
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(), 0);
}

// A data folder an older version, an unpacked copy or another tool left open to the machine's other
// accounts is the user's alone once the program has started: the folder 0700, every folder in it
// 0700 and every file without group or others' bits, those it writes itself included; another
// account can open nothing there.
TEST_F(ProgramTest, TheDataFolderAndAllInItAreTheUsersAloneWhateverTheyWere) {
  const mode_t folder_modes[] = {0755, 0777, 0711, 0700};
  for (mode_t at_start : folder_modes) {
    SCOPED_TRACE(::testing::Message() << "data folder " << std::oct << at_start);
    fs::remove_all(data());
    fs::create_directories(data() / "host");
    fs::create_directories(data() / "webview" / "data");
    write_config("server=127.0.0.1:7575\nservers=127.0.0.1:7575\n");
    std::ofstream(data() / "host" / "paired.json") << R"({"clients":[]})";
    std::ofstream(data() / "larkspool-puente.log") << "00:00:00.000Z an older run\n";
    std::ofstream(data() / "webview" / "data" / "cookies") << "x";
    for (const auto& [path, mode] : modes_under(data()))
      ASSERT_EQ(::chmod(path.c_str(), fs::is_directory(path) ? 0755 : 0644), 0);
    ASSERT_EQ(::chmod(data().c_str(), at_start), 0);

    env_.push_back("LARKSPOOL_UI_PORT=" + std::to_string(larkspool::testkit::free_port()));
    start({"--tray"});
    // Its start has left the token a second copy reads (the files it writes itself are there) and
    // taken its signals.
    EXPECT_TRUE(larkspool::testkit::eventually([&] {
      for (const auto& entry : fs::directory_iterator(data()))
        if (entry.path().filename().string().starts_with("ui-token-")) return takes_stop_signals(pid_);
      return false;
    }));
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(wait_exit(), 0);
    env_.pop_back();

    auto modes = modes_under(data());
    EXPECT_GE(modes.size(), 8u);
    for (const auto& [path, mode] : modes) {
      if (fs::is_directory(path))
        EXPECT_EQ(mode, 0700u) << path;
      else
        EXPECT_EQ(mode & 077, 0u) << path << " " << std::oct << mode;
    }
    if (!larkspool::testkit::can_act_as_other_account()) continue;
    // Another account of the machine, even with the folders above open to it, reads nothing.
    for (auto folder = data().parent_path(); folder != root_.parent_path(); folder = folder.parent_path())
      ::chmod(folder.c_str(), 0755);
    std::vector<std::string> paths;
    for (const auto& [path, mode] : modes) paths.push_back(path.string());
    larkspool::testkit::OtherAccount other([paths](int to_test, int) {
      for (const auto& path : paths) {
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        ::close(fd);
        std::string line = path + "\n";
        if (::write(to_test, line.data(), line.size()) < 0) return 1;
      }
      return 0;
    });
    ASSERT_TRUE(other.started());
    EXPECT_EQ(other.output(), std::optional<std::string>(""));
  }
}

// A link planted at the log's name while the folder was open to every account: the run sets it
// aside, never writes through it, and has a log of its own from its first line to its last.
TEST_F(ProgramTest, ALogPlantedAsALinkIsSetAsideAndTheRunHasItsOwnLog) {
  write_config("server=127.0.0.1:7575\nservers=127.0.0.1:7575\n");
  const fs::path victim = root_ / "victim.txt";
  std::ofstream(victim) << "another account's file\n";
  fs::create_symlink(victim, data() / "larkspool-puente.log");
  ASSERT_EQ(::chmod(data().c_str(), 0777), 0);
  env_.push_back("LARKSPOOL_UI_PORT=" + std::to_string(larkspool::testkit::free_port()));
  start({"--tray"});
  // Started: the token for a second copy is left and the stop signals are taken.
  EXPECT_TRUE(larkspool::testkit::eventually([&] {
    for (const auto& entry : fs::directory_iterator(data()))
      if (entry.path().filename().string().starts_with("ui-token-")) return takes_stop_signals(pid_);
    return false;
  }));
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(), 0);

  EXPECT_EQ(read_file(victim), "another account's file\n");
  EXPECT_FALSE(fs::is_symlink(data() / "larkspool-puente.log"));
  auto log = read_file(data() / "larkspool-puente.log");
  static const std::regex first(
      R"(^\d\d:\d\d:\d\d\.\d{3}Z registro: en lugar de larkspool-puente\.log había un enlace; se aparta como )"
      R"((larkspool-puente\.log\.damaged-\d+) sin seguirlo y el registro empieza de nuevo aquí\n)");
  std::smatch aside;
  ASSERT_TRUE(std::regex_search(log, aside, first)) << log;
  EXPECT_TRUE(fs::is_symlink(data() / aside[1].str()));
  EXPECT_NE(log.find("parada: terminado"), std::string::npos) << log;
}

TEST_F(ProgramTest, HelpVersionAndUnknownOptionsAnswerAndLeaveNothingBehind) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* out;  // what standard output holds, or standard error for a refusal
  };
  const Case cases[] = {
      {{"--help"}, 0, "--restaurar-pantallas"},
      {{"help"}, 0, "--version"},
      // The data folder is named as a Linux user knows it, the XDG one first.
      {{"--help"}, 0, "\nData: $XDG_DATA_HOME/Larkspool (else ~/.local/share/Larkspool; "},
      {{"--tray", "--version"}, 0, "larkspool 1."},
      {{"--bogus"}, 2, "'--bogus'"},
      {{"10.0.0.9:7575", "-x"}, 2, "'-x'"},
  };
  // Its interface port is held: were the program to start anyway, it would hand over to nobody and say so.
  std::uint16_t port = 0;
  int listener = listen_loopback(port);
  env_.push_back("LARKSPOOL_UI_PORT=" + std::to_string(port));
  env_.push_back("LANG=C.UTF-8");
  auto before = files_under(root_);
  auto out = fs::temp_directory_path() / ("larkspool-prog-out-" + std::to_string(::getpid()));
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv_text{program().string()};
    argv_text.insert(argv_text.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (out.string() + ".1").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (out.string() + ".2").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(wait_exit(), c.code);
    auto stdout_text = read_file(out.string() + ".1"), stderr_text = read_file(out.string() + ".2");
    EXPECT_NE((c.code == 0 ? stdout_text : stderr_text).find(c.out), std::string::npos) << stdout_text << stderr_text;
    if (c.code == 0) {
      EXPECT_EQ(stderr_text, "");
    }
    EXPECT_EQ(files_under(root_), before);
  }
  // Nobody knocked on the interface port.
  pollfd knock{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&knock, 1, 0), 0);
  ::close(listener);
  fs::remove(out.string() + ".1");
  fs::remove(out.string() + ".2");
}

// Without an X display there is no virtual display to make ready: the install verb says it installed
// nothing and why, fails, and leaves nothing behind that a later start would read as a display or
// as sizes to offer (no driver folder and settings file, no state of any display system).
TEST_F(ProgramTest, WithoutXTheInstallVerbInstallsNothingAndSaysWhy) {
  write_config("");
  auto before = files_under(root_);
  auto run = larkspool::platform::run_and_wait({program().string(), "--instalar-pantalla-virtual"},
                                               std::chrono::seconds(60), env_);
  ASSERT_TRUE(run) << run.error().detail;
  EXPECT_EQ(run->exit_code, 1);
  EXPECT_EQ(run->out, "");
  EXPECT_EQ(run->err,
            "pantalla virtual: no se ha instalado nada: el programa no puede mostrar, cambiar ni capturar pantallas: "
            "no hay servidor X (DISPLAY está vacío)\n");
  EXPECT_EQ(files_under(root_), before);
  // Nor does the removal pretend to undo anything.
  auto removed = larkspool::platform::run_and_wait({program().string(), "--quitar-pantalla-virtual"},
                                                   std::chrono::seconds(60), env_);
  ASSERT_TRUE(removed) << removed.error().detail;
  EXPECT_EQ(removed->exit_code, 0);
  EXPECT_EQ(removed->out,
            "pantalla virtual: no hay nada instalado que quitar (sin servidor X el programa no instala nada)\n");
  EXPECT_EQ(files_under(root_), before);
}

}  // namespace
