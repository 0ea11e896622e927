// The program's starts and stops: a second start handing over, a stranger on the interface port, the
// autostart entry, a SIGTERM in the first instant, the guardian, one host for two starts.
#include "client-host/tests/program/program_rig.h"

namespace {

using namespace program_rig;

TEST_F(ProgramTest, SecondStartHandsOverAndExits) {
  std::uint16_t port = 0;
  int listener = listen_loopback(port);
  env_.push_back("QV_UI_PORT=" + std::to_string(port));
  // The running copy left its token for its account; the hand-over carries it.
  std::ofstream(data() / ("ui-token-" + std::to_string(port))) << "00112233445566778899aabbccddeeff\n";
  stderr_file_ = root_ / "stderr.txt";
  start({"--tray"});
  // Answered as the running copy's interface answers.
  EXPECT_EQ(
      answer_one(listener, R"({"ok":true})"),
      "GET /__activate?00112233445566778899aabbccddeeff HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(wait_exit(), 0);
  // Whoever started it by hand reads on the terminal why nothing new opened.
  EXPECT_EQ(read_file(stderr_file_),
            "Larkspool is already running: it was asked to show its window, and this copy ends.\n");
  env_.push_back("LANG=es_ES.UTF-8");
  start({});
  answer_one(listener, R"({"ok":true})");
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_EQ(read_file(stderr_file_),
            "Larkspool ya está en marcha: se le ha pedido que muestre su ventana y esta copia termina.\n");
  ::close(listener);
  EXPECT_NE(read_file(data() / "larkspool-puente.log")
                .find("aviso: la variable QV_UI_PORT está obsoleta; renómbrala a LARKSPOOL_UI_PORT"),
            std::string::npos);
}

TEST_F(ProgramTest, AStrangerOnTheInterfacePortIsNamedAndTheStartFails) {
  std::uint16_t port = 0;
  int listener = listen_loopback(port);
  env_.push_back("LARKSPOOL_UI_PORT=" + std::to_string(port));
  start({"--tray"});
  // Another program that answers anything it is asked.
  answer_one(listener, "hello");
  EXPECT_EQ(wait_exit(), 1);
  ::close(listener);
  EXPECT_TRUE(log_shows(std::regex("no arranca: el puerto de la interfaz 127\\.0\\.0\\.1:" + std::to_string(port) +
                                   " lo tiene otro programa \\(su respuesta no es la de este programa\\)")));
}

TEST_F(ProgramTest, AutostartEntryFollowsTheSetting) {
  std::uint16_t port = 0;
  int listener = listen_loopback(port);  // the start hands over at once after syncing the entry
  env_.push_back("LARKSPOOL_UI_PORT=" + std::to_string(port));
  auto entry = root_ / "config" / "autostart" / "larkspool.desktop";

  // The logon start is for the tray only with "Start in the tray" on.
  write_config("start_with_windows=1\nserver=127.0.0.1:7575\nservers=127.0.0.1:7575\n");
  start({});
  answer_one(listener, R"({"ok":true})");
  EXPECT_EQ(wait_exit(), 0);
  auto text = read_file(entry);
  EXPECT_NE(text.find("Exec=" + program().string() + "\n"), std::string::npos) << text;
  write_config("start_with_windows=1\nstart_hidden=1\nserver=127.0.0.1:7575\nservers=127.0.0.1:7575\n");
  start({});
  answer_one(listener, R"({"ok":true})");
  EXPECT_EQ(wait_exit(), 0);
  text = read_file(entry);
  EXPECT_NE(text.find("Exec=" + program().string() + " --tray\n"), std::string::npos) << text;

  write_config("start_with_windows=0\nserver=127.0.0.1:7575\nservers=127.0.0.1:7575\n");
  start({});
  answer_one(listener, R"({"ok":true})");
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_FALSE(fs::exists(entry));

  // An entry that cannot be written: the start goes on, and the log says why.
  fs::remove_all(root_ / "config" / "autostart");
  std::ofstream(root_ / "config" / "autostart") << "not a folder";
  write_config("start_with_windows=1\nserver=127.0.0.1:7575\nservers=127.0.0.1:7575\n");
  start({});
  answer_one(listener, R"({"ok":true})");
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_TRUE(log_shows(std::regex("no se pudo ajustar el inicio con la sesión: .+")));
  ::close(listener);
}

// A SIGTERM in the first instant of a start stops it in order: the signals are blocked from main's
// first instruction, so one that comes early waits for the thread that takes them.
TEST_F(ProgramTest, ASigtermInTheFirstInstantOfAStartStopsItInOrder) {
  write_config("server=127.0.0.1:7575\nservers=127.0.0.1:7575\n");
  {
    SCOPED_TRACE("while the start still hands over to a copy already running");
    std::uint16_t port = 0;
    int listener = listen_loopback(port);
    env_.push_back("LARKSPOOL_UI_PORT=" + std::to_string(port));
    start({"--tray"});
    // Its hand-over has connected: the start is far from taking its signals the old way.
    int connection = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(connection, 0);
    EXPECT_TRUE(takes_stop_signals(pid_));
    ::kill(pid_, SIGTERM);
    std::string head;
    char buffer[256];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}";
    (void)!::write(connection, answer.data(), answer.size());
    ::close(connection);
    EXPECT_EQ(wait_exit(), 0);  // handed over, never killed
    ::close(listener);
    env_.pop_back();
  }
  {
    SCOPED_TRACE("a start that goes on");
    env_.push_back("LARKSPOOL_UI_PORT=" + std::to_string(larkspool::testkit::free_port()));
    start({"--tray"});
    // As soon as its main runs: the very first thing it does is block them.
    ASSERT_TRUE(larkspool::testkit::eventually([&] { return takes_stop_signals(pid_); }));
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(wait_exit(), 0);
    auto log = read_file(data() / "larkspool-puente.log");
    auto asked = log.find("parada: SIGTERM; el programa termina en orden");
    EXPECT_NE(asked, std::string::npos) << log;
    EXPECT_NE(log.find("parada: terminado", asked), std::string::npos) << log;
  }
}

TEST_F(ProgramTest, GuardianWaitsForTheProcessThenEnds) {
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  pid_t watched = ::fork();
  if (watched == 0) {
    ::close(gate[1]);
    char byte;
    (void)!::read(gate[0], &byte, 1);  // lives until the test closes its end
    ::_exit(0);
  }
  ::close(gate[0]);
  start({"--guardian", std::to_string(watched)});
  // Watching: parked in poll on a pidfd of the process, and still there while it lives.
  EXPECT_TRUE(larkspool::testkit::eventually(
      [&] { return larkspool::testkit::holds_a_pidfd(pid_) && larkspool::testkit::blocked_in_poll(pid_, pid_); }));
  EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "the guardian ended while the process lived";
  ::close(gate[1]);
  int status = 0;
  ::waitpid(watched, &status, 0);
  // Nothing was left to put back: it ends with code 0.
  EXPECT_EQ(wait_exit(), 0);
}

TEST_F(ProgramTest, TheInterfacePortIsHeldSoASecondStartHandsOverAndOneHostRuns) {
  // The host on: only one copy may bind its fixed ports, in a network of the test's own (from here
  // on this test process and the programs it starts keep to it). Every endpoint stays on loopback.
  if (!larkspool::testkit::own_network()) GTEST_SKIP() << "a private network namespace needs root";
  constexpr std::uint16_t host_http_port = 7577;  // the host's own, from its configuration
  std::ofstream(data() / "config.ini") << "host_enabled=1\nserver=127.0.0.1:1\nservers=127.0.0.1:1\n";
  auto ui_port = larkspool::testkit::free_port();
  env_.push_back("LARKSPOOL_UI_PORT=" + std::to_string(ui_port));
  env_.push_back("LARKSPOOL_UPDATE_URL=http://127.0.0.1:1");
  env_.push_back("LARKSPOOL_RENDEZVOUS=127.0.0.1:1");
  pid_t first = start({"--tray"});
  ASSERT_TRUE(larkspool::testkit::eventually([&] { return accepts(host_http_port); }));

  // The running copy's interface answers the hand-over bytes, as nc sends them, with the token
  // it left in a file only its account reads.
  auto token_file = data() / ("ui-token-" + std::to_string(ui_port));
  EXPECT_EQ(fs::status(token_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto token = read_file(token_file);
  ASSERT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}\n"))) << token;
  token.pop_back();
  auto command = "printf 'GET /__activate?" + token +
                 " HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n' | nc -q 5 127.0.0.1 " +
                 std::to_string(ui_port);
  FILE* nc = ::popen(command.c_str(), "r");
  ASSERT_NE(nc, nullptr);
  std::string reply;
  char buffer[512];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, nc)) > 0;) reply.append(buffer, n);
  ::pclose(nc);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n{\"ok\":true}")) << reply;
  // Another account of the machine gets nothing from it, not even the page, token or not.
  if (larkspool::testkit::can_act_as_other_account()) {
    for (const std::string& target : {std::string("/"), "/__activate?" + token, "/config?" + token}) {
      SCOPED_TRACE(target);
      EXPECT_EQ(larkspool::testkit::exchange_as_other_account(ui_port,
                                                              "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
                std::optional<std::string>(""));
    }
  }

  start({"--tray"});
  EXPECT_EQ(wait_exit(), 0);  // the second copy handed over and ended
  pid_ = first;
  auto log = read_file(data() / "larkspool-puente.log");
  std::size_t listening = 0;
  for (auto at = log.find("host de streaming: escuchando en "); at != std::string::npos;
       at = log.find("host de streaming: escuchando en ", at + 1))
    ++listening;
  EXPECT_EQ(listening, 1u) << log;
  EXPECT_EQ(log.find("host.error.bind"), std::string::npos) << log;
  // The host's own files (its identity, its lists) are the user's alone like the rest.
  EXPECT_TRUE(fs::exists(data() / "host"));
  for (const auto& [path, mode] : modes_under(data())) EXPECT_EQ(mode & 077, 0u) << path << " " << std::oct << mode;

  // A connection that never finishes its head is closed once its ten seconds are up.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(ui_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  auto opened = std::chrono::steady_clock::now();
  ASSERT_EQ(::send(s, "GET / HTTP/1.1\r\n", 16, 0), 16);
  timeval guard{30, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  char byte;
  EXPECT_EQ(::recv(s, &byte, 1, 0), 0);  // closed, nothing written
  EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::seconds(9));
  ::close(s);
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(), 0);
}

}  // namespace
