// The interface server's settings routes: the table of config sets, refused saves and their keys,
// the load's notes, no data folder, a save stuck on the disk.
#include "client-vh/tests/web/ui_server_fixture.h"

namespace larkspool::client_vh {
namespace {

using namespace ui_server_fixture;

TEST_F(UiServer, ConfigSetTable) {
  write_config("server=127.0.0.1:1\nservers=127.0.0.1:1\nhost_enabled=1\n");
  server_.context().cells->set_current_server("127.0.0.1:1");  // as the start sets it, however a test before left it
  auto& host = *server_.context().host_slot;
  auto generation = server_.context().cells->switch_generation();

  auto reply = server_.call("/config/set?key=server&value=127.0.0.1%3A2");
  EXPECT_TRUE(reply.body.starts_with("{\"ok\":true,\"config\":{\"server\":\"127.0.0.1:2\""));
  EXPECT_EQ(server_.context().cells->current_server(), "127.0.0.1:2");
  EXPECT_GT(server_.context().cells->switch_generation(), generation);

  reply = server_.call("/config/set?key=host_enabled&value=0");
  EXPECT_NE(reply.body.find("\"hostEnabled\":false"), std::string::npos);
  EXPECT_FALSE(host.enabled.load());
  EXPECT_FALSE(host.restart_requested.load());

  reply = server_.call("/config/set?key=host_name&value=Sal%C3%B3n");
  EXPECT_NE(reply.body.find("\"hostName\":\"Salón\""), std::string::npos);
  EXPECT_TRUE(host.restart_requested.load());
  EXPECT_NE(read_file(config_file()).find("host_name=Salón"), std::string::npos);

  auto before = read_file(config_file());
  reply = server_.call("/config/set?key=nonsense&value=1");
  EXPECT_TRUE(reply.body.starts_with("{\"ok\":false,\"config\":{"));
  EXPECT_EQ(read_file(config_file()), before);

  // A settings file that cannot be written: the page hears "ok" false and the stored values.
  host.restart_requested.store(false);
  fs::create_directories(env_.data() / "config.ini.tmp");
  reply = server_.call("/config/set?key=host_name&value=otro");
  EXPECT_TRUE(reply.body.starts_with("{\"ok\":false,\"config\":{")) << reply.body;
  EXPECT_NE(reply.body.find("\"hostName\":\"Salón\""), std::string::npos);
  EXPECT_FALSE(host.restart_requested.load());
  EXPECT_TRUE(logged("interfaz: no se pudo guardar la opción host_name en config.ini"));
  fs::remove(env_.data() / "config.ini.tmp");

  // Values no setting of theirs can hold are refused with the reason, the file left as it was.
  before = read_file(config_file());
  for (const char* key : {"language", "accent", "host_display", "host_virtual_display_device"}) {
    SCOPED_TRACE(key);
    reply = server_.call(fmt::format("/config/set?key={}&value={}", key, std::string(60000, 'x')));
    EXPECT_TRUE(reply.body.starts_with("{\"ok\":false,\"config\":{")) << reply.body.substr(0, 200);
    EXPECT_NE(reply.body.find(fmt::format("\"error\":\"{}: 60000 bytes, más de los", key)), std::string::npos)
        << reply.body.substr(0, 200);
  }
  // A language or a colour the window does not offer, with the reason.
  const std::pair<const char*, const char*> not_offered[] = {
      {"key=language&value=fr", "language: «fr» no es un idioma de la ventana (es o en)"},
      {"key=accent&value=%2300ff00",
       "accent: «#00ff00» no es uno de los colores de la ventana (D7E344, 57D7E2, E8B84A, 8FE07A o E2748C)"},
      // A rate cap that is no whole number: never read as "no cap".
      {"key=host_max_mbps&value=-5", "host_max_mbps: «-5» no es un número entero de 0 (sin tope) a 500 Mb/s"},
      {"key=host_max_mbps&value=4294967296",
       "host_max_mbps: «4294967296» no es un número entero de 0 (sin tope) a 500 Mb/s"},
      {"key=host_max_mbps&value=muchos", "host_max_mbps: «muchos» no es un número entero de 0 (sin tope) a 500 Mb/s"},
  };
  for (const auto& [query, why] : not_offered) {
    SCOPED_TRACE(query);
    auto json = nlohmann::json::parse(server_.call(std::string("/config/set?") + query).body);
    EXPECT_EQ(json["ok"], false);
    EXPECT_EQ(json["error"], why);
  }
  EXPECT_EQ(read_file(config_file()), before);
  auto json = nlohmann::json::parse(server_.call("/config/set?key=accent&value=e2748c").body);
  EXPECT_EQ(json["ok"], true);
  EXPECT_EQ(json["config"]["accent"], "E2748C");
  // Past 500 a cap is saved as 500.
  json = nlohmann::json::parse(server_.call("/config/set?key=host_max_mbps&value=600").body);
  EXPECT_EQ(json["ok"], true);
  EXPECT_EQ(json["config"]["hostMaxMbps"], 500);
}

// A save refused reaches the page with its words as before and, beside them, the key of its kind
// and the parts those words name, so an English page says it in English.
TEST_F(UiServer, ARefusedSaveCarriesTheKeyOfItsKind) {
  const fs::path file = config_file();
  const fs::path tmp = env_.data() / "config.ini.tmp";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* key;
    fs::path named;
    std::string detail;
  };
  const Case cases[] = {
      {"the file a folder",
       [&] {
         fs::remove(file);
         fs::create_directories(file / "inside");
       },
       "set.save.err.unreadable", file,
       "no se escribe encima de " + file.string() + ", que no se puede leer (Is a directory)"},
      {"the temporary file a folder", [&] { fs::create_directories(tmp); }, "set.save.err.create", tmp,
       "no se pudo crear " + tmp.string() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config("host_name=antes\n");
    c.arrange();
    auto json = nlohmann::json::parse(server_.call("/config/set?key=host_name&value=otro").body);
    EXPECT_EQ(json["ok"], false);
    EXPECT_EQ(json["error"], c.detail);
    EXPECT_EQ(json["key"], c.key);
    EXPECT_EQ(json["values"]["file"], c.named.string());
    EXPECT_EQ(json["values"]["why"], "Is a directory");
    fs::remove_all(file);
    fs::remove_all(tmp);
  }
}

// A server no connection could use is refused with the page's reason key and the stored record;
// the file, the list and the bridge's server stay as they were. The list is cleaned one entry at a time.
TEST_F(UiServer, ConfigSetRefusesAServerWithTheReasonAndForgetsListedOnes) {
  write_config("server=127.0.0.1:1\nservers=127.0.0.1:1|phone:7575\n");
  server_.context().cells->set_current_server("127.0.0.1:1");
  const auto before = read_file(config_file());
  const std::pair<const char*, const char*> refused[] = {
      {"hello%20world", "set.conn.server.err.badHost"},
      {"127.0.0.1%3A99999", "set.conn.server.err.portRange"},
      {"127.0.0.1", "set.conn.server.err.noPort"},
      {"fe80%3A%3A1%3A7575", "set.conn.server.err.bareIpv6"},
      {"0.0.0.0%3A7575", "set.conn.server.err.noOneHost"},
      {"255.255.255.255%3A7575", "set.conn.server.err.noOneHost"},
      {"%5B%3A%3A%5D%3A7575", "set.conn.server.err.noOneHost"},
      {"224.0.0.251%3A7575", "set.conn.server.err.notUnicast"},
      {"%5Bff02%3A%3A1%5D%3A7575", "set.conn.server.err.notUnicast"},
  };
  for (const auto& [value, reason] : refused) {
    SCOPED_TRACE(value);
    auto reply = server_.call(fmt::format("/config/set?key=server&value={}", value));
    EXPECT_EQ(reply.status, 200);
    auto json = nlohmann::json::parse(reply.body);
    EXPECT_EQ(json["ok"], false);
    EXPECT_EQ(json["reason"], reason);
    EXPECT_TRUE(json["error"].get<std::string>().starts_with("servidor «")) << reply.body;
    EXPECT_EQ(json["config"]["servers"], nlohmann::json::array({"127.0.0.1:1", "phone:7575"}));
  }
  EXPECT_EQ(read_file(config_file()), before);
  EXPECT_EQ(server_.context().cells->current_server(), "127.0.0.1:1");

  auto reply = server_.call("/config/set?key=server&value=%5B%3A%3A1%5D%3A7575");
  EXPECT_EQ(nlohmann::json::parse(reply.body)["config"]["servers"],
            nlohmann::json::array({"[::1]:7575", "127.0.0.1:1", "phone:7575"}));
  reply = server_.call("/config/set?key=forgetServer&value=phone%3A7575");
  EXPECT_EQ(nlohmann::json::parse(reply.body)["config"]["servers"],
            nlohmann::json::array({"[::1]:7575", "127.0.0.1:1"}));
}

// What the load did to the file reaches the window once, in the settings record: a file that is not
// text set aside, a hand-edited number out of range shown as its default.
TEST_F(UiServer, TheSettingsRecordCarriesTheLoadsNotesOnce) {
  (void)server_.context().settings->take_notes();
  write_config("host_pad_kind=9\n");
  auto json = nlohmann::json::parse(server_.call("/config").body);
  EXPECT_EQ(json["hostPadKind"], 0);
  EXPECT_EQ(json["notes"],
            nlohmann::json::parse(R"([{"kind":"outOfRange","setting":"host_pad_kind","value":"9","detail":"0"}])"));
  EXPECT_FALSE(nlohmann::json::parse(server_.call("/config").body).contains("notes"));

  write_config("host_name=caf\xe9\n");
  json = nlohmann::json::parse(server_.call("/config").body);
  ASSERT_EQ(json["notes"].size(), 1u) << json.dump();
  EXPECT_EQ(json["notes"][0]["kind"], "setAside");
  EXPECT_TRUE(json["notes"][0]["value"].get<std::string>().starts_with("config.ini.damaged-"));
  EXPECT_TRUE(fs::exists(env_.data() / json["notes"][0]["value"].get<std::string>()));
  EXPECT_EQ(json["notes"][0]["detail"], "no es texto UTF-8");
  EXPECT_EQ(json["notes"][0]["key"], "set.note.why.notText");
  EXPECT_FALSE(nlohmann::json::parse(server_.call("/config").body).contains("notes"));

  // Larger than any settings file of the program's (sparse: nothing is written).
  {
    std::ofstream(config_file()).put('x');
    fs::resize_file(config_file(), core::store_size_limit + 1);
  }
  json = nlohmann::json::parse(server_.call("/config").body);
  ASSERT_EQ(json["notes"].size(), 1u) << json.dump();
  EXPECT_EQ(json["notes"][0]["detail"],
            fmt::format("ocupa más de {} bytes; no puede ser suyo", core::store_size_limit));
  EXPECT_EQ(json["notes"][0]["key"], "set.note.why.tooLarge");
  EXPECT_EQ(json["notes"][0]["values"]["limit"], std::to_string(core::store_size_limit));
}

// A data root that cannot hold the data folder: the change is refused, and nothing is written
// anywhere else (the working folder least of all).
TEST_F(UiServer, ConfigSetWithoutADataFolderIsRefusedAndWritesNothing) {
  fs::create_directories(env_.root() / "work");
  std::ofstream(env_.root() / "file") << "not a folder";
  auto places = test_file_places(env_);
  places.data.local_app_data = (env_.root() / "file" / "root").string();
  ServerHarness server(test_bridge_context(true, places, core::program_log()));
  auto was = fs::current_path();
  fs::current_path(env_.root() / "work");
  auto reply = server.call("/config/set?key=host_name&value=otro");
  fs::current_path(was);
  EXPECT_TRUE(reply.body.starts_with("{\"ok\":false,\"config\":{")) << reply.body;
  EXPECT_NE(reply.body.find("\"hostName\":\"\""), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("no hay carpeta de datos"), std::string::npos) << reply.body;
  EXPECT_EQ(nlohmann::json::parse(reply.body)["key"], "set.save.err.noDataFolder");
  EXPECT_TRUE(fs::is_empty(env_.root() / "work"));
}

// How many of this process's descriptors are open on `path`.
int descriptors_on(const fs::path& file) {
  const fs::path path = fs::weakly_canonical(file);
  int count = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code link_error;
    if (fs::read_symlink(entry.path(), link_error) == path) ++count;
  }
  return count;
}

// A save stuck on the disk (here: a FIFO at the save's temporary name, full and not read) holds
// its request and the next save waiting behind it, never the workers: the page's other requests
// are answered meanwhile, and both saves end once the disk moves again.
TEST_F(UiServer, ASaveStuckOnTheDiskLeavesTheOtherRequestsAnswered) {
  write_config("server=127.0.0.1:1\nservers=127.0.0.1:1\nhost_name=antes\n");
  const fs::path stuck = env_.data() / "config.ini.tmp";
  ASSERT_EQ(::mkfifo(stuck.c_str(), 0644), 0);
  int reader = ::open(stuck.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  int filler = ::open(stuck.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  const std::string block(4096, 'x');
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  ::close(filler);

  auto first = std::async(std::launch::async, [&] { return server_.call("/config/set?key=host_name&value=uno").body; });
  // The save has its temporary file open and waits to write into it.
  ASSERT_TRUE(testkit::eventually([&] { return descriptors_on(stuck) == 2; }));
  auto second = std::async(std::launch::async,
                           [&] { return server_.call("/config/set?key=host_name&value=dos").body; });
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(server_.call("/config").body.find("\"hostName\":\"antes\""), std::string::npos);
    EXPECT_EQ(server_.call("/__host/pending").body, "{\"waiting\":false}");
  }

  // The disk moves again: the stuck save fails on a file that cannot be flushed, the next one lands.
  char sink[65536];
  ASSERT_TRUE(testkit::eventually([&] {
    while (::read(reader, sink, sizeof sink) > 0) {
    }
    return first.wait_for(0s) == std::future_status::ready;
  }));
  EXPECT_TRUE(first.get().starts_with("{\"ok\":false,")) << "a FIFO cannot be flushed";
  EXPECT_TRUE(second.get().starts_with("{\"ok\":true,"));
  ::close(reader);
  EXPECT_NE(read_file(config_file()).find("host_name=dos"), std::string::npos);
  EXPECT_NE(server_.call("/config").body.find("\"hostName\":\"dos\""), std::string::npos);
}

// A second start asks the running one to come forward: with this start's key the window's Show the
// program gave is called once per activation; without the key, never.

}  // namespace
}  // namespace larkspool::client_vh
