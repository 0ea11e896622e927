/*
 * Exercises what a start decides before the program is up: which verb, server, language, ports and
 * visibility its arguments and environment ask for, who holds the interface port, and whether a
 * running copy takes over. The parsing tests feed tables of plain values to functions and compare
 * results. The port tests use real loopback sockets, since the answers depend on what the kernel
 * does with bound, listening and closed sockets. The hand-over tests put a peer on a port and
 * check both sides: the result hand_over returns and, where the peer records it, what the peer
 * heard.
 */
#include "client-host/startup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "client-host/options.h"
#include "core/log/log.h"
#include "testkit/process/other_account.h"

namespace larkspool::client_host {
namespace {

// One command line and the choice expected from it. The pid stays 0 in every row whose verb is not
// Guardian, so a rejected number must not leak out through guardian_pid.
struct VerbCase {
  std::vector<std::string> args;
  Verb verb;
  std::uint32_t pid;
};

TEST(ChooseVerb, FixedOrderAndGuardianNumbers) {
  // The verbs have a precedence of their own, whatever the order of the words: restoring displays
  // wins although the removal is written first. A guardian number must fit 32 bits, so 4294967295
  // is taken and 4294967296 is not; a leading plus is allowed, a minus is not. An unusable number
  // only drops the guardian, and a later verb can still be chosen, as the row with abc and the
  // install option shows.
  const VerbCase cases[] = {
      {{}, Verb::None, 0},
      {{"--quitar-pantalla-virtual", "--restaurar-pantallas"}, Verb::RestoreDisplays, 0},
      {{"--guardian"}, Verb::None, 0},
      {{"--guardian", "abc"}, Verb::None, 0},
      {{"--guardian", "-5"}, Verb::None, 0},
      {{"--guardian", "+"}, Verb::None, 0},
      {{"--guardian", ""}, Verb::None, 0},
      {{"--guardian", "4294967296"}, Verb::None, 0},
      {{"--guardian", "4294967295"}, Verb::Guardian, 4294967295u},
      {{"--guardian", "+42"}, Verb::Guardian, 42},
      {{"--guardian", "x", "--guardian", "7"}, Verb::None, 0},  // only the first occurrence counts
      {{"--guardian", "abc", "--instalar-pantalla-virtual"}, Verb::InstallVirtualDisplay, 0},
      {{"--guardian", "9", "--instalar-pantalla-virtual"}, Verb::Guardian, 9},
      {{"--quitar-pantalla-virtual"}, Verb::RemoveVirtualDisplay, 0},
      {{"--Restaurar-pantallas"}, Verb::None, 0},
  };
  for (const auto& c : cases) {
    // The rows share the same checks, so the trace is what tells which arguments failed.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = choose_verb(c.args);
    EXPECT_EQ(got.verb, c.verb);
    EXPECT_EQ(got.guardian_pid, c.pid);
  }
}

TEST(ReadCommandLine, HelpVersionAndUnknownOptionsComeFirst) {
  struct Case {
    std::vector<std::string> args;
    Ask ask;
    // The offending word exactly as typed, the first one when several are unknown; empty for each
    // answer other than Refuse.
    std::string refused;
  };
  // Options match whole and case-sensitively, so --TRAY and --help=1 are refused. A lone dash
  // counts as an unknown option, not as a server. For --tray -x --y the word reported is -x.
  const Case cases[] = {
      {{}, Ask::Run, ""},
      {{"10.0.0.2:7575", "--tray"}, Ask::Run, ""},
      {{"--hidden", "--minimized", "--restaurar-pantallas"}, Ask::Run, ""},
      {{"--help"}, Ask::Help, ""},
      {{"-h", "--bogus"}, Ask::Help, ""},
      {{"--tray", "--version"}, Ask::Version, ""},
      {{"-V"}, Ask::Version, ""},
      {{"--bogus"}, Ask::Refuse, "--bogus"},
      {{"--tray", "-x", "--y"}, Ask::Refuse, "-x"},
      {{"--TRAY"}, Ask::Refuse, "--TRAY"},
      {{"--help=1"}, Ask::Refuse, "--help=1"},
      {{"-"}, Ask::Refuse, "-"},
      // the guardian's number is its own, even when it looks like an option
      {{"--guardian", "-5"}, Ask::Run, ""},
      {{"--guardian"}, Ask::Run, ""},
      {{"--guardian", "1", "-q"}, Ask::Refuse, "-q"},
      // `help` alone asks for help; beside other words it stays a phone server
      {{"help"}, Ask::Help, ""},
      {{"help", "--tray"}, Ask::Run, ""},
      {{"help:7575"}, Ask::Run, ""},
      {{"version"}, Ask::Run, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = read_command_line(c.args);
    EXPECT_EQ(got.ask, c.ask);
    EXPECT_EQ(got.refused, c.refused);
  }
}

TEST(HelpText, NamesEveryOptionTheProgramKnows) {
  // Both languages must name the same options, so a translation that drops one fails here.
  for (bool spanish : {false, true}) {
    auto text = help_text("larkspool", spanish);
    for (const char* option : {"--tray", "--hidden", "--minimized", "--restaurar-pantallas", "--guardian",
                               "--instalar-pantalla-virtual", "--quitar-pantalla-virtual", "--help", "--version"}) {
      EXPECT_NE(text.find(option), std::string::npos) << option;
      // every option the help names is one the program takes
      if (std::string_view(option) != "--help" && std::string_view(option) != "--version") {
        // The option is passed alone. That works for --guardian too, because a missing number does
        // not make the command line refused.
        EXPECT_EQ(read_command_line({option}).ask, Ask::Run) << option;
      }
    }
  }
}

// An argument that is present but empty still counts as the server and hides the saved one. The
// word after --guardian is not set aside here, so abc becomes the server.
TEST(ChooseServer, FirstNonOptionArgumentElseSaved) {
  EXPECT_EQ(choose_server({}, "a:1"), "a:1");
  EXPECT_EQ(choose_server({"--tray", "b:2", "c:3"}, "a:1"), "b:2");
  EXPECT_EQ(choose_server({"--guardian", "abc"}, "a:1"), "abc");
  EXPECT_EQ(choose_server({"", "b:2"}, "a:1"), "");
}

// Either flag or the saved setting is enough by itself, and the flags match only in lower case.
TEST(HiddenStart, ExactFlagsOrSetting) {
  EXPECT_FALSE(hidden_start({"--TRAY", "--Hidden"}, false));
  EXPECT_TRUE(hidden_start({"--minimized"}, false));
  EXPECT_TRUE(hidden_start({"--tray"}, false));
  EXPECT_TRUE(hidden_start({}, true));
}

// A null pointer stands for a variable that is not set, which differs from one set to a bad value.
// A note is expected only where the old name supplied the port.
struct PortCase {
  const char* fresh;
  const char* old;
  std::uint16_t want;
  bool notes_obsolete;
};

TEST(ReadPort, NewNameThenOldNameThenDefault) {
  // A value that is no valid port counts as if it were not set: 70000 is above 65535, so the old
  // name's 7600 is used, while abc with no old name falls to 7580. A leading space or minus is
  // rejected, but +03240 reads as decimal 3240. Zero is a valid port, not a missing one.
  const PortCase cases[] = {
      {"70000", "7600", 7600, true}, {"abc", nullptr, 7580, false},   {" 7581", nullptr, 7580, false},
      {"-1", nullptr, 7580, false},  {"7601", "7602", 7601, false},   {"+03240", nullptr, 3240, false},
      {"0", nullptr, 0, false},  // the system chooses; the program uses the port it got
      {nullptr, "0", 0, true},       {nullptr, nullptr, 7580, false},
  };
  for (const auto& c : cases) {
    // Building a std::string from a null pointer is undefined, so unset variables are shown as a
    // dash.
    SCOPED_TRACE(std::string(c.fresh ? c.fresh : "-") + " / " + (c.old ? c.old : "-"));
    auto read = read_port("T_NEW_PORT", c.fresh, "T_OLD_PORT", c.old, 7580);
    EXPECT_EQ(read.port, c.want);
    EXPECT_EQ(read.note.has_value(), c.notes_obsolete);
    if (c.notes_obsolete) {
      // With value_or a missing note fails the comparison instead of reading an empty optional.
      EXPECT_EQ(read.note.value_or(""), "aviso: la variable T_OLD_PORT está obsoleta; renómbrala a T_NEW_PORT");
    }
  }
}

TEST(SpanishLocale, TheFirstLanguageVariableSetDecides) {
  // The variables are consulted in the order all, messages, lang. An empty one is passed over, but
  // any other value decides even when it is not Spanish: C in the first place hides es_ES in the
  // last. The region does not matter, as es_MX shows.
  struct Case {
    Locale locale;
    bool spanish;
  } cases[] = {
      {{}, false},
      {{"", "", "es_ES.UTF-8"}, true},
      {{"C", "", "es_ES.UTF-8"}, false},
      {{"", "es_MX", "en_US"}, true},
      {{"en_GB", "es_ES", "es_ES"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(spanish_locale(c.locale), c.spanish) << c.locale.all << "/" << c.locale.messages << "/" << c.locale.lang;
}

// Another listener on the address, of this program or not, is another copy; once it goes the
// port is free to claim.
TEST(ClaimInterfacePort, TakenOnlyWhileTheAddressIsHeld) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, so bind picks a free one and getsockname below tells which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  socklen_t len = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &len);
  auto port = ntohs(address.sin_port);

  // The claim has three outcomes: an error, a success holding no descriptor when the address is
  // already in use, and a success holding the descriptor that keeps the port. The tests therefore
  // check the outer result before the inner one.
  auto taken = claim_interface_port(port);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->has_value());
  ::close(s);
  auto free_now = claim_interface_port(port);
  ASSERT_TRUE(free_now && *free_now);
  ::close(**free_now);
}

// A bind that fails for want of permission must come back as an error, not as the empty success
// that means another copy is running. Root could bind the port, so the case cannot arise there.
TEST(ClaimInterfacePort, OtherBindFailuresAreErrors) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may bind privileged ports";
  auto result = claim_interface_port(80);
  EXPECT_FALSE(result.has_value());
}

// The descriptor is the claim: the port stays taken while it is open, and the caller closes it to
// let go.
TEST(ClaimInterfacePort, TheClaimHoldsThePortUntilReleased) {
  auto first = claim_interface_port(0);  // port 0: any free one, to learn it
  ASSERT_TRUE(first && *first);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(**first, reinterpret_cast<sockaddr*>(&address), &length);
  auto port = ntohs(address.sin_port);
  auto second = claim_interface_port(port);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());                     // another copy holds it
  EXPECT_NE(::fcntl(**first, F_GETFD) & FD_CLOEXEC, 0);  // launched programs never inherit it
  EXPECT_EQ(bound_port(**first), port);
  ::close(**first);
  auto again = claim_interface_port(port);
  ASSERT_TRUE(again && *again);
  ::close(**again);
}

// What a peer needs once the port accepts is left while nothing can connect yet: a second start
// that reaches the port finds the token's file.
TEST(ClaimInterfacePort, ThePortAcceptsOnlyAfterWhatRunsBeforeListening) {
  std::optional<std::uint16_t> seen;
  int refused_errno = 0;
  // The callback runs between bind and listen. The port number is already known then, but the
  // kernel still turns connections away, which the probe records from inside the callback.
  auto claimed = claim_interface_port(0, [&](std::uint16_t bound) {
    seen = bound;
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(bound);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The errno is saved before close can overwrite it. Should the connection succeed,
    // refused_errno stays 0 and the check after the claim fails.
    if (::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) refused_errno = errno;
    ::close(probe);
  });
  ASSERT_TRUE(claimed && *claimed);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(bound_port(**claimed), *seen);  // the port the system chose, not 0
  EXPECT_EQ(refused_errno, ECONNREFUSED);   // nothing accepted before it ran
  ::close(**claimed);
}

// One connection on a loopback listener, answered with `answer` once the request head is in (none:
// the connection is held silent until the peer goes).
class OnePeer {
 public:
  explicit OnePeer(std::optional<std::string> answer, bool listening = true) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t len = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &len);
    port_ = ntohs(address.sin_port);
    if (!listening) return;  // bound only: the port is taken, but nothing accepts
    EXPECT_EQ(::listen(listener_, 1), 0);
    // The thread uses the object through this, so the object must outlive it; the destructor joins
    // before the members go.
    thread_ = std::thread([this, answer = std::move(answer)] {
      int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      std::string head;
      char buffer[256];
      // The request may arrive in several pieces, so reading goes on until the blank line that
      // ends the head, or until the peer closes or fails.
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = ::read(connection, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      received_ = head;
      // This tests whether there is an answer at all, not whether it has text: an empty string
      // writes nothing and closes at once, while no answer keeps the connection open.
      if (answer) {
        (void)!::write(connection, answer->data(), answer->size());
      } else {
        while (::read(connection, buffer, sizeof buffer) > 0) {
        }
      }
      ::close(connection);
    });
  }
  // Shutting the listener down wakes a thread still blocked in accept, which then returns with an
  // error. Without it the join would hang when nobody ever connected. The descriptor is closed
  // only after the join, so the thread cannot use a number that was already given back.
  ~OnePeer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // Joining first makes the thread's write to received_ visible and complete. Call it only once a
  // client has connected, or it waits in accept.
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string received_;
};

