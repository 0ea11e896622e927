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
  AttachedPort port_ = std::make_shared<std::atomic<std::uint32_t>>(0);
};

TEST_F(UsbipAttach, StalePortsOfThisBridgeAreDetachedBeforeTheAttach) {
  tool_.set("port.0", "usbip://127.0.0.1:3240/1-1\n");  // left by an earlier run: hub port 1
  tool_.set("port.1", "usbip://127.0.0.1:3241/1-1\n");  // another local port: left alone
  tool_.set("port.2", "usbip://127.0.0.1:3240/1-2\n");  // another bus id: left alone
  attach(3240);
  EXPECT_EQ(tool_.calls(),
            "port\n"
            "detach\t-p\t0\n"
            "--tcp-port\t3240\tattach\t-r\t127.0.0.1\t-b\t1-1\n"
            "port\n");
  EXPECT_EQ(port_->load(), 1u);  // the freed slot, reported from 1
  EXPECT_TRUE(attached());
  EXPECT_TRUE(has_log_line(log_, "driver: puerto 1 apuntaba a este puente; se suelta$"));
  EXPECT_TRUE(has_log_line(log_, "driver: detach del puerto 1: $"));
  EXPECT_TRUE(has_log_line(log_, literal("driver: adjuntado (puerto 1 del hub virtual)")));
  EXPECT_EQ(status(), std::nullopt);

  auto detached = io_.spawn(usbip_detach(UsbipParts(context_), port_->exchange(0)));
  wait_result(detached);
  EXPECT_FALSE(attached());
  EXPECT_FALSE(tool_.attached(0));
  EXPECT_TRUE(tool_.attached(1));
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
    port_->store(9);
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
    EXPECT_EQ(port_->load(), 9u);  // kept as it was
  }
}

TEST_F(UsbipAttach, DetachOfPortZeroRunsNothing) {
  tool_.set("port.0", "usbip://127.0.0.1:3240/1-1\n");
  attach(3240);
  ASSERT_TRUE(attached());
  std::string before = tool_.calls();
  auto detached = io_.spawn(usbip_detach(UsbipParts(context_), 0));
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
  EXPECT_EQ(port_->load(), 0u);
  EXPECT_FALSE(attached());
  // The abandoned run is ours to end.
  auto pid = std::stoi(read_file(tool_.state() / "hung.attach.pid"));
  ::kill(pid, SIGKILL);
}

TEST(AttachOutput, PortNumberOfTheLastLine) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"7\n", 7}, {"", 0}, {"\n\n", 0}, {"hola\n", 0}, {"a\n 12 \r\n\n", 12}, {"+3", 3}, {"++3", 0}, {"4294967296", 0},
  };
  for (auto [out, port] : cases) {
    SCOPED_TRACE(out);
    EXPECT_EQ(attach_output_port(out), port);
  }
}

TEST(AttachOutput, FailureDetailAndExitStatus) {
  EXPECT_EQ(attach_failure_detail("uno\ndos\n", "  \n"), "dos");
  EXPECT_EQ(attach_failure_detail("uno\n", "error: a\nerror: b\r\n"), "error: b");
  EXPECT_EQ(attach_failure_detail("", ""), "");
  EXPECT_EQ(exit_status_text(1), "exit code: 1");
  EXPECT_EQ(exit_status_text(137), "exit code: 137");  // ended by SIGKILL
  EXPECT_EQ(exit_status_text(-1), "exit code: unknown");
}

}  // namespace
}  // namespace larkspool::client_vh
