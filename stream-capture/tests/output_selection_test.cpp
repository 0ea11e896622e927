// Output enumeration and selection on a private two-screen Xvfb with synthetic outputs beside it.
#include "stream-capture/output_selection.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "platform/capture/capture_synthetic.h"
#include "testkit/desktop/private_xvfb.h"

namespace larkspool::stream_capture {
namespace {

std::vector<std::string> drain_logs(stream_contract::HostEventReceiver& receiver) {
  std::vector<std::string> texts;
  while (auto event = receiver.try_recv())
    if (auto* log = std::get_if<stream_contract::HostEvent::Log>(&event->value)) texts.push_back(log->text);
  return texts;
}

platform::SyntheticAdapter adapter(bool software, std::vector<platform::SyntheticOutput> outputs) {
  platform::SyntheticAdapter a;
  a.description = software ? "Software adapter" : "Synthetic adapter";
  a.software = software;
  a.outputs = std::move(outputs);
  return a;
}

platform::SyntheticOutput output(std::string name, bool attached = true) {
  return platform::SyntheticOutput{std::move(name), {2000, 0, 2100, 100}, attached};
}

class OutputSelection2Screens : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testkit::PrivateXvfb::start({{640, 480}, {320, 240}});
    ASSERT_TRUE(server.has_value()) << server.error().detail;
    xvfb_ = std::move(*server);
    auto hdr = output("\\\\.\\DISPLAY9");
    hdr.colour->colour_space = platform::colour_space_hdr10;
    synthetic_ = std::make_shared<platform::SyntheticCaptureSource>(std::vector{
        adapter(true, {output("\\\\.\\DISPLAY7")}), adapter(false, {output("\\\\.\\DISPLAY8", false), hdr})});
    system_ = platform::open_capture_system({xvfb_->display(), synthetic_});
  }

  std::unique_ptr<testkit::PrivateXvfb> xvfb_;
  std::shared_ptr<platform::SyntheticCaptureSource> synthetic_;
  std::shared_ptr<platform::CaptureSystem> system_;
};

TEST_F(OutputSelection2Screens, EachScreenIsAnOutputOfAdapterZero) {
  auto outputs = enumerate_dxgi_outputs(*system_);
  ASSERT_TRUE(outputs.has_value());
  ASSERT_EQ(outputs->size(), 5u);
  const auto& one = (*outputs)[0];
  const auto& two = (*outputs)[1];
  EXPECT_EQ(one.device_name, "\\\\.\\DISPLAY1");
  EXPECT_EQ(two.device_name, "\\\\.\\DISPLAY2");
  EXPECT_NE(one.adapter_name.find("(" + xvfb_->display() + ")"), std::string::npos) << one.adapter_name;
  EXPECT_EQ((std::array{one.left, one.top, one.right, one.bottom}), (std::array{0, 0, 640, 480}));
  EXPECT_EQ((std::array{two.left, two.top, two.right, two.bottom}), (std::array{640, 0, 960, 240}));
  for (const auto& o : {one, two}) {
    EXPECT_EQ(o.adapter_index, 0u);
    EXPECT_TRUE(o.attached);
    EXPECT_FALSE(o.software_adapter);
    EXPECT_FALSE(o.hdr);
  }
  EXPECT_EQ(two.output_index, 1u);
  EXPECT_TRUE((*outputs)[2].software_adapter);
  EXPECT_FALSE((*outputs)[3].attached);
  EXPECT_TRUE((*outputs)[4].hdr);
  EXPECT_EQ((*outputs)[4].adapter_index, 2u);
  EXPECT_EQ(primary_output_name(*system_), "\\\\.\\DISPLAY1");
}

TEST_F(OutputSelection2Screens, SelectionByName) {
  auto outputs = enumerate_dxgi_outputs(*system_);
  ASSERT_TRUE(outputs.has_value());
  struct Case {
    const char* wanted;
    OutputSelection want;
    const char* log;
  } cases[] = {
      {" \\\\.\\display2 ", {0, 1, "\\\\.\\DISPLAY2", 640, 0}, nullptr},
      {"\u3000\\\\.\\DISPLAY2\t", {0, 1, "\\\\.\\DISPLAY2", 640, 0}, nullptr},
      {"", {0, 0, "\\\\.\\DISPLAY1", 0, 0}, nullptr},
      {"\\\\.\\display7", {1, 0, "\\\\.\\DISPLAY7", 2000, 0}, nullptr},  // software, but named
      {"\\\\.\\DISPLAY8",
       {0, 0, "\\\\.\\DISPLAY1", 0, 0},
       "la pantalla elegida (\\\\.\\DISPLAY8) no está disponible; se transmite la principal"},
      {" \\\\.\\DISPLAY5",
       {0, 0, "\\\\.\\DISPLAY1", 0, 0},
       "la pantalla elegida (\\\\.\\DISPLAY5) no está disponible; se transmite la principal"},
      {"\\\\.\\DISPLAY22",
       {0, 0, "\\\\.\\DISPLAY1", 0, 0},
       "la pantalla elegida (\\\\.\\DISPLAY22) no está disponible; se transmite la principal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    auto [tx, rx] = core::mpsc_channel<stream_contract::HostEvent>();
    EXPECT_EQ(select_capture_output(*outputs, c.wanted, tx), c.want);
    auto logs = drain_logs(rx);
    if (c.log)
      EXPECT_EQ(logs, std::vector<std::string>{c.log});
    else
      EXPECT_TRUE(logs.empty());
  }
  auto opened = open_capture_output(*system_, OutputSelection{0, 1, "\\\\.\\DISPLAY2", 640, 0});
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->rect.width(), 320);
  auto gone = open_capture_output(*system_, OutputSelection{0, 2, "", 0, 0});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().key(), "capture.error.noSuchOutput");
}

