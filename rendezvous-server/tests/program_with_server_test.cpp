// The program and the rendezvous server as the user runs them: larkspool pointed at
// larkspool-rendezvous logs its registration and its page's host status carries the public
// address the server reported. Both run in this test's own network namespace.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testkit/eventually.h"
#include "testkit/net/loopback_http.h"
#include "testkit/net/own_network.h"
#include "testkit/net/ports.h"
#include "testkit/process/child_environment.h"

// Runs the two built programs as child processes and follows one registration through what they
// leave behind: a token file, a page reply, the program's log and the server's output. The test
// prepares a throwaway directory tree and an environment, starts the server, waits for its port,
// then starts the program and polls until the results appear. Child owns a process for its scope,
// so the inner block ends both before the tree they write to is removed.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Follows the link to the running test's own binary, so the programs are looked for beside it
// whatever the working directory is.
fs::path bin(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

// A file that does not exist yet reads as empty text, which lets the polls below call this before
// a program has written anything.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Child {
 public:
  Child(std::vector<std::string> args, std::vector<std::string> env, const fs::path& output) {
    // The pointers lead into args and env, which are held by value and so outlive the spawn. Both
    // arrays must end in a null.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order they were added: descriptor 1 must already be the file when it
    // is copied to 2, or errors would go elsewhere.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Polls without blocking, so that a child that does not end on SIGTERM can still be killed;
    // the wait after SIGKILL may block, and reaps it.
    bool ended = larkspool::testkit::eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; });
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

TEST(ProgramWithServer, TheProgramRegistersLogsItAndItsPageShowsThePublicAddress) {
  if (!larkspool::testkit::own_network()) GTEST_SKIP() << "a private network namespace needs root";
  auto root = fs::temp_directory_path() / fmt::format("larkspool-remote-{}", ::getpid());
  // A failed fatal assertion returns before the removal at the end, so a tree left by an earlier
  // process with the same id may still be here.
  fs::remove_all(root);
  fs::create_directories(root / "data" / "Larkspool");
  fs::create_directories(root / "config");
  auto phone_port = larkspool::testkit::free_port();
  std::ofstream(root / "data" / "Larkspool" / "config.ini")
      << fmt::format("server=127.0.0.1:{0}\nservers=127.0.0.1:{0}\n", phone_port);
  auto rendezvous_port = larkspool::testkit::free_port();
  auto ui_port = larkspool::testkit::free_port();
  // With the sanitizer settings added below, this is the children's whole environment; Child
  // passes on nothing else of the test's own.
  std::vector<std::string> env{
      "LOCALAPPDATA=" + (root / "data").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "HOME=" + root.string(),
      "PATH=/usr/bin:/bin",
      fmt::format("LARKSPOOL_UI_PORT={}", ui_port),
      fmt::format("LARKSPOOL_USBIP_PORT={}", larkspool::testkit::free_port()),
      fmt::format("LARKSPOOL_RENDEZVOUS=127.0.0.1:{}", rendezvous_port),
      "LARKSPOOL_PUBLIC_IP_URLS=",
      fmt::format("LARKSPOOL_UPDATE_URL=http://127.0.0.1:{}", larkspool::testkit::free_port())};
  larkspool::testkit::add_sanitizer_settings(env);
  {
    // Declared before program and so destroyed after it: the program is stopped while its server
    // still runs.
    Child server({bin("larkspool-rendezvous").string(), "--listen", fmt::format("127.0.0.1:{}", rendezvous_port)}, env,
                 root / "rendezvous.out");
    ASSERT_TRUE(larkspool::testkit::eventually([&] { return larkspool::testkit::accepting(rendezvous_port); }))
        << read_file(root / "rendezvous.out");
    Child program({bin("larkspool").string()}, env, root / "larkspool.out");
    auto log = root / "data" / "Larkspool" / "larkspool-puente.log";

    // The token the start left for its account, then the page's host status: registered, with
    // the public address the server saw.
    std::smatch token;
    // The match holds iterators into this string, so it must outlive the poll and stay unchanged
    // while token is read. The pattern has to cover the whole file, 32 digits and a newline, so a
    // half-written token is polled again.
    std::string left;
    ASSERT_TRUE(larkspool::testkit::eventually([&] {
      left = read_file(root / "data" / "Larkspool" / fmt::format("ui-token-{}", ui_port));
      return std::regex_match(left, token, std::regex("([0-9a-f]{32})\n"));
    })) << left;
    std::string status;
    ASSERT_TRUE(larkspool::testkit::eventually([&] {
      status = larkspool::testkit::loopback_get(ui_port, "/__host?" + token[1].str(),
                                                larkspool::testkit::GetFrom::Page);
      return status.find(R"("public":"127.0.0.1")") != std::string::npos;
    })) << status
        << read_file(log);
    // What the user reads in the log, and the operator in the server's.
    EXPECT_TRUE(larkspool::testkit::eventually([&] {
      return read_file(log).find("fuera de casa: listo; desde la calle este PC se ve como 127.0.0.1") !=
             std::string::npos;
    })) << read_file(log);
    EXPECT_NE(read_file(root / "rendezvous.out").find("registered from 127.0.0.1"), std::string::npos);
  }
  fs::remove_all(root);
}

}  // namespace
