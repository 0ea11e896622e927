// The host's life on a real runtime: the status the page reads, from the host's name to the
// session's events, the desktop's note, the public address and a refused launch.
#include "stream-host/tests/life/host_life_fixture.h"

#include <fstream>
#include <future>
#include <ostream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "stream-host/state/apps/app_store.h"
#include "stream-host/state/host_config.h"
#include "testkit/eventually.h"
#include "testkit/gamestream/gamestream_client.h"
#include "testkit/net/https_fake.h"

namespace larkspool::stream_host::testing {
namespace {

namespace contract = stream_contract;
using namespace std::chrono_literals;

// With the host_name setting empty and no COMPUTERNAME (Linux sets none), clients and the page
// see the host name the kernel holds.
TEST_F(HostLife, AnEmptyHostNameSettingShowsTheMachinesName) {
  std::string host;
  std::getline(std::ifstream("/proc/sys/kernel/hostname"), host);
  ASSERT_FALSE(host.empty());
  options_.start.computer_name.reset();
  run_life();
  auto json = wait_status(has("\"on\":true"));
  EXPECT_NE(json.find(fmt::format("\"hostname\":\"{}\"", host)), std::string::npos) << json;
  auto client = testkit::GameStreamClient::create("0123456789ABCDEF", "Salón");
  ASSERT_TRUE(client.has_value());
  auto info = client->http_get(*options_.start.http_port, "/serverinfo");
  ASSERT_TRUE(info.has_value()) << info.error().detail;
  EXPECT_NE(info->body.find("<hostname>" + host + "</hostname>"), std::string::npos) << info->body;
}

// A session's events shape the status on either desktop. On Wayland every session's panel says
// why its picture and control reach only XWayland, whatever its display preparation noted; on X
// the display's own note stands.
struct DesktopCase {
  const char* name;
  bool wayland;
  const char* note;  // the session's panel says
};
constexpr DesktopCase desktop_cases[] = {
    {"X", false, "host.live.why.noFreeXOutput"},
    {"Wayland", true, "host.live.why.waylandSession"},
};
void PrintTo(const DesktopCase& c, std::ostream* os) { *os << c.name; }

class HostLifeDesktop : public HostLife, public ::testing::WithParamInterface<DesktopCase> {};
INSTANTIATE_TEST_SUITE_P(WaylandOrX, HostLifeDesktop, ::testing::ValuesIn(desktop_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(HostLifeDesktop, SessionEventsShapeTheStatus) {
  const auto& desktop = GetParam();
  options_.wayland_session = desktop.wayland;
  std::promise<contract::HostEventSender> events;
  own_sessions_ = [&events](SessionRuntimeArgs args) -> asio::awaitable<void> {
    events.set_value(args.host_events);
    while (auto command = co_await args.commands.recv()) {
      if (std::holds_alternative<SessionCommand::Shutdown>(command->value)) co_return;
    }
  };
  auto started = events.get_future();
  run_life();
  ASSERT_TRUE(testkit::eventually_ready(started));
  auto sender = started.get();
  auto idle = wait_status(has("\"on\":true"));
  EXPECT_NE(idle.find("\"session\":null"), std::string::npos) << idle;  // no session, no note
  // The host itself runs all the same: a client finds it.
  auto client = testkit::GameStreamClient::create("0123456789ABCDEF", "Salón");
  ASSERT_TRUE(client.has_value());
  auto info = client->http_get(*options_.start.http_port, "/serverinfo");
  ASSERT_TRUE(info.has_value()) << info.error().detail;
  EXPECT_NE(info->body.find("<hostname>"), std::string::npos) << info->body;

  sender.send(contract::HostEvent{contract::HostEvent::Announced{contract::VideoCodec::Hevc, 1280, 720, 60, 20000, 2}});
  auto json = wait_status(has("\"phase\":\"announced\""));
  EXPECT_NE(json.find("\"session\":{\"client\":\"\",\"phase\":\"announced\",\"width\":1280,\"height\":720,\"fps\":60,"
                      "\"codec\":\"HEVC\",\"bitrate_kbps\":20000,\"control\":false,\"since\":0"),
            std::string::npos)
      << json;
  sender.send(contract::HostEvent{contract::HostEvent::Launched{"Móvil \"1\""}});
  sender.send(contract::HostEvent{contract::HostEvent::DisplayNotice{"host.live.why.noFreeXOutput"}});
  sender.send(contract::HostEvent{contract::HostEvent::FirstFrame{std::chrono::milliseconds(1234)}});
  json = wait_status(has("\"first_frame_ms\":1234"));
  EXPECT_NE(json.find("\"client\":\"Móvil \\\"1\\\"\",\"phase\":\"streaming\""), std::string::npos) << json;
  EXPECT_NE(json.find(fmt::format("\"display_note\":\"{}\"", desktop.note)), std::string::npos) << json;
  sender.send(contract::HostEvent{contract::notice("capture.error.accessLost", "x")});
  wait_status(
      has("\"error\":{\"key\":\"capture.error.accessLost\",\"detail\":\"se perdió el acceso a la pantalla: x\"}"));
  // A layer that said its failure in words already sends them as they are; the key stays on the page.
  sender.send(
      contract::HostEvent{contract::HostEvent::Notice{"encode.error.backend", "el codificador de vídeo falló (3)"}});
  wait_status(has("\"error\":{\"key\":\"encode.error.backend\",\"detail\":\"el codificador de vídeo falló (3)\"}"));
  // The application the session followed ends it: how, and its last lines, stay said after the end.
  sender.send(contract::HostEvent{contract::HostEvent::AppEnded{6, "Juego «2»", 3, {"falta: partida.sav", "adiós"}}});
  sender.send(contract::HostEvent{contract::HostEvent::Ended{contract::EndReason::AppExited}});
  sender.send(contract::HostEvent{contract::HostEvent::Stats{1, 2, 3, 4, 5, 6, 7}});
  sender.send(contract::HostEvent{contract::HostEvent::Log{"fin"}});
  ASSERT_TRUE(logged("host de streaming: fin"));  // sent last: the end before it has been applied
  json = cached_host_json(*slot_).value_or("");
  EXPECT_NE(json.find("\"session\":null"), std::string::npos) << json;
  EXPECT_NE(json.find(",\"app_end\":{\"title\":\"Juego «2»\",\"exit_status\":3,\"at\":"), std::string::npos) << json;
  EXPECT_TRUE(json.ends_with(",\"lines\":[\"falta: partida.sav\",\"adiós\"]}}")) << json;
  EXPECT_TRUE(
      log_has("host de streaming: la aplicación «Juego «2»» terminó con el código de salida 3, y la sesión "
              "termina con ella; lo último que escribió: «falta: partida.sav» «adiós»"));
  EXPECT_TRUE(log_has("host de streaming: sesión terminada (AppExited)"));
  // The next launch starts with nothing said of the last one.
  sender.send(contract::HostEvent{contract::HostEvent::Launched{"Móvil"}});
  json = wait_status(has("\"phase\":\"launched\""));
  EXPECT_EQ(json.find("app_end"), std::string::npos) << json;
  sender.send(contract::HostEvent{contract::HostEvent::Ended{contract::EndReason::Cancelled}});
  wait_status(has("\"session\":null"));
  EXPECT_TRUE(logged("host de streaming: sesión terminada (Cancelled)"));
  EXPECT_TRUE(log_has("host de streaming: primer fotograma a los 1234 ms"));
  // The log says it in words; the page's key stays on the page.
  EXPECT_TRUE(log_has("host de streaming: se perdió el acceso a la pantalla: x"));
  EXPECT_TRUE(log_has("host de streaming: el codificador de vídeo falló (3)"));
  EXPECT_FALSE(log_has("capture.error.accessLost"));
  EXPECT_FALSE(log_has("encode.error.backend"));
}

TEST_F(HostLife, ANewPublicAddressReachesThePageWithoutALogLineOfItsOwn) {
  // The echo service the host asks for the address the internet sees.
  auto echo = testkit::HttpsFake::start(home_ / "echo");
  ASSERT_TRUE(echo.has_value());
  (*echo)->set_reply("/", {.body = "203.0.113.9\n"});
  options_.start.https_ca_file = (*echo)->ca_file().string();
  options_.start.public_ip_services = {(*echo)->base_url() + "/"};
  run_life();
  auto json = wait_status(has("\"public\":\"203.0.113.9\""));
  // After the members every reader knows; only the client addresses may follow it.
  EXPECT_NE(json.find(",\"error\":null,\"pairing_end\":null,\"public\":\"203.0.113.9\""), std::string::npos) << json;
  // The lookup says it once; the host task adds no line of its own.
  EXPECT_FALSE(log_has("host de streaming: dirección pública"));
}

// A launch refused because its program cannot start shows where the streaming state is shown, as
// a launch that failed later would, and in the log.
TEST_F(HostLife, ALaunchRefusedForItsProgramShowsInTheStatus) {
  // An entry for a program the host's PATH (an empty folder) does not hold, as a hand edit of
  // apps.json leaves it.
  auto path = home_ / "empty-path";
  std::filesystem::create_directories(path);
  options_.start.search_path = path.string();
  auto folder = host_state_dir(data_);
  std::filesystem::create_directories(folder);
  Stored apps{.next_id = 3};
  apps.apps.push_back(AppEntry{.id = 2, .title = "Navegador", .target = "firefox"});
  {
    std::ofstream file(folder / "apps.json", std::ios::binary);
    file << apps_json_text(apps);
  }
  run_life();
  wait_status(has("\"on\":true"));
  // A paired client asks for it.
  auto client = testkit::GameStreamClient::create("0123456789ABCDEF", "Salón");
  ASSERT_TRUE(client.has_value());
  auto http = *options_.start.http_port;
  auto asking = std::async(std::launch::async,
                           [&] { return client->start_pairing(http, testkit::PairMode::Pin, "4821"); });
  auto shown = wait_pin_prompt("Salón");
  ASSERT_NE(shown, 0u);
  ASSERT_TRUE(host_pin_submit(*slot_, shown, "4821"));
  auto attempt = asking.get();
  ASSERT_TRUE(attempt.has_value()) << attempt.error().detail;
  ASSERT_TRUE(client->finish_pairing(http, *attempt).paired);
  auto launched = client->https_get(*options_.start.https_port,
                                    fmt::format("/launch?uniqueid=0123456789ABCDEF&rikey={}&rikeyid=1&appid=2&"
                                                "mode=1280x720x60",
                                                std::string(32, 'A')));
  ASSERT_TRUE(launched.has_value()) << launched.error().detail;
  auto json = wait_status(has("\"error\":{"));
  EXPECT_NE(json.find("\"error\":{\"key\":\"host.apps.error.spawn\",\"detail\":\"launch 'Navegador': «firefox» no "
                      "es ningún programa del PATH\""),
            std::string::npos)
      << json;
  EXPECT_TRUE(log_has("host de streaming: no se lanza «Navegador»: «firefox» no es ningún programa del PATH"));
}

}  // namespace
}  // namespace larkspool::stream_host::testing