TEST(OutputSelection, SoftwareAdaptersAreNeverTheDefault) {
  auto source = std::make_shared<platform::SyntheticCaptureSource>(
      std::vector{adapter(true, {output("\\\\.\\DISPLAY3")}), adapter(false, {output("\\\\.\\DISPLAY4")})});
  auto system = platform::open_capture_system({std::nullopt, source});
  auto outputs = enumerate_dxgi_outputs(*system);
  ASSERT_TRUE(outputs.has_value());
  auto [tx, rx] = core::mpsc_channel<stream_contract::HostEvent>();
  EXPECT_EQ(select_capture_output(*outputs, "", tx).device_name, "\\\\.\\DISPLAY4");
  EXPECT_EQ(primary_output_name(*system), "\\\\.\\DISPLAY4");
}

TEST(OutputSelection, NoAttachedOutputOpensTheFirstAndFails) {
  auto source = std::make_shared<platform::SyntheticCaptureSource>(
      std::vector{adapter(false, {output("\\\\.\\DISPLAY3", false)})});
  auto system = platform::open_capture_system({std::nullopt, source});
  auto outputs = enumerate_dxgi_outputs(*system);
  ASSERT_TRUE(outputs.has_value());
  auto [tx, rx] = core::mpsc_channel<stream_contract::HostEvent>();
  auto selection = select_capture_output(*outputs, "", tx);
  EXPECT_EQ(selection, OutputSelection{});
  auto opened = open_capture_output(*system, selection);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), "capture.error.outputNotAttached");
  EXPECT_FALSE(primary_output_name(*system).has_value());
}

TEST(OutputSelection, AnUnreadableOutputFailsTheWholeList) {
  auto broken = output("\\\\.\\DISPLAY4");
  broken.desc_failure = 0x887A0001;
  auto source = std::make_shared<platform::SyntheticCaptureSource>(
      std::vector{adapter(false, {output("\\\\.\\DISPLAY3"), broken})});
  auto system = platform::open_capture_system({std::nullopt, source});
  auto outputs = enumerate_dxgi_outputs(*system);
  ASSERT_FALSE(outputs.has_value());
  EXPECT_EQ(outputs.error().text(), "capture.error.system (0x887a0001)");
  EXPECT_FALSE(primary_output_name(*system).has_value());
}

// Takes CAP_SYS_NICE from the calling thread alone (capabilities are per thread), as for a user
// without the privilege.
bool drop_nice_privilege() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

int own_nice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

// What raise_video_priority did to a thread of its own that starts at `nice`: its line and the nice
// value the thread has afterwards.
struct Raised {
  bool set_up = false;
  std::string line;
  int nice = 0;
};
Raised raise_on_a_thread(int nice, bool privileged) {
  Raised out;
  std::thread([&] {
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice) != 0 || own_nice() != nice) return;
    if (!privileged && !drop_nice_privilege()) return;
    out.set_up = true;
    auto [events, receiver] = core::mpsc_channel<stream_contract::HostEvent>();
    raise_video_priority(events);
    out.nice = own_nice();
    auto lines = drain_logs(receiver);
    if (lines.size() == 1) out.line = lines[0];
  }).join();
  return out;
}

// The line names the threads' own priority as the system has it after the attempt: raised where
// the system lets it, left where it refuses, never lowered; no graphics card is named, since none
// has a priority here.
TEST(VideoPriority, TheLineSaysWhatTheThreadGot) {
  struct Case {
    int start;
    bool privileged;
    int nice_after;
    const char* obtained;
  } cases[] = {
      {0, true, -10, "alta (nice -10)"},
      {0, false, 0, "sin cambio (nice 0: subirla pide CAP_SYS_NICE o un límite RLIMIT_NICE)"},
      {-5, false, -5, "por encima de lo normal (nice -5)"},
      {-12, true, -12, "alta (nice -12)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("nice {} {}", c.start, c.privileged ? "with the privilege" : "without"));
    auto raised = raise_on_a_thread(c.start, c.privileged);
    if (!raised.set_up) GTEST_SKIP() << "this machine does not let the test set a thread's priority";
    EXPECT_EQ(raised.nice, c.nice_after);
    EXPECT_EQ(raised.line,
              fmt::format("prioridad de los hilos de vídeo (captura, composición y codificación): {}", c.obtained));
  }
}

}  // namespace
}  // namespace larkspool::stream_capture
