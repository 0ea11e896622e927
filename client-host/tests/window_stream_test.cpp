// The program's window through a real stream: the real program on a private X server with its
// window shown, paired with the test client through the page's PIN road, a stream played to it and
// ended by the client. What a person does to the window meanwhile goes through the X server, and
// what the end leaves is read back as X reports it.
//
// The test process keeps to a network namespace of its own, where the host binds its fixed ports.
#include "client-host/tests/streaming_program_fixture.h"
#include "testkit/desktop/private_session_bus.h"
#include "testkit/desktop/x_top_level.h"

namespace larkspool {
namespace {

using namespace display_desk;
using Geometry = tk::XTopLevel::Geometry;

// The window's first size and place on a 1920×1080 monitor.
constexpr Geometry first_place{150, 108, 1604, 826};

struct WindowInAStream : StreamingProgram {
  void SetUp() override {
    StreamingProgram::SetUp();
    if (IsSkipped()) return;
    auto xvfb = tk::start_randr_desk({tk::mode_1920x1080, tk::mode_1280x720});
    ASSERT_TRUE(xvfb) << xvfb.error().detail;
    use_x_server(std::move(*xvfb));
    // A session bus of the desk's own: the window's tray and notices ask it, and nobody there
    // hosts a tray, so the window stays on the screen.
    auto bus = tk::PrivateSessionBus::start(root_ / "bus");
    ASSERT_TRUE(bus) << bus.error().detail;
    bus_ = std::move(*bus);
    children_.push_back({"DBUS_SESSION_BUS_ADDRESS", bus_->address()});
    children_.push_back({"XDG_RUNTIME_DIR", (root_ / "bus").string()});
    children_.push_back({"NO_AT_BRIDGE", "1"});
  }
  void TearDown() override {
    window_.reset();
    StreamingProgram::TearDown();
    bus_.reset();
  }

  // The program started with its window on the screen, where it first goes.
  pid_t start_with_window() {
    pid_t pid = spawn(program(), {}, -1);
    auto found = tk::XTopLevel::find(xvfb_->display(), "Larkspool", tk::wait_guard);
    if (!found) {
      ADD_FAILURE() << found.error().detail << "\n" << read_file(log_file());
      return pid;
    }
    window_ = std::move(*found);
    EXPECT_TRUE(window_->wait_for([](const Geometry& g) { return g == first_place; }, tk::wait_guard))
        << window_->geometry().text();
    return pid;
  }

  std::unique_ptr<tk::PrivateSessionBus> bus_;
  std::unique_ptr<tk::XTopLevel> window_;
};

// A person sizes the window during a stream at the monitor's own mode (its bottom-right corner
// dragged, then the window moved): the stream's end puts it back where it sat, at the size the
// person gave it, with the program's correction to the window's ratio.
TEST_F(WindowInAStream, ASizeGivenDuringTheStreamOutlivesItsEnd) {
  pid_t program_pid = start_with_window();
  ASSERT_TRUE(window_) << read_file(log_file());
  ASSERT_TRUE(wait_log(0, "host de streaming: escuchando en")) << read_file(log_file());
  auto client = paired_client();
  ASSERT_TRUE(client.has_value()) << read_file(log_file());
  auto stream = start_stream(*client, "mode=1920x1080x60&localAudioPlayMode=1");
  ASSERT_TRUE(stream.has_value());
  // The page in the window has heard of the session and told the window.
  ASSERT_TRUE(wait_log(0, "ventana: empieza sesión")) << read_file(log_file());

  window_->resize(1500, 700);
  constexpr Geometry given{150, 108, 1500, 800};  // 1500 / 1.875 = 800
  ASSERT_TRUE(window_->wait_for([&](const Geometry& g) { return g == given; }, tk::wait_guard))
      << window_->geometry().text() << "\n"
      << read_file(log_file());
  window_->move(40, 30);
  ASSERT_TRUE(window_->wait_for([](const Geometry& g) { return g.x == 40 && g.y == 30; }, tk::wait_guard))
      << window_->geometry().text();

  auto before_end = read_file(log_file()).size();
  auto cancelled = client->https_get(https_port, fmt::format("/cancel?uniqueid={}", client_id));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(tk::xml_element(cancelled->body, "cancel"), "1") << cancelled->body;
  stream->serving.request_stop();
  // Back where it sat before the stream: the end's restore ran. It says when it is done.
  EXPECT_TRUE(
      window_->wait_for([](const Geometry& g) { return g.x == first_place.x && g.y == first_place.y; }, tk::wait_guard))
      << window_->geometry().text() << "\n"
      << log_since(before_end);
  ASSERT_TRUE(wait_log(before_end, "ventana: recolocada")) << log_since(before_end);
  EXPECT_EQ(window_->geometry().text(), given.text()) << log_since(before_end);

  stream.reset();
  ASSERT_EQ(::kill(program_pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(program_pid), 0) << read_file(log_file());
}

}  // namespace
}  // namespace larkspool
