// The real program on Xorg with the dummy driver (16 outputs, DUMMY0 connected at 1920×1080), asked by
// a paired test client for modes no display can show: sides of nothing or of a few pixels, and frame
// rates of 0 and 100000. Each /launch and /resume is refused with the mode's own reason in the reply a
// client reads (the status and message of its root element), and the X server keeps every output,
// mode and size as it was, as `xrandr` reads them. A mode the program makes for the virtual display
// is said at the refresh it really has, whatever rate the client asked.
#include <regex>

#include "client-host/tests/streaming_program_fixture.h"

namespace larkspool {
namespace {

using namespace display_desk;

struct LaunchModesOnX : StreamingProgram {
  void SetUp() override {
    StreamingProgram::SetUp();
    if (IsSkipped()) return;
    auto xorg = tk::PrivateXvfb::start_dummy_xorg(root_ / "xorg");
    ASSERT_TRUE(xorg) << xorg.error().detail;
    use_x_server(std::move(*xorg));
    fs::remove_all(vdd_root());
  }
  // Every output, mode and size the server holds, lit or dark, as xrandr reads them without probing.
  std::string whole_server() const {
    auto read = xvfb_->run({"xrandr", "--current", "--verbose"});
    return read && read->exit_code == 0 ? read->out : "xrandr failed";
  }
  std::string outputs() const { return tk::randr_outputs(*xvfb_); }
  std::string everything() const { return tk::randr_everything(*xvfb_); }
};

constexpr std::string_view key = "000102030405060708090A0B0C0D0E0F";

struct RefusedMode {
  const char* mode;
  const char* message;
};
const RefusedMode refused_modes[] = {
    {"0x0x0", "The mode 0x0x0 cannot be shown: each side must be at least 144 pixels"},
    {"1x1x60", "The mode 1x1x60 cannot be shown: each side must be at least 144 pixels"},
    {"7x3x60", "The mode 7x3x60 cannot be shown: each side must be at least 144 pixels"},
    {"1920x1080x0", "The mode 1920x1080x0 cannot be shown: the frame rate must be 10 to 240"},
    {"1920x1080x100000", "The mode 1920x1080x100000 cannot be shown: the frame rate must be 10 to 240"},
};

// The client's request refused as a client reads it: the root element's status and message, and
// the flag its launch or resume looks at.
void expect_refused(const core::Result<tk::HttpReply>& reply, std::string_view flag, const RefusedMode& c) {
  ASSERT_TRUE(reply) << reply.error().detail;
  auto status = tk::xml_root_status(reply->body);
  ASSERT_TRUE(status) << reply->body;
  EXPECT_EQ(status->code, 400) << reply->body;
  EXPECT_EQ(status->message, std::optional<std::string>(c.message)) << reply->body;
  EXPECT_EQ(tk::xml_element(reply->body, flag), "0") << reply->body;
  EXPECT_EQ(tk::xml_element(reply->body, "sessionUrl0"), std::nullopt) << reply->body;
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

TEST_F(LaunchModesOnX, AModeNoDisplayCanShowIsRefusedAndEveryOutputStaysAsItWas) {
  const auto at_rest = whole_server();
  const auto at_rest_summary = everything();
  ASSERT_NE(at_rest, "xrandr failed");
  pid_t program_pid = spawn(program(), {"--tray"}, -1);
  ASSERT_TRUE(wait_log(0, "host de streaming: escuchando en")) << read_file(log_file());
  auto client = paired_client();
  ASSERT_TRUE(client.has_value()) << read_file(log_file());

  // Nothing runs: /resume reads the mode before it looks for a session, as /launch does.
  for (std::string_view route : {"launch", "resume"}) {
    for (const auto& c : refused_modes) {
      SCOPED_TRACE(fmt::format("/{} {}", route, c.mode));
      auto reply = client->https_get(
          https_port,
          fmt::format("/{}?uniqueid={}&rikey={}&rikeyid=1&appid=1&mode={}&sops=1", route, client_id, key, c.mode));
      expect_refused(reply, route == "launch" ? "gamesession" : "resume", c);
      // The whole of xrandr's reading is long: a change is shown by its summary.
      EXPECT_TRUE(whole_server() == at_rest) << everything();
    }
  }
  EXPECT_TRUE(wait_log(0,
                       "host de streaming: no se lanza nada: ninguna pantalla puede mostrar el modo 7x3x60: "
                       "cada lado ha de tener al menos 144 píxeles"))
      << read_file(log_file());
  EXPECT_TRUE(wait_log(0,
                       "host de streaming: no se lanza nada: ninguna pantalla puede mostrar el modo "
                       "1920x1080x100000: las imágenes por segundo han de ser de 10 a 240"))
      << read_file(log_file());

  // A size DUMMY0 lacks, asked at 120 frames a second: the virtual display's mode is made at 60 Hz,
  // and the line that says it ready names 60.
  auto from = read_file(log_file()).size();
  tk::AnnounceParams announce;
  announce.width = 1366;
  announce.height = 768;
  announce.fps = 120;
  auto stream = start_stream(*client, "mode=1366x768x120&sops=1&localAudioPlayMode=1", announce, from);
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(outputs(), "screen=1366x768 DUMMY1=1366x768+0+0* monitors=DUMMY1") << log_since(from);
  auto lit = xvfb_->run({"xrandr", "--current"});
  ASSERT_TRUE(lit);
  // The mode made for it, current, at a refresh that rounds to 60, as xrandr reads it.
  EXPECT_TRUE(std::regex_search(lit->out, std::regex(R"(\n +larkspool-1366x768 +(59\.[5-9]|60\.[0-4])\d*\*)")))
      << lit->out;
  EXPECT_NE(log_since(from).find(
                "pantalla virtual «DUMMY1» lista a 1366×768@60 (la que pide el aparato); es la única del escritorio"),
            std::string::npos)
      << log_since(from);
  // Only this launch reached the session side.
  EXPECT_EQ(count_of(read_file(log_file()), "host de streaming: sesión lanzada"), 1u) << read_file(log_file());

  // A resume with a mode no display can show leaves the running session's display as it is.
  const auto mid_session = whole_server();
  for (const auto& c : refused_modes) {
    SCOPED_TRACE(fmt::format("/resume mid-session {}", c.mode));
    auto reply = client->https_get(
        https_port, fmt::format("/resume?uniqueid={}&rikey={}&rikeyid=1&appid=1&mode={}", client_id, key, c.mode));
    expect_refused(reply, "resume", c);
    EXPECT_TRUE(whole_server() == mid_session) << everything();
  }
  auto seen = stream->video->frames().size();
  EXPECT_TRUE(stream->video->wait_frames(seen + 3, tk::wait_guard)) << log_since(from);

  auto cancelled = client->https_get(https_port, fmt::format("/cancel?uniqueid={}", client_id));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(tk::xml_element(cancelled->body, "cancel"), "1") << cancelled->body;
  EXPECT_TRUE(wait_log(from, "host de streaming: pantallas del PC recogidas; el escritorio queda como estaba"))
      << log_since(from);
  stream->serving.request_stop();
  stream.reset();
  EXPECT_EQ(everything(), at_rest_summary) << log_since(from);
  EXPECT_EQ(count_of(read_file(log_file()), "host de streaming: sesión lanzada"), 1u) << read_file(log_file());

  ASSERT_EQ(::kill(program_pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(program_pid), 0) << read_file(log_file());
  EXPECT_EQ(everything(), at_rest_summary);
  EXPECT_TRUE(witnesses_gone());
}

}  // namespace
}  // namespace larkspool
