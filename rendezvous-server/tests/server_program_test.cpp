// larkspool-rendezvous as a program: its command line, its log (standard error alone, each line
// stamped with date and time in UTC, no file written) and its descriptor limit.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testkit/eventually.h"
#include "testkit/net/ports.h"
#include "testkit/process/child_environment.h"
#include "testkit/rendezvous/test_caller.h"
#include "testkit/rendezvous/test_pc.h"

namespace {

namespace fs = std::filesystem;
namespace tk = larkspool::testkit;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every regular file under `root`.
std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  return files;
}

// A folder of its own for one run: the homes and data folders a program could write to point
// inside it, and its standard output and error land beside them.
class Sandbox {
 public:
  Sandbox() : root_(fs::temp_directory_path() / fmt::format("larkspool-rendezvous-{}-{}", ::getpid(), next_++)) {
    fs::remove_all(root_);
    for (auto dir : {"home", "data", "config", "state", "out"}) fs::create_directories(root_ / dir);
  }
  ~Sandbox() { fs::remove_all(root_); }
  std::vector<std::string> env() const {
    std::vector<std::string> env{"HOME=" + (root_ / "home").string(),
                                 "LOCALAPPDATA=" + (root_ / "data").string(),
                                 "XDG_DATA_HOME=" + (root_ / "data").string(),
                                 "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                 "XDG_STATE_HOME=" + (root_ / "state").string(),
                                 "PATH=/usr/bin:/bin"};
    tk::add_sanitizer_settings(env);
    return env;
  }
  fs::path out() const { return root_ / "out" / "stdout"; }
  fs::path err() const { return root_ / "out" / "stderr"; }
  // What the program wrote outside its two streams.
  std::vector<std::string> written() const {
    std::vector<std::string> files;
    for (auto dir : {"home", "data", "config", "state"}) {
      for (auto& file : files_under(root_ / dir)) files.push_back(std::move(file));
    }
    return files;
  }

 private:
  static inline int next_ = 0;
  fs::path root_;
};

