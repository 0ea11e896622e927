// The settings file: saved and loaded whole, files that are absent, empty, not UTF-8, links or out of
// range, saves that fail or run at once, outside changes the kept copy follows.
#include "core/tests/settings/settings_samples.h"

namespace larkspool::core {
namespace {

using namespace settings_samples;

TEST(SettingsText, DefaultsInFixedOrder) {
  EXPECT_EQ(settings_text(UserSettings{}), default_text);
  EXPECT_EQ(parse_settings_text(default_text), UserSettings{});
}

TEST(SettingsFile, SaveThenLoadReproducesEveryField) {
  TempPlaces env;
  SettingsStore store(env.places(), program_log());
  UserSettings s = everything_changed();
  ASSERT_TRUE(store.save(s));
  EXPECT_EQ(store.load(), s);
  EXPECT_FALSE(fs::exists(env.data() / "config.ini.tmp"));
  std::string text = read_text(env.data() / "config.ini");
  EXPECT_NE(text.find("\nstart_with_windows=1\nstart_hidden=1\nclose_to_tray=0\n"), std::string::npos);
  EXPECT_NE(text.find("\nservers=127.0.0.1:9000|localhost:7575|[::1]:7575\n"), std::string::npos);
}

TEST(SettingsFile, AbsentOrEmptyFileGivesDefaults) {
  TempPlaces env;
  SettingsStore store(env.places(), program_log());
  EXPECT_EQ(store.load(), UserSettings{});
  EXPECT_TRUE(fs::is_directory(env.data()));  // the folder is made on every load
  write_text(env.data() / "config.ini", "");
  UserSettings loaded = store.load();
  EXPECT_EQ(loaded, UserSettings{});
  EXPECT_EQ(loaded.servers, Strings{def});
}

// The files named "config.ini.damaged-<digits>" beside the settings.
std::vector<fs::path> set_aside(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    auto name = entry.path().filename().string();
    if (name.starts_with("config.ini.damaged-") && name.find_first_not_of("0123456789-", 19) == std::string::npos)
      found.push_back(entry.path());
  }
  return found;
}

TEST(SettingsFile, TextThatIsNotUtf8GivesDefaultsAndIsSetAsideWhole) {
  TempPlaces env;
  testkit::CapturedLog log;
  SettingsStore store(env.places(), log.log());
  const std::string text = "language=en\nhost_name=caf\xe9\n";
  write_text(env.data() / "config.ini", text);
  (void)store.take_notes();
  EXPECT_EQ(store.load(), UserSettings{});
  auto aside = set_aside(env.data());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0]), text);
  EXPECT_FALSE(fs::exists(env.data() / "config.ini"));
  auto lines = log.matching((env.data() / "config.ini").string());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ajustes: "), std::string::npos);
  EXPECT_NE(lines[0].find("no es texto UTF-8"), std::string::npos);
  EXPECT_NE(lines[0].find(aside[0].filename().string()), std::string::npos);
  // The window hears of it once too.
  EXPECT_EQ(store.take_notes(),
            (std::vector<SettingsNote>{{SettingsNoteKind::SetAside, "", aside[0].filename().string(),
                                        "no es texto UTF-8", StoreFault::NotText}}));
  // Later loads find no file: nothing more to say.
  EXPECT_EQ(store.load(), UserSettings{});
  EXPECT_EQ(log.count((env.data() / "config.ini").string()), 1u);
  EXPECT_TRUE(store.take_notes().empty());
}

// A config.ini that is a link (planted while the folder was open to others, or made by hand) is
// refused with one line: never read through, none of its target's lines quoted in the log, and
// nothing written through it or over it.
TEST(SettingsFile, ALinkInPlaceOfTheFileIsRefusedWithOneLine) {
  TempPlaces env;
  testkit::CapturedLog log;
  SettingsStore store(env.places(), log.log());
  const fs::path target = env.root() / "elsewhere.txt";
  const std::string secret = "server=10.9.8.7:7575\nclave secreta de otra cuenta\nhost_pad_kind=9\n";
  write_text(target, secret);
  fs::create_directories(env.data());
  fs::create_symlink(target, env.data() / "config.ini");
  (void)store.take_notes();
  for (int load = 0; load < 2; ++load) EXPECT_EQ(store.load(), UserSettings{});
  auto lines = log.matching("ajustes:");
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.lines());
  EXPECT_NE(lines[0].find("es un enlace simbólico, y no se sigue"), std::string::npos) << lines[0];
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("clave secreta"), std::string::npos) << line;
    EXPECT_EQ(line.find("10.9.8.7"), std::string::npos) << line;
  }
  EXPECT_TRUE(store.take_notes().empty());
  auto edit = store.edit([](UserSettings& s) { return set_setting(s, "language", "en"); });
  EXPECT_FALSE(edit.saved);
  EXPECT_TRUE(fs::is_symlink(env.data() / "config.ini"));
  EXPECT_EQ(read_text(target), secret);
}