// The length of 11 is exactly that of the JSON body, so a byte added after it makes a different
// answer.
constexpr std::string_view ours =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}";

TEST(HandOver, TheRunningCopyAnswersAsOurInterfaceDoes) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  OnePeer peer{std::string(ours)};
  auto handed = hand_over(peer.port(), token);
  EXPECT_TRUE(handed) << handed.error().detail;
  EXPECT_EQ(peer.received(), "GET /__activate?" + token + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  // Without a token to read, the request goes as it is.
  EXPECT_EQ(activate_request(""), "GET /__activate HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

// Another account's program answering exactly as the running copy does: its port is not ours, it
// never hears from this start (so never sees the token), and the start is told who holds it.
TEST(HandOver, AnExactImitationFromAnotherAccountIsAStranger) {
  if (!testkit::can_act_as_other_account()) GTEST_SKIP() << "only root can act as another account";
  // The function sends its port as a first line, then serves connections until the test speaks or
  // closes its end; either shows up in revents.
  testkit::OtherAccount imitation([](int to_test, int from_test) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 4) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return 1;
    auto text = std::to_string(ntohs(address.sin_port)) + "\n";
    if (::write(to_test, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
    for (;;) {
      pollfd ready[2] = {{s, POLLIN, 0}, {from_test, POLLIN, 0}};
      if (::poll(ready, 2, -1) <= 0 || ready[1].revents != 0) return 0;  // the test is done
      int connection = ::accept(s, nullptr, nullptr);
      char buffer[512];
      auto n = ::read(connection, buffer, sizeof buffer);
      (void)!::write(connection, ours.data(), ours.size());
      ::close(connection);
      // Only received bytes are reported. A connection opened and closed without a word leaves no
      // line, so hand_over may connect to find out who is there.
      if (n > 0) (void)!::write(to_test, "heard\n", 6);
    }
  });
  auto port_text = imitation.line();
  ASSERT_TRUE(port_text.has_value());
  auto port = static_cast<std::uint16_t>(std::stoi(*port_text));
  auto handed = hand_over(port, "0123456789abcdef0123456789abcdef");
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error().code, core::Errc::refused);
  EXPECT_EQ(handed.error().detail, "es de otra cuenta del equipo (uid 65534)");
  // This ends the serving loop. The port line was already taken by line(), so any output left
  // would be a report of something heard.
  imitation.tell("done");
  EXPECT_EQ(imitation.output(), std::optional<std::string>(""));  // it heard nothing
}

struct SquatterCase {
  const char* name;
  std::optional<std::string> answer;
  bool listening;
  core::Errc code;
};

TEST(HandOver, AnythingElseOnThePortIsAStranger) {
  // The first two rows each get one half right: the proper status with another body, then the
  // proper body with another status. The error code tells a wrong answer (invalid) from silence
  // (timeout) and from a port where nothing accepts (unavailable).
  const SquatterCase cases[] = {
      {"any page", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, core::Errc::invalid},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 11\r\n\r\n{\"ok\":true}", true, core::Errc::invalid},
      {"our body after more", std::string(ours) + "\n", true, core::Errc::invalid},
      {"closes at once", "", true, core::Errc::invalid},
      {"never answers", std::nullopt, true, core::Errc::timeout},
      {"bound, not listening", std::nullopt, false, core::Errc::unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OnePeer peer{c.answer, c.listening};
    // Only the silent one is ever ended by the limit, so it alone gets a short one.
    auto limit = c.answer || !c.listening ? hand_over_answer_limit : std::chrono::milliseconds(300);
    auto handed = hand_over(peer.port(), "", limit);
    ASSERT_FALSE(handed);
    EXPECT_EQ(handed.error().code, c.code) << handed.error().detail;
  }
}

}  // namespace
}  // namespace larkspool::client_host