// The server program with its arguments, under a descriptor limit when one is given.
class Program {
 public:
  Program(std::vector<std::string> args, const Sandbox& sandbox, std::optional<rlimit> files = std::nullopt) {
    args.insert(args.begin(), (fs::read_symlink("/proc/self/exe").parent_path() / "larkspool-rendezvous").string());
    auto env = sandbox.env();
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    auto out = sandbox.out().string();
    auto err = sandbox.err().string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only calls a forked child of a threaded program may make.
      if (files && ::setrlimit(RLIMIT_NOFILE, &*files) != 0) ::_exit(126);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Program() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The exit code once it ended by itself or after SIGTERM; none when it did not end.
  std::optional<int> wait(bool terminate = false) {
    if (terminate) ::kill(pid_, SIGTERM);
    tk::eventually([&] {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
      status_ = status;
      return true;
    });
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The server has bound its port.
bool wait_listening(std::uint16_t port) {
  return tk::eventually([&] { return tk::accepting(port); });
}

TEST(ServerProgram, HelpAndVersionPrintAndEndAndAnUnknownOptionIsRefused) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // a part of standard output
    std::string err;  // a part of standard error
  };
  const Case cases[] = {
      {{"--help"}, 0, "usage: larkspool-rendezvous [--listen ADDR:PORT]", ""},
      {{"-h"}, 0, "usage: larkspool-rendezvous", ""},
      {{"--version"}, 0, "larkspool-rendezvous 1.0.1\n", ""},
      {{"--listen", "127.0.0.1:1", "--version"}, 0, "larkspool-rendezvous 1.0.1\n", ""},
      {{"--bogus"}, 2, "", "larkspool-rendezvous: unknown option --bogus (see --help)\n"},
      {{"help"}, 2, "", "larkspool-rendezvous: unknown option help (see --help)\n"},
      {{"--listen"}, 2, "", "larkspool-rendezvous: --listen needs ADDR:PORT (see --help)\n"},
      {{"--listen", "nowhere"}, 2, "", "larkspool-rendezvous: --listen nowhere: ADDR:PORT expected\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Sandbox sandbox;
    Program program(c.args, sandbox);
    EXPECT_EQ(program.wait(), std::optional<int>(c.code));
    auto out = read_file(sandbox.out());
    auto err = read_file(sandbox.err());
    if (c.out.empty())
      EXPECT_EQ(out, "");
    else
      EXPECT_NE(out.find(c.out), std::string::npos) << out;
    if (c.err.empty())
      EXPECT_EQ(err, "");
    else
      EXPECT_EQ(err, c.err);
    EXPECT_EQ(sandbox.written(), std::vector<std::string>());
  }
}

TEST(ServerProgram, ItLogsToStandardErrorWithDateAndTimeInUtcAndWritesNoFile) {
  Sandbox sandbox;
  auto port = tk::free_port();
  Program program({"--listen", fmt::format("127.0.0.1:{}", port)}, sandbox);
  ASSERT_TRUE(wait_listening(port)) << read_file(sandbox.err());
  auto key = tk::make_pc_key();
  ASSERT_TRUE(key.has_value());
  {
    auto pc = tk::TestPc::connect(port);
    ASSERT_TRUE(pc.has_value());
    // A name with a line break of its own stays inside its log line.
    ASSERT_TRUE((*pc)->register_as("PC-1\nrendezvous: forged", *key));
  }
  ASSERT_TRUE(tk::eventually([&] { return read_file(sandbox.err()).find("is gone") != std::string::npos; }));
  EXPECT_EQ(program.wait(true), std::optional<int>(0));

  auto err = read_file(sandbox.err());
  std::istringstream lines(err);
  const std::regex stamped(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z rendezvous: .*)");
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) EXPECT_TRUE(std::regex_match(line, stamped)) << line;
  EXPECT_GE(count, 4u) << err;  // listening, registered, gone, stopped
  EXPECT_NE(err.find(fmt::format("PC PC-1\\x0arendezvous: forged ({}) registered from 127.0.0.1", key->tag)),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("rendezvous: stopped"), std::string::npos);
  EXPECT_EQ(read_file(sandbox.out()), "");
  EXPECT_EQ(sandbox.written(), std::vector<std::string>());
}

// Under a soft descriptor limit the server raises the limit to the hard one and derives its places
// from what that leaves room for: past them a connection gets a line, never silence (the oldest of
// a crowd from one /24 gives way to a PC from another), and the PC registers.
TEST(ServerProgram, ItRaisesItsDescriptorLimitAndAConnectionPastWhatItHoldsGetsALine) {
  struct Case {
    std::string what;
    rlim_t soft;
    rlim_t hard;
    std::string log;       // a line the server writes at start
    std::size_t unproven;  // the places of connections yet to say what they are
  };
  const Case cases[] = {
      {"soft 48 of hard 256", 48, 256, "rendezvous: at most 240 connections: the descriptor limit is 256", 30},
      {"soft and hard 64", 64, 64,
       "rendezvous: at most 48 connections: the descriptor limit is 64; places for 4 PCs (8 calls each) and 6 "
       "unproven connections",
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    auto port = tk::free_port();
    Program program({"--listen", fmt::format("127.0.0.1:{}", port)}, sandbox, rlimit{c.soft, c.hard});
    // More connections than the soft limit holds, each from an address of its own. The first is
    // tried until the server listens, so no probe's connection takes a place and frees it later.
    std::vector<std::unique_ptr<tk::LinePeer>> crowd;
    ASSERT_TRUE(tk::eventually([&] {
      auto peer = tk::LinePeer::connect(port, 0, "127.0.1.1");
      if (peer) crowd.push_back(std::move(*peer));
      return !crowd.empty();
    })) << read_file(sandbox.err());
    for (int i = 1; i < 60; ++i) {
      auto peer = tk::LinePeer::connect(port, 0, fmt::format("127.0.1.{}", i + 1));
      ASSERT_TRUE(peer.has_value()) << i;
      crowd.push_back(std::move(*peer));
    }
    auto key = tk::make_pc_key();
    ASSERT_TRUE(key.has_value());
    auto pc = tk::TestPc::connect(port);
    ASSERT_TRUE(pc.has_value());
    EXPECT_TRUE((*pc)->register_as("PC-1", *key)) << read_file(sandbox.err());
    // Whoever lost a place, or found none, was told so: all but the places' worth.
    auto told = [&] {
      std::size_t n = 0;
      for (const auto& peer : crowd) {
        for (const auto& line : peer->lines()) n += tk::json_text_member(line, "t") == "error";
      }
      return n;
    };
    EXPECT_TRUE(tk::eventually([&] { return told() >= crowd.size() - c.unproven; })) << told();
    EXPECT_NE(read_file(sandbox.err()).find(c.log), std::string::npos) << read_file(sandbox.err());
    EXPECT_EQ(program.wait(true), std::optional<int>(0));
  }
}

}  // namespace