// A hand edit past what the page offers loads as the default, logged and noted once for the window.
TEST(SettingsFile, NumbersOutOfRangeLoadAsTheDefaultWithANote) {
  TempPlaces env;
  testkit::CapturedLog log;
  SettingsStore store(env.places(), log.log());
  write_text(env.data() / "config.ini",
             "host_pad_kind=9\nhost_enc_preset=42\nhost_enc_vbv=50\nhost_enc_aq=2\nhost_max_mbps=500\n");
  (void)store.take_notes();
  for (int load = 0; load < 2; ++load) {
    UserSettings loaded = store.load();
    EXPECT_EQ(loaded.host_pad_kind, 0u);
    EXPECT_EQ(loaded.host_enc_preset, 0u);
    EXPECT_EQ(loaded.host_enc_vbv, 0u);
    EXPECT_EQ(loaded.host_enc_aq, 2u);
    EXPECT_EQ(loaded.host_max_mbps, 500u);
  }
  const std::string where = (env.data() / "config.ini").string();
  EXPECT_EQ(log.count(where + " línea 1 «host_pad_kind=9» fuera de rango (0 a 1); vale 0"), 1u);
  EXPECT_EQ(log.count(where + " línea 3 «host_enc_vbv=50» fuera de rango (0 o de 100 a 400); vale 0"), 1u);
  EXPECT_EQ(store.take_notes(), (std::vector<SettingsNote>{{SettingsNoteKind::OutOfRange, "host_pad_kind", "9", "0"},
                                                           {SettingsNoteKind::OutOfRange, "host_enc_preset", "42", "0"},
                                                           {SettingsNoteKind::OutOfRange, "host_enc_vbv", "50", "0"}}));
  EXPECT_TRUE(store.take_notes().empty());
  EXPECT_EQ(settings_notes_json({{SettingsNoteKind::OutOfRange, "host_pad_kind", "9", "0"}}),
            "[{\"kind\":\"outOfRange\",\"setting\":\"host_pad_kind\",\"value\":\"9\",\"detail\":\"0\"}]");
}

TEST(SettingsFile, AFileThatCannotBeReadGivesDefaultsIsLoggedOnceAndIsNeverWrittenOver) {
  TempPlaces env;
  testkit::CapturedLog log;
  SettingsStore store(env.places(), log.log());
  fs::path file = env.data() / "config.ini";
  fs::create_directories(file);
  write_text(file / "inside", "kept");
  for (int load = 0; load < 3; ++load) EXPECT_EQ(store.load(), UserSettings{});
  auto lines = log.matching(file.string());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ajustes: no se puede leer " + file.string() + " (Is a directory)"), std::string::npos)
      << lines[0];

  auto saved = store.save(everything_changed());
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().detail.find("no se escribe encima"), std::string::npos);
  EXPECT_EQ(read_text(file / "inside"), "kept");
  EXPECT_FALSE(fs::exists(env.data() / "config.ini.tmp"));
  EXPECT_TRUE(set_aside(env.data()).empty());
}

// The file stays as it is; each line no setting can take is said once per run.
TEST(SettingsFile, LinesASettingCannotTakeAreLoggedOnce) {
  TempPlaces env;
  testkit::CapturedLog log;
  SettingsStore store(env.places(), log.log());
  const std::string text = "host_max_mbps=muchos\nstart_hidden=TRUE\nhost_enc_pre\nclose_to_tray=no\n" +
                           std::string(200, 'x') + "\n";
  write_text(env.data() / "config.ini", text);
  for (int load = 0; load < 2; ++load) {
    UserSettings loaded = store.load();
    EXPECT_EQ(loaded.host_max_mbps, 0u);
    EXPECT_FALSE(loaded.start_hidden);
    EXPECT_FALSE(loaded.close_to_tray);
  }
  const std::string where = (env.data() / "config.ini").string();
  EXPECT_EQ(log.count(where), 4u);
  EXPECT_EQ(log.count(where + " línea 1 «host_max_mbps=muchos» no es un número; vale 0"), 1u);
  EXPECT_EQ(log.count(where + " línea 2 «start_hidden=TRUE» no es ni sí ni no; vale no"), 1u);
  EXPECT_EQ(log.count(where + " línea 3 «host_enc_pre» no tiene «=»; se ignora"), 1u);
  EXPECT_EQ(log.count(where + " línea 5 «" + std::string(40, 'x') + "…» no tiene «=»"), 1u);
  EXPECT_EQ(read_text(env.data() / "config.ini"), text);
  EXPECT_TRUE(set_aside(env.data()).empty());
}

