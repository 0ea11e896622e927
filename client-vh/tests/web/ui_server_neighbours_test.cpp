// The interface server's neighbours: the keyed activation, the speaker test, the link store, the
// beacons, notes and updater, the X display's outputs, the default neighbours' failures.
#include "client-vh/tests/web/ui_server_fixture.h"
#include "testkit/displays/emulated_displays.h"
#include "testkit/process_options.h"

namespace larkspool::client_vh {
namespace {

using namespace ui_server_fixture;

TEST(UiActivation, OnlyAKeyedActivationShowsTheWindow) {
  core::test_support::TempPlaces env;
  std::atomic<int> shown{0};
  UiServerOptions options;
  options.neighbours.show_window = [&] { ++shown; };
  ServerHarness server(test_bridge_context(true, env, core::program_log()), options);
  const std::string fields = "HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(server.exchange("GET /__activate " + fields).status, 403);
  EXPECT_EQ(shown.load(), 0);
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(server.exchange("GET " + server.with_token("/__activate") + " " + fields).status, 200);
    EXPECT_EQ(shown.load(), i);
  }
}

// The PC's own speaker test plays one at a time and at most 4 s: a request while one plays takes
// its place (the playing one is told to stop and has ended before the next starts), and a burst of
// requests holds one test at a time and ends with the last one playing.
TEST(UiSpeakerTest, OneAtATimeTheLatestPlaysNoneLongerThanTheBound) {
  core::test_support::TempPlaces env;
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> started;  // channel, milliseconds
  int playing = 0;
  int most_at_once = 0;
  UiServerOptions options;
  options.neighbours.speaker_test = [&](std::string, std::uint32_t channel, std::uint32_t ms,
                                        const std::atomic<bool>& stop) {
    {
      std::lock_guard lock(mutex);
      started.emplace_back(channel, ms);
      most_at_once = std::max(most_at_once, ++playing);
    }
    // Plays until a newer test (or the end of the server) stops it.
    testkit::eventually([&] { return stop.load(); }, std::chrono::minutes(5));
    std::lock_guard lock(mutex);
    --playing;
  };
  auto last_started = [&] {
    std::lock_guard lock(mutex);
    return started.empty() ? std::pair<std::uint32_t, std::uint32_t>{99, 0} : started.back();
  };
  ServerHarness server(test_bridge_context(true, env, core::program_log()), options);

  EXPECT_EQ(server.call("/__host/tone?ch=3&ms=4294967295").body, "{\"ok\":true,\"wire\":false}");
  ASSERT_TRUE(testkit::eventually([&] { return last_started() == std::pair<std::uint32_t, std::uint32_t>{3, 4000}; }));
  for (std::uint32_t ch = 10; ch <= 30; ++ch)
    EXPECT_EQ(server.call(fmt::format("/__host/tone?ch={}&ms=900", ch)).body, "{\"ok\":true,\"wire\":false}");
  ASSERT_TRUE(testkit::eventually([&] { return last_started() == std::pair<std::uint32_t, std::uint32_t>{30, 900}; }));

  std::lock_guard lock(mutex);
  EXPECT_EQ(most_at_once, 1);
  EXPECT_EQ(playing, 1);
  for (std::size_t i = 1; i < started.size(); ++i)
    EXPECT_LT(started[i - 1].first, started[i].first) << "in order, none twice";
}

TEST_F(UiServer, ForgettingAPeerRewritesTheLinkStore) {
  auto slot = load_link_store(server_.context().link_store, server_.context().places, log_.log());
  core::Key32 key{};
  key[0] = 7;
  slot->with([&](std::shared_ptr<LinkStore>& store) {
    ASSERT_TRUE(pin_link_peer(*store, "srv1", key, "salón", log_.log()).has_value());
  });
  EXPECT_EQ(server_.call("/__peers").body, "{\"peers\":[{\"id\":\"srv1\",\"label\":\"salón\"}]}");
  auto path = *link_store_path(env_.places());
  fs::remove(path);
  EXPECT_EQ(server_.call("/__peers/forget?id=srv-1").body, "{\"ok\":true}");
  ASSERT_TRUE(fs::exists(path));
  auto fresh = load_link_store(std::make_shared<LinkStoreSlot>(), server_.context().places, log_.log());
  EXPECT_EQ(fresh->get().value()->peers.size(), 0u);
  EXPECT_EQ(server_.call("/__peers/forget?id=nadie").body, "{\"ok\":true}");  // still written
}

TEST_F(UiServer, BeaconsNotesAndTheUpdater) {
  auto reply = server_.call("/__update?op=apply");
  EXPECT_TRUE(reply.body.ends_with(",\"warn\":\"nada que instalar\"}")) << reply.body;
  EXPECT_NE(reply.body.find("\"current\":"), std::string::npos);  // the program's updater answers
  EXPECT_EQ(server_.call("/__update?op=check").body.find("warn"), std::string::npos);

  EXPECT_EQ(server_.call("/note?t=hola%0Amundo").body, "{\"ok\":true}");
  EXPECT_TRUE(logged("nota: holamundo"));
  EXPECT_EQ(server_.call("/__jserr?msg=boom%20%40%20app.js%3A3").body, "{\"ok\":true}");
  EXPECT_TRUE(logged("interfaz: ERROR de JavaScript — boom @ app.js:3"));
  EXPECT_EQ(server_.call("/select?vid=045e").body, "{\"ok\":false,\"error\":\"vid/pid no válidos\"}");
  EXPECT_EQ(server_.call("/select?vid=045E&pid=02ea").body, "{\"ok\":true}");
  EXPECT_EQ(server_.context().cells->selected_device_value(),
            (std::pair<std::uint16_t, std::uint16_t>{0x045E, 0x02EA}));
  EXPECT_EQ(server_.call("/uistate?s=a%3D1").body, "{\"ok\":false}");  // no bridge session
  // The rumble routes' reasons come with the page's key for them, which the page says in its language.
  EXPECT_EQ(server_.call("/rumble?lt=150&rm=x").body,
            "{\"ok\":false,\"error\":\"sin mando adjunto\",\"key\":\"tools.vib.why.noPad\"}");
  EXPECT_EQ(server_.call("/vibrate?motor=lm&pattern=pulso").body,
            "{\"ok\":false,\"error\":\"sin salida háptica\",\"key\":\"tools.vib.noHaptic\"}");
  EXPECT_EQ(server_.call("/haptics").body,
            "{\"available\":false,\"reason\":\"sin mando adjunto\",\"key\":\"tools.vib.why.noPad\"}");

  EXPECT_EQ(server_.call("/__err?csp=x").status, 204);
  EXPECT_EQ(
      server_.exchange(fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", server_.with_token("/__jsok?page")))
          .status,
      204);
  // What the program is and runs on first, its settings and devices, the reports and the log, the
  // page's counters last.
  auto diag = server_.call("/__diag").body;
  EXPECT_TRUE(std::regex_search(diag, std::regex("^Larkspool 1\\.0\\.1 \\(commit ([0-9a-f]{12}\\+?|unknown)\\)\n"
                                                 "--- sistema ---\nsistema operativo: .+\nnúcleo: Linux ")))
      << diag;
  for (const auto* part :
       {"\nsesión de escritorio: ", "\nservidor X: ", "\nsalidas X:", "\nsonido: ", "\nsalidas de sonido:",
        "\ncarpeta de datos: /", "\nregistro: /", "\n--- ajustes ---\n{\n \"server\": ",
        "\n--- aparatos ---\ndel móvil: ", "\n--- eventos ---\ncsp=x\n--- puente ---\n"})
    EXPECT_NE(diag.find(part), std::string::npos) << part << " in:\n" << diag;
  EXPECT_TRUE(diag.ends_with("\n--- contadores de la página ---\ninit=0 page=1 appjs_pedido=0 clientes_stream=0\n"))
      << diag;
  auto page = server_.exchange(fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", server_.port()));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find(server_.token()), std::string::npos);  // only the window's page carries it
  auto script = server_.exchange(fmt::format("GET /app.js HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", server_.port()));
  EXPECT_NE(script.body.find(fmt::format("http://127.0.0.1:{}", server_.port())), std::string::npos);
  EXPECT_EQ(script.body.find(server_.token()), std::string::npos);
}

// On an X display with RandR the page's display list is the server's outputs; Xvfb has no output
// free for a virtual display and X no HDR, and a uinput device that does not open leaves no
// gamepad: the page says each beside its switch.
// A stand-in for the uinput node that this user may write.
std::string writable_device(const std::filesystem::path& folder) {
  auto path = folder / "uinput";
  std::ofstream(path) << "";
  return path.string();
}

TEST_F(UiServer, TheDisplayListIsTheXDisplaysOutputs) {
  const auto no_device = (env_.root() / "no-uinput").string();
  auto xvfb = testkit::start_randr_desk();
  ASSERT_TRUE(xvfb) << xvfb.error().detail;
  // The display system chosen for this X display, as a start with DISPLAY and no other choice makes.
  auto on_x = testkit::environment_platform_options();
  on_x.x_display = (*xvfb)->display();
  on_x.handed_displays.reset();
  on_x.uinput = no_device;
  ServerHarness server(test_bridge_context(true, env_, core::program_log()),
                       with_updater(updater_, program_neighbours(on_x)));
  EXPECT_EQ(
      server.call("/__host/displays").body,
      "{\"displays\":[{\"device\":\"screen\",\"name\":\"screen\",\"primary\":true,\"width\":1920,"
      "\"height\":1080,\"refresh\":60,\"x\":0,\"y\":0}],\"off\":[],\"limits\":{\"noVirtualOutput\":true,\"noHdr\":true,"
      "\"remoteNeverResolves\":\"\",\"padUnwritable\":\"" +
          no_device + "\"}}");
  // A device the user may write leaves nothing to say.
  on_x.uinput = writable_device(env_.root());
  ServerHarness on_bus(test_bridge_context(true, env_, core::program_log()),
                       with_updater(updater_, program_neighbours(on_x)));
  EXPECT_NE(on_bus.call("/__host/displays").body.find(",\"padUnwritable\":\"\"}"), std::string::npos);
}

// The page's display list holds the active displays (one whose device has no name of its own by
// that device) and, of those switched off, the virtual ones alone, which the page can switch on.
TEST_F(UiServer, TheDisplayListHoldsTheActiveOnesAndTheVirtualOnesOff) {
  testkit::EmulatedDisplaySystem system;
  testkit::add_emulated_monitor(system, "NVIDIA GeForce", "DELL U2720Q", {{1920, 1080, 60}}, {1920, 1080, 60});
  testkit::add_emulated_monitor(system, "", "Generic PnP Monitor", {{1280, 1024, 60}}, {1280, 1024, 60});
  testkit::add_emulated_virtual_monitor(system, "Virtual Display Driver", "VDD by MTT", {{1920, 1080, 60}},
                                        {1920, 1080, 60});
  testkit::add_emulated_monitor(system, "Intel UHD", "HP 24", {{1920, 1080, 60}}, {1920, 1080, 60});
  const auto off = [](const std::string& device) { return device == "\\\\.\\DISPLAY3" || device == "\\\\.\\DISPLAY4"; };
  for (auto& path : system.paths)
    if (off(path.source)) path.active = false;
  for (auto& device : system.devices)
    if (off(device.device)) device.attached = false;
  auto on_pc = testkit::emulated_pc(testkit::environment_platform_options(), env_.root() / "emulated-displays.json");
  on_pc.uinput = writable_device(env_.root());
  testkit::seed_emulated_displays(on_pc, system);
  ServerHarness server(test_bridge_context(true, env_, core::program_log()),
                       with_updater(updater_, program_neighbours(on_pc)));
  auto body = server.call("/__host/displays").body;
  EXPECT_EQ(body.substr(0, body.find(",\"limits\":")),
            "{\"displays\":[{\"device\":\"\\\\\\\\.\\\\DISPLAY1\",\"name\":\"NVIDIA GeForce\",\"primary\":true,"
            "\"width\":1920,\"height\":1080,\"refresh\":60,\"x\":0,\"y\":0},{\"device\":\"\\\\\\\\.\\\\DISPLAY2\","
            "\"name\":\"\\\\\\\\.\\\\DISPLAY2\",\"primary\":false,\"width\":1280,\"height\":1024,\"refresh\":60,"
            "\"x\":1920,\"y\":0}],\"off\":[{\"device\":\"\\\\\\\\.\\\\DISPLAY3\",\"name\":\"Virtual Display Driver\"}]")
      << body;
}

// The default neighbours with no sound server to reach: the sound ones answer as a failed listing
// does, and a scene starts and ends on its own when its output cannot be opened.
TEST_F(UiServer, TheDefaultNeighboursAnswerTheirFailurePaths) {
  auto on_bus = testkit::environment_platform_options();
  on_bus.uinput = writable_device(env_.root());
  ServerHarness server(test_bridge_context(true, env_, core::program_log()),
                       with_updater(updater_, program_neighbours(on_bus)));
  EXPECT_EQ(server.call("/__host/audio-devices").body, "{\"devices\":[]}");
  // The emulated displays have their driver's own monitor: nothing is out of reach.
  EXPECT_EQ(server.call("/__host/displays").body,
            "{\"displays\":[],\"off\":[],\"limits\":{\"noVirtualOutput\":false,\"noHdr\":false,"
            "\"remoteNeverResolves\":\"\",\"padUnwritable\":\"\"}}");
  EXPECT_EQ(server.call("/__host/speakers").body, "{\"channels\":0}");
  EXPECT_EQ(server.call("/__host/tags?path=%2Fx.mp3").body, "{\"ok\":false}");
  EXPECT_EQ(server.call("/__host/cover?path=%2Fx.mp3").body, "{\"ok\":false}");
  EXPECT_EQ(server.call("/__host/tone").body, "{\"ok\":true,\"wire\":false}");
  EXPECT_EQ(server.call("/__host/stage?op=start").body, "{\"ok\":true,\"paused\":false}");
  EXPECT_EQ(server.call("/__host/apps").body, "{\"apps\":[]}");
  EXPECT_EQ(server.call("/__host/apps/save?title=x").body, "{\"ok\":false,\"error\":\"host.error.bind\"}");
  EXPECT_EQ(server.call("/__host/pending").body, "{\"waiting\":false}");
  EXPECT_EQ(server.call("/__host/clients").body, "{\"clients\":[]}");
  EXPECT_EQ(server.call("/__host/pin?code=12345").body, "{\"ok\":false}");
}

}  // namespace
}  // namespace larkspool::client_vh
