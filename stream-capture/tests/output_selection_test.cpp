// Output listing and selection on a private two-screen Xvfb.
#include "stream-capture/output_selection.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "testkit/desktop/private_xvfb.h"

namespace larkspool::stream_capture {
namespace {

std::vector<std::string> drain_logs(stream_contract::HostEventReceiver& receiver) {
  std::vector<std::string> texts;
  while (auto event = receiver.try_recv())
    if (auto* log = std::get_if<stream_contract::HostEvent::Log>(&event->value)) texts.push_back(log->text);
  return texts;
}

class OutputSelection2Screens : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testkit::PrivateXvfb::start({{640, 480}, {320, 240}});
    ASSERT_TRUE(server.has_value()) << server.error().detail;
    xvfb_ = std::move(*server);
    system_ = platform::open_capture_system({xvfb_->display()});
  }
  std::string screen(int n) const { return xvfb_->display() + "." + std::to_string(n); }

  std::unique_ptr<testkit::PrivateXvfb> xvfb_;
  std::shared_ptr<platform::CaptureSystem> system_;
};

// Without XRandR serving the displays (two screens), each X screen is an output, named as X names
// it, side by side from the left.
TEST_F(OutputSelection2Screens, EachScreenIsAnOutputNamedAsXNamesIt) {
  auto outputs = list_capture_outputs(*system_);
  ASSERT_TRUE(outputs.has_value());
  EXPECT_EQ(*outputs,
            (std::vector<platform::CaptureOutput>{{screen(0), {0, 0, 640, 480}}, {screen(1), {640, 0, 960, 240}}}));
  EXPECT_EQ(primary_output_name(*system_), screen(0));
}

TEST_F(OutputSelection2Screens, SelectionByName) {
  auto outputs = list_capture_outputs(*system_);
  ASSERT_TRUE(outputs.has_value());
  auto wanted = [&](std::string before, int n, std::string after) { return before + screen(n) + after; };
  struct Case {
    std::string wanted;
    OutputSelection want;
    std::string log;
  } cases[] = {
      {wanted(" ", 1, " "), {screen(1), 640, 0}, ""},
      {wanted("\u3000", 1, "\t"), {screen(1), 640, 0}, ""},
      {"", {screen(0), 0, 0}, ""},
      {wanted("", 5, ""),
       {screen(0), 0, 0},
       "la pantalla elegida (" + screen(5) + ") no está disponible; se transmite la principal"},
      {" HDMI-1", {screen(0), 0, 0}, "la pantalla elegida (HDMI-1) no está disponible; se transmite la principal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    auto [tx, rx] = core::mpsc_channel<stream_contract::HostEvent>();
    EXPECT_EQ(select_capture_output(*outputs, c.wanted, tx), c.want);
    auto logs = drain_logs(rx);
    if (!c.log.empty())
      EXPECT_EQ(logs, std::vector<std::string>{c.log});
    else
      EXPECT_TRUE(logs.empty());
  }
  auto opened = open_capture_output(*system_, OutputSelection{screen(1), 640, 0});
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->rect.width(), 320);
  auto gone = open_capture_output(*system_, OutputSelection{screen(2), 0, 0});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().key(), "capture.error.noSuchOutput");
}

// A server that went away fails the whole list, as a lost capture; there is no output to name.
TEST_F(OutputSelection2Screens, AServerThatWentAwayFailsTheList) {
  xvfb_->kill();
  auto outputs = list_capture_outputs(*system_);
  ASSERT_FALSE(outputs.has_value());
  EXPECT_EQ(outputs.error(), CaptureError::of(CaptureError::Kind::AccessLost));
  EXPECT_FALSE(primary_output_name(*system_).has_value());
}

// Output names as XRandR gives them have letters: the name asked for is matched without regard to
// their case.
TEST(OutputSelection, NamesMatchWithoutRegardToTheCaseOfLetters) {
  std::vector<platform::CaptureOutput> outputs{{"DUMMY0", {0, 0, 1920, 1080}}, {"HDMI-1", {1920, 0, 3840, 1080}}};
  auto [tx, rx] = core::mpsc_channel<stream_contract::HostEvent>();
  EXPECT_EQ(select_capture_output(outputs, "hdmi-1", tx), (OutputSelection{"HDMI-1", 1920, 0}));
  EXPECT_EQ(select_capture_output(outputs, "HDMI-10", tx), (OutputSelection{"DUMMY0", 0, 0}));
  EXPECT_EQ(drain_logs(rx),
            std::vector<std::string>{"la pantalla elegida (HDMI-10) no está disponible; se transmite la principal"});
}

TEST(OutputSelection, NoOutputAtAllOpensNothing) {
  auto system = platform::open_capture_system({});
  auto outputs = list_capture_outputs(*system);
  ASSERT_TRUE(outputs.has_value());
  EXPECT_TRUE(outputs->empty());
  auto [tx, rx] = core::mpsc_channel<stream_contract::HostEvent>();
  auto selection = select_capture_output(*outputs, "", tx);
  EXPECT_EQ(selection, OutputSelection{});
  auto opened = open_capture_output(*system, selection);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), CaptureError::of(CaptureError::Kind::NoSuchOutput));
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