TEST(SettingsFile, AnEmptyFileIsSaidOnceAndKept) {
  TempPlaces env;
  testkit::CapturedLog log;
  SettingsStore store(env.places(), log.log());
  write_text(env.data() / "config.ini", "");
  EXPECT_EQ(store.load(), UserSettings{});
  EXPECT_EQ(store.load(), UserSettings{});
  EXPECT_EQ(log.count((env.data() / "config.ini").string() + " está vacío"), 1u);
  EXPECT_TRUE(fs::exists(env.data() / "config.ini"));
}

TEST(SettingsFile, NoDataFolderLoadsDefaultsAndRefusesEverySave) {
  TempPlaces env;
  write_text(env.root() / "file", "x");
  const DataPlaces below_a_file{(env.root() / "file" / "sub").string(), {}, {}, {}};
  SettingsStore store(below_a_file, program_log());
  EXPECT_FALSE(settings_path(below_a_file));
  EXPECT_EQ(store.load(), UserSettings{});
  // A save that lands nowhere must not pass for one that landed.
  auto saved = store.save(everything_changed());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, Errc::unavailable);
  EXPECT_EQ(saved.error().fault, SaveFault::NoDataFolder);
  auto edit = store.edit([](UserSettings& s) { return set_setting(s, "language", "en"); });
  EXPECT_TRUE(edit.changed);
  EXPECT_FALSE(edit.saved);
  EXPECT_EQ(store.load(), UserSettings{});
}

// A value longer than its setting takes, left in the file by an older program or by hand: the
// setting keeps its default, the line is said once, and the file stays as it is.
TEST(SettingsFile, OverLongTextsAreIgnoredWhenLoaded) {
  TempPlaces env;
  testkit::CapturedLog log;
  SettingsStore store(env.places(), log.log());
  const std::string text = "language=" + repeat("l", language_max_bytes + 1) + "\naccent=" + repeat("a", 70) +
                           "\nhost_display=" + repeat("d", display_device_max_bytes + 1) +
                           "\nhost_virtual_display_device=" + repeat("v", 60000) + "\nhost_name=PC\n";
  write_text(env.data() / "config.ini", text);
  UserSettings want;
  want.host_name = "PC";
  EXPECT_EQ(store.load(), want);
  const std::string where = (env.data() / "config.ini").string();
  EXPECT_EQ(log.count(where + " línea 1 «language="), 1u);
  EXPECT_EQ(log.count("» tiene más de 64 bytes; se ignora"), 2u);
  EXPECT_EQ(log.count("» tiene más de 256 bytes; se ignora"), 2u);
  EXPECT_EQ(read_text(env.data() / "config.ini"), text);
}

// A value holding a line break must not smuggle in lines of its own.
TEST(SettingsFile, LineBreaksInTextsAreSavedAsBlanks) {
  TempPlaces env;
  SettingsStore store(env.places(), program_log());
  UserSettings s;
  s.host_display = "a\nhost_remote=0";
  s.host_virtual_display_device = "b\r\nhost_hdr=0\r";
  s.servers = {def, "evil\nencryption=0"};
  ASSERT_TRUE(store.save(s));
  std::string text = read_text(env.data() / "config.ini");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 31);
  UserSettings loaded = store.load();
  EXPECT_EQ(loaded.host_display, "a host_remote=0");
  EXPECT_EQ(loaded.host_virtual_display_device, "b  host_hdr=0");
  EXPECT_EQ(loaded.servers, (Strings{def, "evil encryption=0"}));
  EXPECT_TRUE(loaded.host_remote);
  EXPECT_TRUE(loaded.host_hdr);
  EXPECT_TRUE(loaded.encryption);
}

// A server holding the list's separator cannot sit in the list; written there, it came back as
// pieces with the whole server put in front again, and the file grew by a copy on every save.
TEST(SettingsText, AServerHoldingTheListSeparatorKeepsTheFileAsItIs) {
  auto loaded = parse_settings_text("server=a|b:7575\nservers=c:7575\n");
  EXPECT_EQ(loaded.server, "a|b:7575");
  EXPECT_EQ(loaded.servers, (Strings{"a|b:7575", "c:7575"}));
  auto saved = settings_text(loaded);
  EXPECT_NE(saved.find("\nservers=c:7575\n"), std::string::npos) << saved;
  auto again = parse_settings_text(saved);
  EXPECT_EQ(again.server, "a|b:7575");
  EXPECT_EQ(again.servers, loaded.servers);
  EXPECT_EQ(settings_text(again), saved);
}

