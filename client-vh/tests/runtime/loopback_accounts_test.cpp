// Every loopback listener of the program serves its own account alone: the interface and the
// local USB/IP server, met by real clients (curl, Linux's usbip tool) run as this account, as
// another one through setpriv, and over an IPv6 socket reaching 127.0.0.1 (::ffff:127.0.0.1). The
// USB/IP server also lets root in, whose attach tool hands the connection to the kernel.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "client-vh/context/cells.h"
#include "client-vh/tests/bridge_test_support.h"
#include "client-vh/tests/test_bridge_context.h"
#include "client-vh/tests/web/web_test_support.h"
#include "client-vh/usbip/local_usbip_server.h"
#include "platform/process/process.h"
#include "platform/usbip/usbip_tool.h"
#include "testkit/log/captured_log.h"
#include "testkit/phone/fake_phone_devices.h"
#include "testkit/process/other_account.h"
#include "usbip-protocol/device.h"

namespace larkspool::client_vh {
namespace {

using namespace test_support;

constexpr uid_t third_account = 65533;  // neither the server's nor root

usbip_protocol::ExportedDevice exported_pad() {
  auto summary = usbip_protocol::parse_device_descriptors(testkit::sample_pad_descriptors(0x045E, 0x02EA));
  return usbip_protocol::build_exported_device(*summary, usbip_protocol::SpeedFull);
}

struct Peer {
  std::optional<uid_t> account;  // none: the test's own (root)
  const char* address = "127.0.0.1";
};

std::string describe(const Peer& peer) {
  return fmt::format("{} over {}", peer.account ? "uid " + std::to_string(*peer.account) : std::string("root"),
                     peer.address);
}

platform::RunOutput run_as(const Peer& peer, std::vector<std::string> argv) {
  if (peer.account) {
    auto uid = std::to_string(*peer.account);
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups"});
  }
  auto run = platform::run_and_wait(argv, 60s);
  EXPECT_TRUE(run) << run.error().detail;
  return run ? *run : platform::RunOutput{};
}

std::string url_host(const char* address) {
  return std::string_view(address).find(':') == std::string_view::npos ? address : fmt::format("[{}]", address);
}

// The page, as curl asks for it: served is its 200; a closed connection is curl's empty reply.
bool interface_serves(std::uint16_t port, const Peer& peer) {
  auto run = run_as(
      peer, {"/usr/bin/curl", "-s", "-g", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30", "-H",
             fmt::format("Host: 127.0.0.1:{}", port), fmt::format("http://{}:{}/", url_host(peer.address), port)});
  return run.exit_code == 0 && run.out == "200";
}

// The device list, as Linux's usbip tool reads it.
bool usbip_serves(std::uint16_t port, const Peer& peer) {
  static const std::filesystem::path places[] = {"/usr/sbin/usbip", "/usr/bin/usbip", "/sbin/usbip"};
  auto tool = platform::find_tool(places, nullptr, "usbip");
  EXPECT_TRUE(tool) << "the usbip package is not installed";
  if (!tool) return false;
  auto run = run_as(peer, {tool->string(), "--tcp-port", std::to_string(port), "list", "-r", peer.address});
  return run.exit_code == 0 && run.out.find("1-1:") != std::string::npos;
}

struct Row {
  const char* listener;
  Peer peer;
  bool served;
};

TEST(LoopbackListeners, ServeTheirOwnAccountAlone) {
  if (!testkit::can_act_as_other_account()) GTEST_SKIP() << "only root can act as another account";
  testkit::CapturedLog log_;
  web_test::ServerHarness interface(test_bridge_context(false, log_.log()));
  client_vh::SwitchCells cells;
  IoThread io;
  auto acceptor = open_local_usbip_server(io.io().get_executor(), 0);
  ASSERT_TRUE(acceptor) << acceptor.error().detail;
  const auto usbip_port = acceptor->local_endpoint().port();
  std::atomic<int> imports{0};
  const auto device = exported_pad();  // the serving task holds it by reference
  auto served = io.spawn(serve_local_usbip(
      *acceptor, device, cells, cells.switch_generation(),
      [&](asio::ip::tcp::socket) -> asio::awaitable<ImportOutcome> {
        ++imports;
        co_return KeepServing{};
      },
      core::steady_awaiting_clock(), log_.log()));

  const Row rows[] = {
      {"interface", {}, true},
      {"interface", {std::nullopt, "::ffff:127.0.0.1"}, true},
      {"interface", {testkit::other_account}, false},
      {"interface", {testkit::other_account, "::ffff:127.0.0.1"}, false},
      {"USB/IP", {}, true},
      {"USB/IP", {std::nullopt, "::ffff:127.0.0.1"}, true},
      {"USB/IP", {testkit::other_account}, false},
      {"USB/IP", {testkit::other_account, "::ffff:127.0.0.1"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{}, {}", row.listener, describe(row.peer)));
    bool usbip = std::string_view(row.listener) == "USB/IP";
    EXPECT_EQ(usbip ? usbip_serves(usbip_port, row.peer) : interface_serves(interface.port(), row.peer), row.served);
  }

  // A stranger's import is closed before it is read: no attachment starts, and the session goes on.
  auto stolen = testkit::exchange_as_other_account(usbip_port, std::string("\x01\x11\x80\x03\0\0\0\0"
                                                                           "1-1",
                                                                           11) +
                                                                   std::string(29, '\0') + std::string(48, '\0'));
  EXPECT_EQ(stolen, std::optional<std::string>(""));
  EXPECT_EQ(imports, 0);
  EXPECT_EQ(served.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(has_log_line(
      log_,
      literal("USB/IP: se rechazan las conexiones de otras cuentas del equipo (la primera, de la cuenta 65534)")));
  cells.switch_server("elsewhere-" + std::to_string(cells.switch_generation()));
  EXPECT_TRUE(std::holds_alternative<SwitchRequested>(wait_result(served)));
}

// The program run by another account (here nobody): its own account and root are served, a third
// account is not. The server runs in a child that took that account before any thread started.
TEST(LoopbackListeners, TheUsbipServerOfAnotherAccountLetsRootIn) {
  if (!testkit::can_act_as_other_account()) GTEST_SKIP() << "only root can act as another account";
  testkit::OtherAccount program([](int to_test, int from_test) {
    client_vh::SwitchCells cells;
    IoThread io;
    auto acceptor = open_local_usbip_server(io.io().get_executor(), 0);
    if (!acceptor) return 1;
    auto line = std::to_string(acceptor->local_endpoint().port()) + "\n";
    const auto device = exported_pad();
    auto served = io.spawn(serve_local_usbip(
        *acceptor, device, cells, cells.switch_generation(),
        [](asio::ip::tcp::socket) -> asio::awaitable<ImportOutcome> { co_return KeepServing{}; },
        core::steady_awaiting_clock(), core::program_log()));
    if (::write(to_test, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
    char c;
    while (::read(from_test, &c, 1) > 0) {
    }
    ::_exit(0);  // the runtime is not wound down in a forked child
  });
  auto port_text = program.line();
  ASSERT_TRUE(port_text);
  auto port = static_cast<std::uint16_t>(std::stoi(*port_text));
  const Row rows[] = {
      {"USB/IP of uid 65534", {}, true},                        // root
      {"USB/IP of uid 65534", {testkit::other_account}, true},  // its own account
      {"USB/IP of uid 65534", {third_account}, false},          // anyone else
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{}, {}", row.listener, describe(row.peer)));
    EXPECT_EQ(usbip_serves(port, row.peer), row.served);
  }
}

}  // namespace
}  // namespace larkspool::client_vh
