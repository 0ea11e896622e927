// Attach and detach through the stand-in usbip program on PATH, which records its arguments and
// prints what the Linux tool prints.
#include "client-vh/usbip/usbip_attach.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "client-vh/context/cells.h"
#include "client-vh/tests/bridge_test_support.h"
#include "client-vh/tests/test_bridge_context.h"
#include "testkit/log/captured_log.h"

namespace larkspool::client_vh {
namespace {

using namespace test_support;

class UsbipAttach : public ::testing::Test {
 protected:
  void SetUp() override { io_.watch_tool_runs(context_); }
  bool attached() { return context_.signals->usbip_attached.load(); }
  void attach(std::uint16_t usbip_port) {
    auto done = io_.spawn(usbip_attach(UsbipParts(context_), port_, 0ms, usbip_port, core::steady_awaiting_clock()));
    wait_result(done);
  }
  std::optional<std::string> status() { return context_.status->get().value(); }

  core::test_support::TempPlaces env_;
  StandInUsbip tool_{env_.root()};
  IoThread io_;
  testkit::CapturedLog log_;
  BridgeContext context_ = tool_.served(test_bridge_context(false, env_, log_.log()));
  AttachedPort port_ = no_attached_port();
};

// The log names ports as Linux numbers them, the numbers "usbip port" lists and "usbip detach -p"
// takes.
TEST_F(UsbipAttach, StalePortsOfThisBridgeAreDetachedBeforeTheAttach) {
  tool_.set("port.0", "usbip://127.0.0.1:3240/1-1\n");  // left by an earlier run
  tool_.set("port.1", "usbip://127.0.0.1:3241/1-1\n");  // another local port: left alone
  tool_.set("port.2", "usbip://127.0.0.1:3240/1-2\n");  // another bus id: left alone
  tool_.set("port.3", "usbip://127.0.0.2:3240/1-1\n");  // another host: left alone
  tool_.set("port.4", "usbip://127.0.0.1:3240/1-1\n");  // left by an earlier run
  attach(3240);
  EXPECT_EQ(tool_.calls(),
            "port\n"
            "detach\t-p\t0\n"
            "detach\t-p\t4\n"
            "--tcp-port\t3240\tattach\t-r\t127.0.0.1\t-b\t1-1\n"
            "port\n");
  EXPECT_EQ(port_->get().value_or(std::nullopt), platform::UsbipPort{0});  // the first free port
  EXPECT_TRUE(attached());
  EXPECT_TRUE(has_log_line(log_, "driver: puerto 0 apuntaba a este puente; se suelta$"));
  EXPECT_TRUE(has_log_line(log_, "driver: puerto 4 apuntaba a este puente; se suelta$"));
  EXPECT_TRUE(has_log_line(log_, literal("driver: detach del puerto 0: usbip: info: Port 0 is now detached!") + "$"));
  EXPECT_TRUE(has_log_line(log_, literal("driver: detach del puerto 4: usbip: info: Port 4 is now detached!") + "$"));
  EXPECT_TRUE(has_log_line(log_, literal("driver: adjuntado (puerto 0 del hub virtual)")));
  EXPECT_EQ(status(), std::nullopt);

  auto detached = io_.spawn(usbip_detach(UsbipParts(context_), take_attached_port(port_)));
  wait_result(detached);
  EXPECT_EQ(port_->get().value_or(std::nullopt), std::nullopt);
  EXPECT_FALSE(attached());
  EXPECT_FALSE(tool_.attached(0));
  EXPECT_TRUE(tool_.attached(1));
  EXPECT_TRUE(tool_.attached(2));
  EXPECT_TRUE(tool_.attached(3));
  EXPECT_FALSE(tool_.attached(4));
}

// A detach the tool refuses is logged with its words.
TEST_F(UsbipAttach, ARefusedDetachIsLogged) {
  auto detached = io_.spawn(usbip_detach(UsbipParts(context_), platform::UsbipPort{16}));
  wait_result(detached);
  EXPECT_TRUE(has_log_line(log_, literal("driver: detach: usbip detach -p 16 falló (exit code: 1): usbip: error: "
                                         "Invalid port 16 > maxports 16") +
                                     "$"));
}

// The status keeps its Spanish words and carries the page's key: the advice's kind when the vhci
// folder shows what is missing, with its path and reason as values, and what failed by a key of its own.
TEST_F(UsbipAttach, AFailedAttachIsLoggedAndShownWithItsLastLine) {
  struct Case {
    bool folder;
    const char* key;
  };
  const Case cases[] = {{true, "main.status.attachFailed"}, {false, "main.status.attachFailed.vhci"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto folder = env_.root() / (c.folder ? "vhci" : "no-vhci");
    if (c.folder) {
      std::filesystem::create_directories(folder);
      for (const char* name : {"attach", "detach"}) std::ofstream(folder / name) << "";
    }
    context_.places.platform.vhci_dir = folder.string();
    context_.status->set(std::nullopt);
    tool_.set("attach.exit", "1");
    tool_.set("attach.out", "usbip: conectando\nusbip: el puerto no responde\n");
    (void)port_->set(platform::UsbipPort{9});
    attach(3240);
    auto advice = attach_advice(folder);
    const std::string text = "usbip attach falló (exit code: 1): usbip: el puerto no responde";
    EXPECT_TRUE(has_log_line(log_, literal("driver: " + text) + "$"));
    // What failed, by the page's key, with the tool's own line as it wrote it.
    std::string values =
        "{\"detail\":\"" + text +
        "\",\"detailKey\":\"main.attach.why.exit\",\"code\":\"1\",\"said\":\"usbip: el puerto no responde\"";
    if (!c.folder)
      values += ",\"path\":\"" + folder.string() + "\",\"why\":\"" + std::strerror(ENOENT) +
                "\",\"whyKey\":\"sys.ENOENT\"";
    values += "}";
    EXPECT_EQ(status(),
              std::optional<std::string>("{\"text\":\"Linux no ha adjuntado el mando: " + text + ". " + advice +
                                         "\",\"online\":true,\"key\":\"" + c.key + "\",\"values\":" + values + "}"));
    EXPECT_EQ(port_->get().value_or(std::nullopt), platform::UsbipPort{9});  // kept as it was
  }
}

// The tool attached, but the port was free again before its listing: nothing is held, and the
// status says what happened in the tool's terms, not as a run that failed.
TEST_F(UsbipAttach, AnAttachTheListingNoLongerNamesHoldsNothing) {
  tool_.set("attach.dropped", "");
  attach(3240);
  EXPECT_FALSE(attached());
  EXPECT_EQ(port_->get().value_or(std::nullopt), std::nullopt);
  const std::string text = "usbip port ya no nombra el adjunto a usbip://127.0.0.1:3240/1-1";
  EXPECT_TRUE(has_log_line(log_, literal("driver: " + text) + "$"));
  auto shown = status();
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->find("\"values\":{\"detail\":\"" + text + "\""), std::string::npos) << *shown;
  EXPECT_EQ(shown->find("detailKey"), std::string::npos) << *shown;
}

TEST_F(UsbipAttach, DetachOfNoPortRunsNothing) {
  tool_.set("port.0", "usbip://127.0.0.1:3240/1-1\n");
  attach(3240);
  ASSERT_TRUE(attached());
  std::string before = tool_.calls();
  auto detached = io_.spawn(usbip_detach(UsbipParts(context_), std::nullopt));
  wait_result(detached);
  EXPECT_FALSE(attached());
  EXPECT_EQ(tool_.calls(), before);
}

TEST_F(UsbipAttach, ASwitchEndsTheWaitForAToolThatHangs) {
  tool_.set("hang.attach", "");
  auto seen = context_.cells->switch_generation();
  auto done = io_.spawn(usbip_attach(UsbipParts(context_), port_, 0ms, 3240, core::steady_awaiting_clock(), seen));
  ASSERT_TRUE(eventually([&] { return fs::exists(tool_.state() / "hung.attach.pid"); }));
  context_.cells->switch_server("otro-" + std::to_string(seen));
  wait_result(done);
  EXPECT_EQ(port_->get().value_or(std::nullopt), std::nullopt);
  EXPECT_FALSE(attached());
  // The abandoned run is ours to end.
  auto pid = std::stoi(read_file(tool_.state() / "hung.attach.pid"));
  ::kill(pid, SIGKILL);
}

TEST(AttachOutput, ExitStatus) {
  EXPECT_EQ(exit_status_text(1), "exit code: 1");
  EXPECT_EQ(exit_status_text(137), "exit code: 137");  // ended by SIGKILL
  EXPECT_EQ(exit_status_text(-1), "exit code: unknown");
}

}  // namespace
}  // namespace larkspool::client_vh