TEST(SettingsFile, FailedSaveReturnsTheErrorAndKeepsTheOldFile) {
  TempPlaces env;
  SettingsStore store(env.places(), program_log());
  ASSERT_TRUE(store.save(UserSettings{}));
  fs::path file = env.data() / "config.ini";

  fs::create_directory(env.data() / "config.ini.tmp");  // the temp file cannot be made
  auto result = store.save(everything_changed());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, Errc::io);
  EXPECT_EQ(result.error().fault, SaveFault::Create);
  EXPECT_EQ(result.error().file, (env.data() / "config.ini.tmp").string());
  EXPECT_EQ(result.error().detail, "no se pudo crear " + result.error().file + ": " + result.error().why);
  EXPECT_EQ(read_text(file), default_text);
  fs::remove(env.data() / "config.ini.tmp");

  fs::remove(file);
  fs::create_directory(file);  // the rename cannot replace a folder
  result = store.save(everything_changed());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().fault, SaveFault::Unreadable);
  EXPECT_EQ(result.error().file, file.string());
  EXPECT_FALSE(fs::exists(env.data() / "config.ini.tmp"));
}

// Each new server used to join the list for good: 275 values of 64 KB took config.ini past
// what the load reads, and the next start set every setting aside.
TEST(SettingsFile, ServersStayBoundedThroughManyChanges) {
  TempPlaces env;
  SettingsStore store(env.places(), program_log());
  fs::path file = env.data() / "config.ini";
  for (int i = 0; i < 300; ++i) {
    auto edit = store.edit([&](UserSettings& s) { return set_setting(s, "server", fmt_server(i)); });
    ASSERT_TRUE(edit.changed);
    ASSERT_TRUE(edit.saved);
  }
  UserSettings loaded = store.load();
  ASSERT_EQ(loaded.servers.size(), servers_max_count);
  EXPECT_EQ(loaded.server, fmt_server(299));
  for (std::size_t k = 0; k < servers_max_count; ++k)
    EXPECT_EQ(loaded.servers[k], fmt_server(299 - static_cast<int>(k)));
  const std::string kept = read_text(file);

  // The reproduction itself: values of 64 KB are refused and the file does not change.
  for (int i = 0; i < 300; ++i) {
    auto edit = store.edit([&](UserSettings& s) { return set_setting(s, "server", repeat("x", 65536) + ":1"); });
    ASSERT_FALSE(edit.changed);
  }
  EXPECT_EQ(read_text(file), kept);
  EXPECT_EQ(store.load(), loaded);
}

// A value no load could take back is refused with the reason; the file holds what it held.
TEST(SettingsFile, ASaveLongerThanTheLoadReadsIsRefused) {
  TempPlaces env;
  SettingsStore store(env.places(), program_log());
  fs::path file = env.data() / "config.ini";
  ASSERT_TRUE(store.save(everything_changed()));
  const std::string before = read_text(file);
  UserSettings huge = everything_changed();
  huge.host_audio_device = std::string(store_size_limit, 'd');
  auto saved = store.save(huge);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, Errc::invalid);
  EXPECT_NE(saved.error().detail.find("más de los 16777216 que se leen"), std::string::npos) << saved.error().detail;
  EXPECT_EQ(saved.error().fault, SaveFault::TooLarge);
  EXPECT_GT(saved.error().size, store_size_limit);
  EXPECT_EQ(read_text(file), before);
  EXPECT_FALSE(fs::exists(env.data() / "config.ini.tmp"));
  EXPECT_EQ(store.load(), everything_changed());

  // A file of exactly the limit is still written, and reads back (through a text the load keeps whole).
  huge.host_audio_device.clear();
  huge.host_audio_device.assign(store_size_limit - settings_text(huge).size(), 'd');
  ASSERT_EQ(settings_text(huge).size(), store_size_limit);
  ASSERT_TRUE(store.save(huge));
  EXPECT_EQ(store.load(), huge);
}

TEST(SettingsFile, SaveReplacesTheFileRatherThanRewritingIt) {
  TempPlaces env;
  SettingsStore store(env.places(), program_log());
  fs::path file = env.data() / "config.ini";
  ASSERT_TRUE(store.save(UserSettings{}));
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // Hold the old file open: it must keep its old content, which only a rename guarantees.
  std::ifstream held(file, std::ios::binary);
  ASSERT_TRUE(store.save(everything_changed()));
  std::string old_seen{std::istreambuf_iterator<char>(held), std::istreambuf_iterator<char>()};
  EXPECT_EQ(old_seen, default_text);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
}

