// Launches through the router: launch, resume and cancel, their parameter failures, modes no display
// can show and programs that cannot start, each refused with its reason.
#include "stream-host/tests/service/router_rig.h"

namespace larkspool::stream_host {
namespace {

using namespace router_rig;

TEST_F(RouterTest, LaunchResumeAndCancel) {
  auto cert = pair("L");
  std::string key = std::string(32, 'a');
  auto launch = route("/launch?rikey=" + key + "&appid=1&rikeyid=-123456&localAudioPlayMode=true&surroundAudioInfo=x",
                      cert);
  EXPECT_EQ(xml(launch).inner, "<sessionUrl0>rtsp://192.168.1.20:7579</sessionUrl0><gamesession>1</gamesession>");
  auto sent = commands_->try_recv();
  ASSERT_TRUE(sent.has_value());
  auto& record = std::get<SessionCommand::Launch>(sent->value).record;
  EXPECT_EQ(std::tie(record.width, record.height, record.fps), std::make_tuple(1920u, 1080u, 60u));
  EXPECT_EQ(record.rikeyid, 0xFFFE1DC0u);  // the same 32 bits as -123456
  EXPECT_FALSE(record.local_audio_play_mode);
  EXPECT_EQ(record.surround_audio_info, 0x30002u);
  EXPECT_EQ(record.client_address, asio::ip::make_address("192.168.1.30"));
  EXPECT_EQ(record.rikey[0], 0xAA);

  auto busy = route("/launch?rikey=" + key + "&appid=1", cert);
  EXPECT_EQ(xml(busy).status, 400);
  EXPECT_EQ(xml(busy).inner, "<resume>0</resume>");
  auto resume = route("/resume?rikey=" + std::string(32, 'b') + "&appid=7&mode=3840x2160x30", cert);
  EXPECT_EQ(xml(resume).inner, "<sessionUrl0>rtsp://192.168.1.20:7579</sessionUrl0><resume>1</resume>");
  auto resumed = commands_->try_recv();
  auto& again = std::get<SessionCommand::Launch>(resumed->value).record;
  EXPECT_EQ(again.appid, 1u);
  EXPECT_EQ(std::tie(again.width, again.height, again.fps), std::make_tuple(3840u, 2160u, 30u));
  EXPECT_EQ(again.rikey[0], 0xBB);

  EXPECT_EQ(xml(route("/cancel", cert)).inner, "<cancel>1</cancel>");
  EXPECT_TRUE(std::holds_alternative<SessionCommand::Cancel>(commands_->try_recv()->value));
  EXPECT_EQ(xml(route("/cancel", cert)).inner, "<cancel>1</cancel>");
  EXPECT_EQ(xml(route("/resume?rikey=" + key, cert)).status, 503);
}

TEST_F(RouterTest, LaunchParameterFailures) {
  auto cert = pair("L");
  std::string key = std::string(32, 'a');
  for (std::string rikey : {std::string(), "&rikey=" + std::string(30, 'a')}) {
    auto reply = route("/launch?appid=1&mode=1280x720x60" + rikey, cert);
    EXPECT_EQ(xml(reply).status, 400);
    EXPECT_EQ(xml(reply).message, "Missing a required launch parameter");
    EXPECT_EQ(xml(reply).inner, "<gamesession>0</gamesession>");
  }
  for (std::string rikey :
       {std::string(30, 'a'), std::string(34, 'a'), std::string(31, 'a'), std::string(31, 'a') + "g"}) {
    SCOPED_TRACE(rikey);
    EXPECT_EQ(xml(route("/launch?appid=1&rikey=" + rikey, cert)).status, 400);
    EXPECT_EQ(xml(route("/resume?rikey=" + rikey, cert)).inner, "<resume>0</resume>");
  }
  // A key id that is no 32-bit number is refused, never read as 0: the sound would be noise.
  for (std::string key_id : {"-2147483649", "4294967296", "abc", "", "--1"}) {
    SCOPED_TRACE(key_id);
    auto launch = route("/launch?appid=1&rikey=" + key + "&rikeyid=" + key_id, cert);
    EXPECT_EQ(xml(launch).status, 400);
    EXPECT_EQ(xml(launch).message, "Invalid rikeyid: not a 32-bit decimal");
    EXPECT_EQ(xml(launch).inner, "<gamesession>0</gamesession>");
    EXPECT_EQ(xml(route("/resume?rikey=" + key + "&rikeyid=" + key_id, cert)).inner, "<resume>0</resume>");
    EXPECT_FALSE(commands_->try_recv().has_value());
    EXPECT_FALSE(host_->launch->running.get()->has_value());
  }
  auto unknown = route("/launch?appid=0&rikey=" + key, cert);
  EXPECT_EQ(xml(unknown).status, 404);
  EXPECT_EQ(xml(unknown).message, "Unknown app");
  auto wide = route("/launch?appid=1&rikey=" + key + "&mode=1280x720x60x5", cert);
  EXPECT_EQ(xml(wide).status, 200);
  EXPECT_FALSE(commands_->try_recv() == std::nullopt);
}

// A mode no display can show is refused by name, on /launch and /resume alike, before the session
// runtime hears of it; the log says why too. The bounds' own edges are taken.
TEST_F(RouterTest, AModeNoDisplayCanShowIsRefusedWithItsReason) {
  auto cert = pair("L");
  std::string key = std::string(32, 'a');
  struct ModeCase {
    const char* mode;
    const char* message;  // none: taken
  };
  const ModeCase cases[] = {
      {"0x0x0", "The mode 0x0x0 cannot be shown: each side must be at least 144 pixels"},
      {"1x1x60", "The mode 1x1x60 cannot be shown: each side must be at least 144 pixels"},
      {"7x3x60", "The mode 7x3x60 cannot be shown: each side must be at least 144 pixels"},
      {"1920x143x60", "The mode 1920x143x60 cannot be shown: each side must be at least 144 pixels"},
      {"8193x1080x60", "The mode 8193x1080x60 cannot be shown: each side must be at most 8192 pixels"},
      {"100000x100000x60", "The mode 100000x100000x60 cannot be shown: each side must be at most 8192 pixels"},
      {"8192x8192x60", "The mode 8192x8192x60 cannot be shown: a picture may hold at most 35651584 pixels (8192x4352)"},
      {"1920x1080x0", "The mode 1920x1080x0 cannot be shown: the frame rate must be 10 to 240"},
      {"1920x1080x9", "The mode 1920x1080x9 cannot be shown: the frame rate must be 10 to 240"},
      {"1920x1080x241", "The mode 1920x1080x241 cannot be shown: the frame rate must be 10 to 240"},
      {"1920x1080x100000", "The mode 1920x1080x100000 cannot be shown: the frame rate must be 10 to 240"},
      {"1280x720", "The mode \"1280x720\" is not width x height x frame rate"},
      {"1280xx60", "The mode \"1280xx60\" is not width x height x frame rate"},
      {"", "The mode \"\" is not width x height x frame rate"},
      {"-1x720x60", "The mode \"-1x720x60\" is not width x height x frame rate"},
      // What the client sent is named, but never more than a line of it, nor a byte that is no text.
      {"1280x720x%0A%1B[2J", "The mode \"1280x720x??[2J\" is not width x height x frame rate"},
      {"1111111111111111111111111111111111111111",
       "The mode \"11111111111111111111111111111111...\" is not width x height x frame rate"},
      {"144x144x10", nullptr},
      {"8192x4352x240", nullptr},
      {"360x640x30", nullptr},
      {"1280x720x60x5", nullptr},
  };
  // The mode of the record that runs, as the last launch or resume taken left it.
  auto running_mode = [&] {
    auto running = host_->launch->running.get();
    if (!running || !running->has_value()) return std::string("none");
    return fmt::format("{}x{}x{}", (*running)->width, (*running)->height, (*running)->fps);
  };
  for (bool resume : {false, true}) {
    // The resumes find a session running, which a refused mode leaves as it was.
    if (resume) {
      ASSERT_EQ(xml(route("/launch?appid=1&rikey=" + key + "&mode=1280x720x30", cert)).status, 200);
    }
    while (commands_->try_recv()) {
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", resume ? "/resume" : "/launch", c.mode));
      auto before = running_mode();
      auto reply = route(fmt::format("{}?appid=1&rikey={}&mode={}", resume ? "/resume" : "/launch", key, c.mode), cert);
      std::vector<std::string> notes;
      while (auto event = events_->try_recv())
        if (auto* note = std::get_if<ServerEvent::Note>(&event->value)) notes.push_back(note->text);
      if (c.message == nullptr) {
        EXPECT_TRUE(notes.empty()) << ::testing::PrintToString(notes);
        EXPECT_EQ(xml(reply).status, 200);
        EXPECT_TRUE(commands_->try_recv().has_value());
        EXPECT_TRUE(std::string_view(c.mode).starts_with(running_mode()));
        if (!resume) {
          EXPECT_EQ(xml(route("/cancel", cert)).status, 200);
        }
        while (commands_->try_recv()) {
        }
        continue;
      }
      EXPECT_EQ(xml(reply).status, 400);
      EXPECT_EQ(xml(reply).message, std::optional<std::string>(c.message));
      EXPECT_EQ(xml(reply).inner, resume ? "<resume>0</resume>" : "<gamesession>0</gamesession>");
      EXPECT_FALSE(commands_->try_recv().has_value());
      EXPECT_EQ(running_mode(), before);
      EXPECT_EQ(notes.size(), 1u) << ::testing::PrintToString(notes);
    }
  }
}

// A program that cannot start is told to the client in the launch's answer, and to the window
// through the server's events; no session is started for it.
TEST_F(RouterTest, ALaunchWhoseProgramCannotStartIsRefusedWithTheReason) {
  auto cert = pair("L");
  std::string key = std::string(32, 'a');
  host_->apps->store.with([](AppStore& store) {
    store.list.push_back(AppEntry{.id = 2, .title = "Navegador", .target = "firefox-not-installed-here"});
    store.list.push_back(AppEntry{.id = 3, .title = "Roto", .target = "/nonexistent/juego"});
  });
  const std::pair<std::string, std::string> cases[] = {
      {"2", "The application cannot start: its program is not on this PC's PATH"},
      {"3", "The application cannot start: its program does not exist"},
  };
  for (const auto& [id, message] : cases) {
    SCOPED_TRACE(id);
    auto launch = route("/launch?appid=" + id + "&rikey=" + key, cert);
    EXPECT_EQ(xml(launch).status, 500);
    EXPECT_EQ(xml(launch).message, message);
    EXPECT_EQ(xml(launch).inner, "<gamesession>0</gamesession>");
    EXPECT_FALSE(commands_->try_recv().has_value());
    EXPECT_FALSE(host_->launch->running.get()->has_value());
    std::optional<ServerEvent::LaunchRefused> refused;
    while (auto event = events_->try_recv())
      if (auto* r = std::get_if<ServerEvent::LaunchRefused>(&event->value)) refused = *r;
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->title, id == "2" ? "Navegador" : "Roto");
  }
}

// With no session runtime behind the host (it could not open its ports and ended), a launch is
// refused in its answer, not sent to an address nobody serves, and it leaves no session behind
// it: the next launch is refused for the same reason, never as "already running".
TEST_F(RouterTest, ALaunchWithNoSessionRuntimeIsRefusedAndHoldsNothing) {
  auto cert = pair("L");
  std::string key = std::string(32, 'a');
  commands_.reset();  // the runtime's end drops its receiver
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto reply = route("/launch?appid=1&rikey=" + key, cert);
    EXPECT_EQ(xml(reply).status, 503);
    EXPECT_EQ(xml(reply).message, "The host's streaming session is not running; turn the host off and on again");
    EXPECT_EQ(xml(reply).inner, "<gamesession>0</gamesession>");
    EXPECT_FALSE(host_->launch->running.get()->has_value());
  }
  std::vector<std::string> notes;
  while (auto event = events_->try_recv())
    if (auto* note = std::get_if<ServerEvent::Note>(&event->value)) notes.push_back(note->text);
  EXPECT_EQ(notes, std::vector<std::string>(
                       2,
                       "no se lanza nada: el servicio de sesiones del host no está en marcha; apaga y enciende el "
                       "host"));
}

}  // namespace
}  // namespace larkspool::stream_host
