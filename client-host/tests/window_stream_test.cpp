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
constexpr std::string_view at_rest = "screen=1920x1080 output=1920x1080 monitors=screen:1920x1080+0+0";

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

  // The page in the window runs and holds its event stream, so it hears of a session as it starts.
  bool page_listening() {
    std::string diag;
    return tk::eventually([&] {
      auto token = read_file(data() / ("ui-token-" + std::to_string(ui_port_)));
      if (!token.empty() && token.back() == '\n') token.pop_back();
      if (token.empty()) return false;
      diag = tk::loopback_get(ui_port_, "/__diag?" + token, tk::GetFrom::Page);
      return diag.find(" clientes_stream=1\n") != std::string::npos;
    });
  }

  std::string desk() const {
    auto view = tk::read_randr_desk(*xvfb_);
    return view ? view->summary() : "xrandr failed";
  }

  std::unique_ptr<tk::PrivateSessionBus> bus_;
  std::unique_ptr<tk::XTopLevel> window_;
};

struct SizingCase {
  const char* name;
  const char* mode;  // the launch's
  std::string_view desk_in_stream;
  int asked_width, asked_height;  // the size the person asks for
  Geometry given;                 // and where and at what size the window then is
};

void PrintTo(const SizingCase& c, std::ostream* out) { *out << c.name; }

class SizedInAStream : public WindowInAStream, public ::testing::WithParamInterface<SizingCase> {};

// A person sizes the window during a stream (its bottom-right corner dragged, then the window
// moved): the stream's end puts the desk's mode back as it was and the window where it sat, and
// leaves the size the person gave it, with the program's correction to the window's ratio. The page
// may hear of the session before or after the stream sets its mode; no window manager runs on this
// desk, so nothing but the person reshapes the window either way.
TEST_P(SizedInAStream, ASizeGivenDuringTheStreamOutlivesItsEnd) {
  const auto& c = GetParam();
  pid_t program_pid = start_with_window();
  ASSERT_TRUE(window_) << read_file(log_file());
  ASSERT_TRUE(wait_log(0, "host de streaming: escuchando en")) << read_file(log_file());
  auto client = paired_client();
  ASSERT_TRUE(client.has_value()) << read_file(log_file());
  ASSERT_TRUE(page_listening()) << read_file(log_file());
  auto stream = start_stream(*client, fmt::format("mode={}&localAudioPlayMode=1", c.mode));
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(desk(), c.desk_in_stream) << read_file(log_file());
  // The page in the window has heard of the session and told the window.
  ASSERT_TRUE(wait_log(0, "ventana: empieza sesión")) << read_file(log_file());

  window_->resize(c.asked_width, c.asked_height);
  ASSERT_TRUE(window_->wait_for([&](const Geometry& g) { return g == c.given; }, tk::wait_guard))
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
  EXPECT_EQ(window_->geometry().text(), c.given.text()) << log_since(before_end);
  EXPECT_TRUE(wait_log(before_end, "host de streaming: pantallas del PC recogidas")) << log_since(before_end);
  EXPECT_EQ(desk(), at_rest);

  stream.reset();
  ASSERT_EQ(::kill(program_pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(program_pid), 0) << read_file(log_file());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SizedInAStream,
    ::testing::Values(SizingCase{"TheMonitorsOwn", "1920x1080x60", at_rest, 1500, 700, {150, 108, 1500, 800}},
                      SizingCase{"OneTheStreamSets",
                                 "1280x720x60",
                                 "screen=1280x720 output=1280x720 monitors=screen:1280x720+0+0",
                                 1200,
                                 600,
                                 {150, 108, 1200, 640}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace larkspool