// The settings are kept between loads, and every change to the file, however it is made, is seen
// by the next load: in place to the same size, a restore that keeps an old modification time, a
// rename over it, its removal, a folder in its place, the program's own save.
TEST(SettingsFile, TheKeptCopyFollowsEveryOutsideChange) {
  TempPlaces env;
  SettingsStore store(env.places(), program_log());
  const fs::path file = env.data() / "config.ini";
  const fs::path other = env.data() / "other.ini";
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string host_name;  // what the next loads give
  };
  const Step steps[] = {
      {"no file yet", [] {}, ""},
      {"written", [&] { write_text(file, "host_name=uno\n"); }, "uno"},
      {"rewritten in place, same size", [&] { write_text(file, "host_name=dos\n"); }, "dos"},
      {"restored with an old time",
       [&] {
         write_text(file, "host_name=tre\n");
         fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(24));
       },
       "tre"},
      {"renamed over",
       [&] {
         write_text(other, "host_name=cuatro\n");
         fs::rename(other, file);
       },
       "cuatro"},
      {"removed", [&] { fs::remove(file); }, ""},
      {"a folder in its place", [&] { fs::create_directories(file); }, ""},
      {"back",
       [&] {
         fs::remove(file);
         write_text(file, "host_name=cinco\n");
       },
       "cinco"},
      {"saved by the program",
       [&] {
         UserSettings s;
         s.host_name = "seis";
         ASSERT_TRUE(store.save(s));
       },
       "seis"},
      {"edited after the save", [&] { write_text(file, "host_name=siete\n"); }, "siete"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    for (int load = 0; load < 2; ++load) EXPECT_EQ(store.load().host_name, step.host_name);
  }
}

// Saves from several threads share the .tmp name: each must succeed and the file must end up
// holding one of them whole.
TEST(SettingsFile, ConcurrentSavesEachLandWhole) {
  TempPlaces env;
  SettingsStore store(env.places(), program_log());
  constexpr int threads = 6;
  constexpr int saves = 40;
  std::vector<UserSettings> records;
  for (int t = 0; t < threads; ++t) {
    UserSettings s = everything_changed();
    s.host_name = "hilo " + std::to_string(t);
    s.host_display = std::string(static_cast<std::size_t>(200 * (t + 1)), 'd');  // lengths differ
    records.push_back(s);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < saves; ++i) {
        if (!store.save(records[static_cast<std::size_t>(t)])) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  std::string text = read_text(env.data() / "config.ini");
  bool matches_one = false;
  for (const auto& r : records) matches_one = matches_one || text == settings_text(r);
  EXPECT_TRUE(matches_one);
  EXPECT_FALSE(fs::exists(env.data() / "config.ini.tmp"));
}

// Edits of different fields from several threads, as two interface requests at once: none may
// save what it read over another's change.
TEST(SettingsFile, ConcurrentEditsOfDifferentFieldsAllLand) {
  TempPlaces env;
  SettingsStore store(env.places(), program_log());
  constexpr int edits = 25;
  const std::vector<std::pair<std::string, std::function<std::string(int)>>> fields = {
      {"host_name", [](int i) { return "equipo " + std::to_string(i); }},
      {"language", [](int i) { return i % 2 == 0 ? std::string("en") : std::string("es"); }},
      {"host_max_mbps", [](int i) { return std::to_string(20 + i); }},
      {"server", [](int i) { return "127.0.0.1:" + std::to_string(41000 + i); }},
  };
  std::atomic<int> refused{0};
  std::vector<std::thread> workers;
  for (const auto& [key, value_of] : fields) {
    workers.emplace_back([&, key = key, value_of = value_of] {
      for (int i = 0; i < edits; ++i) {
        auto edit = store.edit([&](UserSettings& s) { return set_setting(s, key, value_of(i)); });
        if (!edit.changed || !edit.saved) ++refused;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(refused.load(), 0);
  UserSettings last = store.load();
  EXPECT_EQ(last.host_name, fields[0].second(edits - 1));
  EXPECT_EQ(last.language, fields[1].second(edits - 1));
  EXPECT_EQ(std::to_string(last.host_max_mbps), fields[2].second(edits - 1));
  EXPECT_EQ(last.server, fields[3].second(edits - 1));
}

}  // namespace
}  // namespace larkspool::core
