/*
 * Tests the program's settings in three layers: the functions that turn text into a UserSettings
 * record and back, the store that reads and replaces config.ini in a data folder, and the JSON
 * form. The file tests make a TempPlaces, put a SettingsStore on its places, write or save
 * config.ini, and compare the loaded record, the text on disk, the log lines and the notes.
 * Parsing and changing rules sit in tables of cases, each checked on its own record. A new setting
 * has to go into both default_text and everything_changed(), or the round trips say nothing about
 * it.
 */
#include "core/settings/settings.h"
#include "core/settings/settings_store.h"

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client-vh/context/cells.h"
#include "core/files/store_file.h"
#include "core/tests/temp_data_env.h"
#include "testkit/log/captured_log.h"

namespace larkspool::core {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::TempPlaces;
using test_support::write_text;
using Strings = std::vector<std::string>;

const std::string def(default_server);

// "s1:1|s2:1|…|sN:1" and the list it stands for.
std::string numbered_servers(std::size_t n) {
  // The separator is put in front of every entry but the first, so the text neither starts nor
  // ends with one: n = 3 gives "s1:1|s2:1|s3:1", and n = 0 gives an empty string.
  std::string out;
  for (std::size_t i = 1; i <= n; ++i) out += (i > 1 ? "|s" : "s") + std::to_string(i) + ":1";
  return out;
}
std::string fmt_server(int i) { return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":7575"; }
// Must spell its entries exactly as numbered_servers does: the load cases write the one into the
// text and compare the parsed list with the other.
Strings first_servers(std::size_t n) {
  Strings out;
  for (std::size_t i = 1; i <= n; ++i) out.push_back("s" + std::to_string(i) + ":1");
  return out;
}

// Counts pieces, not bytes: "ñ" takes two bytes in UTF-8, so forty of them make 80 bytes but 40
// characters. The host_name cases depend on that difference.
std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The exact bytes expected for an untouched record: one comment line and 30 settings, 31 line
// feeds in all. The line-break test counts on that 31, and the JSON test on the 30, so a setting
// added here changes both numbers.
const std::string default_text =
    "# Larkspool — configuración del usuario\n"
    "server=192.168.1.50:7575\n"
    "servers=192.168.1.50:7575\n"
    "start_with_windows=0\n"
    "start_hidden=0\n"
    "close_to_tray=1\n"
    "auto_attach=1\n"
    "notifications=1\n"
    "language=es\n"
    "accent=D7E344\n"
    "encryption=1\n"
    "host_enabled=1\n"
    "host_name=\n"
    "host_audio_device=\n"
    "host_audio_sink=1\n"
    "host_display=\n"
    "host_enc_preset=0\n"
    "host_enc_two_pass=0\n"
    "host_enc_aq=0\n"
    "host_enc_vbv=0\n"
    "host_enc_min_qp=0\n"
    "host_virtual_display=1\n"
    "host_virtual_display_device=\n"
    "host_hdr=1\n"
    "host_match_client_resolution=1\n"
    "host_input_mouse=1\n"
    "host_input_keyboard=1\n"
    "host_input_gamepad=1\n"
    "host_pad_kind=0\n"
    "host_max_mbps=0\n"
    "host_remote=1\n";

// A record with every field away from its default.
UserSettings everything_changed() {
  // The values are chosen to come back from a load unchanged. The server already heads its own
  // list, so the load has nothing to put in front, and the numbers lie inside their ranges,
  // several at the very top (7, 3, 2, 51, 1). Other values strain the format: accents in the name,
  // backslashes in the display, and an equals sign with blanks in the virtual device, which is
  // kept because a line is split at its first "=".
  UserSettings s;
  s.server = "127.0.0.1:9000";
  s.servers = {"127.0.0.1:9000", "localhost:7575", "[::1]:7575"};
  s.start_with_windows = true;
  s.start_hidden = true;
  s.close_to_tray = false;
  s.auto_attach = false;
  s.notifications = false;
  s.language = "en";
  s.accent = "ff0000";
  s.encryption = false;
  s.host_enabled = false;
  s.host_name = "Salón de Ñandú";
  s.host_audio_device = "Altavoces (Realtek)";
  s.host_audio_sink = false;
  s.host_display = "\\\\.\\DISPLAY2";
  s.host_enc_preset = 7;
  s.host_enc_two_pass = 3;
  s.host_enc_aq = 2;
  s.host_enc_vbv = 250;
  s.host_enc_min_qp = 51;
  s.host_virtual_display = false;
  s.host_virtual_display_device = "MttVDD = x";
  s.host_hdr = false;
  s.host_match_client_resolution = false;
  s.host_input_mouse = false;
  s.host_input_keyboard = false;
  s.host_input_gamepad = false;
  s.host_pad_kind = 1;
  s.host_max_mbps = 120;
  s.host_remote = false;
  return s;
}

TEST(SettingsText, DefaultsInFixedOrder) {
  // Checked in both directions, because a key misspelt alike by writer and reader would still
  // survive a round trip; comparing with the literal text catches that.
  EXPECT_EQ(settings_text(UserSettings{}), default_text);
  EXPECT_EQ(parse_settings_text(default_text), UserSettings{});
}

TEST(SettingsFile, SaveThenLoadReproducesEveryField) {
  TempPlaces env;
  SettingsStore store(env.places(), program_log());
  UserSettings s = everything_changed();
  ASSERT_TRUE(store.save(s));
  EXPECT_EQ(store.load(), s);
  // A save goes through this temporary name and then renames it over config.ini, so nothing may
  // remain there after one that succeeded.
  EXPECT_FALSE(fs::exists(env.data() / "config.ini.tmp"));
  // Looks at the bytes as well as the record, since the load above comes from the same store that
  // did the saving. The searched pieces begin and end with a line feed, so they match whole lines
  // and also fix the order of neighbours.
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
  // The list is not empty even for an empty file: the server in use is a member of it, and here
  // that is the default one.
  EXPECT_EQ(loaded.servers, Strings{def});
}

// The files named "config.ini.damaged-<digits>" beside the settings.
std::vector<fs::path> set_aside(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    auto name = entry.path().filename().string();
    // The prefix is 19 characters long, so the search for a foreign character starts right after
    // it. Hyphens pass as well as digits, so a name ending in "damaged-12-3" is counted too.
    if (name.starts_with("config.ini.damaged-") && name.find_first_not_of("0123456789-", 19) == std::string::npos)
      found.push_back(entry.path());
  }
  return found;
}

TEST(SettingsFile, TextThatIsNotUtf8GivesDefaultsAndIsSetAsideWhole) {
  TempPlaces env;
  testkit::CapturedLog log;
  SettingsStore store(env.places(), log.log());
  // The byte E9 opens a three-byte sequence in UTF-8, but a line feed follows it instead of a
  // continuation byte, so the text is invalid. The first line is plain ASCII and would be good on
  // its own.
  const std::string text = "language=en\nhost_name=caf\xe9\n";
  write_text(env.data() / "config.ini", text);
  (void)store.take_notes();
  // Even language=en, which is readable, is not taken: one bad byte makes the load drop the whole
  // text rather than use part of it.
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
  EXPECT_EQ(store.take_notes(), (std::vector<SettingsNote>{{"setAside", "", aside[0].filename().string(),
                                                            "no es texto UTF-8", StoreFault::NotText}}));
  // Later loads find no file: nothing more to say.
  EXPECT_EQ(store.load(), UserSettings{});
  // Still the one line from the first load. A missing file is a normal state and is not logged,
  // unlike an unreadable or empty one.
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
  // Each line would leave a trace if the load followed the link: the first would change the
  // server, and the other two would be quoted in the log, one for having no "=" and one for a
  // number outside 0 to 1.
  const std::string secret = "server=10.9.8.7:7575\nclave secreta de otra cuenta\nhost_pad_kind=9\n";
  write_text(target, secret);
  // create_symlink does not make the folders above the link, and the data folder may not exist
  // before the first load.
  fs::create_directories(env.data());
  fs::create_symlink(target, env.data() / "config.ini");
  (void)store.take_notes();
  // Loads twice so that the count of one below also shows that a repeated refusal is not logged
  // again.
  for (int load = 0; load < 2; ++load) EXPECT_EQ(store.load(), UserSettings{});
  auto lines = log.matching("ajustes:");
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.lines());
  EXPECT_NE(lines[0].find("es un enlace simbólico, y no se sigue"), std::string::npos) << lines[0];
  // Goes through the whole captured log, not just the lines marked "ajustes:", so the target's
  // text may not appear under another heading either.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("clave secreta"), std::string::npos) << line;
    EXPECT_EQ(line.find("10.9.8.7"), std::string::npos) << line;
  }
  EXPECT_TRUE(store.take_notes().empty());
  auto edit = store.edit([](UserSettings& s) { return set_setting(s, "language", "en"); });
  EXPECT_FALSE(edit.saved);
  // The two checks cover different ways of going wrong: a rename over config.ini would replace the
  // link and leave the target alone, while writing through it would keep the link and change the
  // target.
  EXPECT_TRUE(fs::is_symlink(env.data() / "config.ini"));
  EXPECT_EQ(read_text(target), secret);
}

// A hand edit past what the page offers loads as the default, logged and noted once for the window.
TEST(SettingsFile, NumbersOutOfRangeLoadAsTheDefaultWithANote) {
  TempPlaces env;
  testkit::CapturedLog log;
  SettingsStore store(env.places(), log.log());
  // Three values lie outside their range and two at its top. For host_enc_vbv the range has a gap:
  // 0 is allowed, then 100 to 400, so 50 is refused although it lies between two allowed values.
  // host_enc_aq=2 and host_max_mbps=500 are the highest allowed and must load with no note.
  write_text(env.data() / "config.ini",
             "host_pad_kind=9\nhost_enc_preset=42\nhost_enc_vbv=50\nhost_enc_aq=2\nhost_max_mbps=500\n");
  (void)store.take_notes();
  for (int load = 0; load < 2; ++load) {
    UserSettings loaded = store.load();
    // A number outside its range falls back to the default here and is not moved to the nearest
    // end. set_setting does the opposite: it turns a preset of 99 into 7.
    EXPECT_EQ(loaded.host_pad_kind, 0u);
    EXPECT_EQ(loaded.host_enc_preset, 0u);
    EXPECT_EQ(loaded.host_enc_vbv, 0u);
    EXPECT_EQ(loaded.host_enc_aq, 2u);
    EXPECT_EQ(loaded.host_max_mbps, 500u);
  }
  const std::string where = (env.data() / "config.ini").string();
  EXPECT_EQ(log.count(where + " línea 1 «host_pad_kind=9» fuera de rango (0 a 1); vale 0"), 1u);
  EXPECT_EQ(log.count(where + " línea 3 «host_enc_vbv=50» fuera de rango (0 o de 100 a 400); vale 0"), 1u);
  // The notes follow the lines of the file, not the order in which settings are saved, where
  // host_pad_kind comes after both encoder settings. Each carries the refused value and then the
  // one used instead.
  EXPECT_EQ(store.take_notes(), (std::vector<SettingsNote>{{"outOfRange", "host_pad_kind", "9", "0"},
                                                           {"outOfRange", "host_enc_preset", "42", "0"},
                                                           {"outOfRange", "host_enc_vbv", "50", "0"}}));
  // Taking the notes empties them, so a second call right after the first gives none.
  EXPECT_TRUE(store.take_notes().empty());
  // The four texts of a note become the four members of the object; the fault, left out of this
  // note, does not appear in the JSON.
  EXPECT_EQ(settings_notes_json({{"outOfRange", "host_pad_kind", "9", "0"}}),
            "[{\"kind\":\"outOfRange\",\"setting\":\"host_pad_kind\",\"value\":\"9\",\"detail\":\"0\"}]");
}

TEST(SettingsFile, AFileThatCannotBeReadGivesDefaultsIsLoggedOnceAndIsNeverWrittenOver) {
  TempPlaces env;
  testkit::CapturedLog log;
  SettingsStore store(env.places(), log.log());
  fs::path file = env.data() / "config.ini";
  // A folder under the name of the file stands for a file that exists but cannot be read. Unlike
  // taking away permissions, this also works when the tests run as root.
  fs::create_directories(file);
  // The file inside shows later that the folder was left alone, and a folder with content could
  // not be replaced by a rename in any case.
  write_text(file / "inside", "kept");
  // Three loads, one log line: the store remembers that it has already reported this fault.
  for (int load = 0; load < 3; ++load) EXPECT_EQ(store.load(), UserSettings{});
  auto lines = log.matching(file.string());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ajustes: no se puede leer " + file.string() + " (Is a directory)"), std::string::npos)
      << lines[0];

  // What cannot be read may still hold the user's settings, so save refuses before it makes the
  // temporary file. The load does not set such a file aside either, as it does with text that is
  // not UTF-8.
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
  // Five lines, each for a different rule: not a number, not a known yes or no, no "=", a proper
  // "no", and a long line with no "=". The fourth is in order and is not logged.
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
  // Four and not five, since close_to_tray=no is valid, and four and not eight, since the second
  // load repeats nothing.
  EXPECT_EQ(log.count(where), 4u);
  EXPECT_EQ(log.count(where + " línea 1 «host_max_mbps=muchos» no es un número; vale 0"), 1u);
  EXPECT_EQ(log.count(where + " línea 2 «start_hidden=TRUE» no es ni sí ni no; vale no"), 1u);
  EXPECT_EQ(log.count(where + " línea 3 «host_enc_pre» no tiene «=»; se ignora"), 1u);
  // The log quotes at most the start of a long line: of the 200 letters it keeps 40 and marks the
  // cut with "…", so a huge line cannot flood the log.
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
  // An empty file gives the same defaults as an absent one but is logged, because a file that is
  // there should hold something. It is neither moved nor rewritten by the load.
  EXPECT_EQ(log.count((env.data() / "config.ini").string() + " está vacío"), 1u);
  EXPECT_TRUE(fs::exists(env.data() / "config.ini"));
}

TEST(SettingsFile, NoDataFolderLoadsDefaultsAndRefusesEverySave) {
  TempPlaces env;
  write_text(env.root() / "file", "x");
  // The data folder would have to be made below a regular file, which the system refuses for any
  // user, so there is no folder at all for the settings.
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
  // The two results are separate: changed says that the function accepted the new value, saved
  // that it reached the disk. A caller that looks at changed alone would take this edit for a
  // lasting one.
  EXPECT_TRUE(edit.changed);
  EXPECT_FALSE(edit.saved);
  // The refused language does not linger in memory: the next load gives the defaults again, not
  // what the edit had prepared.
  EXPECT_EQ(store.load(), UserSettings{});
}

// A value longer than its setting takes, left in the file by an older program or by hand: the
// setting keeps its default, the line is said once, and the file stays as it is.
TEST(SettingsFile, OverLongTextsAreIgnoredWhenLoaded) {
  TempPlaces env;
  testkit::CapturedLog log;
  SettingsStore store(env.places(), log.log());
  // Four texts go past their bound, by a single byte (language, host_display) or by far (accent,
  // the virtual device). The valid host_name at the end shows that the load goes on after them.
  const std::string text = "language=" + repeat("l", language_max_bytes + 1) + "\naccent=" + repeat("a", 70) +
                           "\nhost_display=" + repeat("d", display_device_max_bytes + 1) +
                           "\nhost_virtual_display_device=" + repeat("v", 60000) + "\nhost_name=PC\n";
  write_text(env.data() / "config.ini", text);
  UserSettings want;
  want.host_name = "PC";
  EXPECT_EQ(store.load(), want);
  const std::string where = (env.data() / "config.ini").string();
  EXPECT_EQ(log.count(where + " línea 1 «language="), 1u);
  // Language and accent share the bound of 64 bytes, and the two display settings that of 256,
  // hence two lines for each message.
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
  // The same number of line feeds as in default_text: the breaks inside the values added none.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 31);
  UserSettings loaded = store.load();
  EXPECT_EQ(loaded.host_display, "a host_remote=0");
  // Each CR and each LF becomes its own blank, so "\r\n" leaves two. The CR at the end became a
  // blank as well, but the load trims the ends of a value, so it is gone here.
  EXPECT_EQ(loaded.host_virtual_display_device, "b  host_hdr=0");
  EXPECT_EQ(loaded.servers, (Strings{def, "evil encryption=0"}));
  // These three are on by default and would be off if any of the smuggled "=0" lines had been read
  // as a setting.
  EXPECT_TRUE(loaded.host_remote);
  EXPECT_TRUE(loaded.host_hdr);
  EXPECT_TRUE(loaded.encryption);
}

// A server holding the list's separator cannot sit in the list; written there, it came back as
// pieces with the whole server put in front again, and the file grew by a copy on every save.
TEST(SettingsText, AServerHoldingTheListSeparatorKeepsTheFileAsItIs) {
  auto loaded = parse_settings_text("server=a|b:7575\nservers=c:7575\n");
  EXPECT_EQ(loaded.server, "a|b:7575");
  // In memory the server in use still heads the list, separator and all; only the text of the list
  // has to do without it.
  EXPECT_EQ(loaded.servers, (Strings{"a|b:7575", "c:7575"}));
  auto saved = settings_text(loaded);
  // The writer leaves this server out of the servers line. Written there as "a|b:7575|c:7575" it
  // would be read back as three entries, none of them the server in use.
  EXPECT_NE(saved.find("\nservers=c:7575\n"), std::string::npos) << saved;
  auto again = parse_settings_text(saved);
  EXPECT_EQ(again.server, "a|b:7575");
  EXPECT_EQ(again.servers, loaded.servers);
  // Writing, reading and writing again gives the same text, so the file cannot grow however many
  // times it is saved.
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
  // A failure of the file system has its own code, io, apart from unavailable (no data folder) and
  // invalid (too large). The fault then names the step that failed and file the path it failed on,
  // here the temporary one.
  EXPECT_EQ(result.error().code, Errc::io);
  EXPECT_EQ(result.error().fault, SaveFault::Create);
  EXPECT_EQ(result.error().file, (env.data() / "config.ini.tmp").string());
  EXPECT_EQ(result.error().detail, "no se pudo crear " + result.error().file + ": " + result.error().why);
  EXPECT_EQ(read_text(file), default_text);
  // The obstacle has to go first, or the second save could stop at the same step and never get as
  // far as the folder in place of the file.
  fs::remove(env.data() / "config.ini.tmp");

  fs::remove(file);
  fs::create_directory(file);  // the rename cannot replace a folder
  result = store.save(everything_changed());
  ASSERT_FALSE(result);
  // The folder is met as something that cannot be read, before any temporary file is made, which
  // is why the fault names the file itself and nothing is left under the .tmp name.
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
    // Each address is new and valid, so each of the 300 edits must both be accepted and reach the
    // disk; the bound drops old servers, it does not refuse new ones.
    ASSERT_TRUE(edit.changed);
    ASSERT_TRUE(edit.saved);
  }
  UserSettings loaded = store.load();
  ASSERT_EQ(loaded.servers.size(), servers_max_count);
  EXPECT_EQ(loaded.server, fmt_server(299));
  for (std::size_t k = 0; k < servers_max_count; ++k)
    EXPECT_EQ(loaded.servers[k], fmt_server(299 - static_cast<int>(k)));
  // Taken after the last good edit, to compare with the file once the refused ones have run.
  const std::string kept = read_text(file);

  // The reproduction itself: values of 64 KB are refused and the file does not change.
  for (int i = 0; i < 300; ++i) {
    // At 65538 bytes the value is far past server_max_bytes, so set_setting returns false, and the
    // edit reports no change.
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
  // The device name alone is as long as the whole file may be, so the keys and the other values
  // push the text past the limit.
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
  // With the device empty, settings_text gives the size of everything else, and each "d" then adds
  // exactly one byte. Filling the difference makes the text exactly 16777216 bytes long; the check
  // on the next line confirms it before the save relies on it.
  huge.host_audio_device.assign(store_size_limit - settings_text(huge).size(), 'd');
  ASSERT_EQ(settings_text(huge).size(), store_size_limit);
  ASSERT_TRUE(store.save(huge));
  // Works because a load puts no bound of its own on host_audio_device, whereas set_setting cuts
  // the same text to 256 bytes.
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
  // Nothing was read from the stream before the save, so this is what the old file holds now. Had
  // the save written in place, the new settings would show up here.
  EXPECT_EQ(old_seen, default_text);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // The numbers can be compared because the stream still holds the old file open: its inode stays
  // in use and cannot be given to the new file.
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
  // One change to the file and what must be loaded after it; the first member names the step in a
  // failure message.
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string host_name;  // what the next loads give
  };
  // The steps run in order on one store, each starting from the file the one before left. The
  // names uno, dos and tre are equally long, so the size stays at 14 bytes and cannot give the
  // change away.
  const Step steps[] = {
      {"no file yet", [] {}, ""},
      {"written", [&] { write_text(file, "host_name=uno\n"); }, "uno"},
      {"rewritten in place, same size", [&] { write_text(file, "host_name=dos\n"); }, "dos"},
      {"restored with an old time",
       [&] {
         write_text(file, "host_name=tre\n");
         // Puts the time a day back, so a check that looks for a newer file than the one last read
         // would miss this change.
         fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(24));
       },
       "tre"},
      {"renamed over",
       [&] {
         // Written in full under another name first, so that config.ini changes through the rename
         // alone.
         write_text(other, "host_name=cuatro\n");
         fs::rename(other, file);
       },
       "cuatro"},
      {"removed", [&] { fs::remove(file); }, ""},
      {"a folder in its place", [&] { fs::create_directories(file); }, ""},
      {"back",
       [&] {
         // A folder stands there from the step before; fs::remove takes it away because it is
         // empty, and only then can a file have the name.
         fs::remove(file);
         write_text(file, "host_name=cinco\n");
       },
       "cinco"},
      {"saved by the program",
       [&] {
         UserSettings s;
         s.host_name = "seis";
         // A failed ASSERT leaves just this lambda, not the test, so the loads after the step
         // still run and report as well.
         ASSERT_TRUE(store.save(s));
       },
       "seis"},
      {"edited after the save", [&] { write_text(file, "host_name=siete\n"); }, "siete"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // The first load has to notice the change, and the second, with the file untouched since, has
    // to give the same answer from what the store kept.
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
    // Gives names of 200 to 1200 bytes, so the six texts differ in length. A short text written
    // over a longer one would leave a tail, and the comparison at the end would match no record.
    s.host_display = std::string(static_cast<std::size_t>(200 * (t + 1)), 'd');  // lengths differ
    records.push_back(s);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // The number is captured by value because the loop goes on changing t while the thread runs.
    // The records are shared by reference, which holds because the list is complete before the
    // first thread starts and is only read afterwards.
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
  // Which thread saves last is not fixed, so any of the records will do, but the whole text has to
  // equal it.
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
    // Key and function are copied into the thread, since the names bound by the loop end with each
    // turn while the thread goes on.
    workers.emplace_back([&, key = key, value_of = value_of] {
      for (int i = 0; i < edits; ++i) {
        // The change has to be made inside the function, on the record edit hands over. A load
        // followed by a save would leave room for another thread between the two, and its change
        // would be written away.
        auto edit = store.edit([&](UserSettings& s) { return set_setting(s, key, value_of(i)); });
        if (!edit.changed || !edit.saved) ++refused;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(refused.load(), 0);
  // A thread that finished early is the real test: the others went on saving whole records after
  // it, and any that worked from an older copy would have put its setting back.
  UserSettings last = store.load();
  EXPECT_EQ(last.host_name, fields[0].second(edits - 1));
  EXPECT_EQ(last.language, fields[1].second(edits - 1));
  EXPECT_EQ(std::to_string(last.host_max_mbps), fields[2].second(edits - 1));
  EXPECT_EQ(last.server, fields[3].second(edits - 1));
}

// A text for the parser and the check on the record it gives; the name appears in a failure
// message.
struct LoadCase {
  const char* name;
  std::string text;
  std::function<void(const UserSettings&)> check;
};

// The list is built on the first call and lives to the end of the program, so the reference stays
// valid.
const std::vector<LoadCase>& load_cases() {
  static const std::vector<LoadCase> cases = {
      {"server joins the front of servers", "servers=a|b\nserver=c\n",
       [](const UserSettings& s) {
         // The server joins once the text has been read, whatever the order of the lines: another
         // test has the server line first and gets it at the front just the same.
         EXPECT_EQ(s.servers, (Strings{"c", "a", "b"}));
         EXPECT_EQ(s.server, "c");
       }},
      {"a listed server stays in place", "servers=a|b\nserver=b\n",
       [](const UserSettings& s) {
         EXPECT_EQ(s.servers, (Strings{"a", "b"}));
       }},
      {"empty servers gets the default back", "servers=\n",
       [](const UserSettings& s) { EXPECT_EQ(s.servers, Strings{def}); }},
      {"pieces trimmed, empty ones dropped", "servers= a | |b\xC2\xA0|\nserver=a\n",
       [](const UserSettings& s) {
         // Blanks include the no-break space, bytes C2 A0, after "b". The piece between the bars
         // is blank and the one after the last bar empty, so neither becomes an entry.
         EXPECT_EQ(s.servers, (Strings{"a", "b"}));
       }},
      {"a later servers line replaces the list", "servers=a\nservers=b\nserver=b\n",
       [](const UserSettings& s) { EXPECT_EQ(s.servers, Strings{"b"}); }},
      {"blanks around the equals sign", "close_to_tray = 0\n",
       [](const UserSettings& s) { EXPECT_FALSE(s.close_to_tray); }},
      {"empty boolean is false", "close_to_tray=\n", [](const UserSettings& s) { EXPECT_FALSE(s.close_to_tray); }},
      {"Si is not a yes", "close_to_tray=Si\n", [](const UserSettings& s) { EXPECT_FALSE(s.close_to_tray); }},
      {"sí is a yes", "start_hidden=sí\n", [](const UserSettings& s) { EXPECT_TRUE(s.start_hidden); }},
      {"plus sign", "host_enc_preset=+5\n", [](const UserSettings& s) { EXPECT_EQ(s.host_enc_preset, 5u); }},
      {"negative", "host_enc_preset=-1\n", [](const UserSettings& s) { EXPECT_EQ(s.host_enc_preset, 0u); }},
      {"trailing letter", "host_enc_preset=5x\n", [](const UserSettings& s) { EXPECT_EQ(s.host_enc_preset, 0u); }},
      {"one past u32", "host_enc_preset=4294967296\n", [](const UserSettings& s) { EXPECT_EQ(s.host_enc_preset, 0u); }},
      {"file values out of range are the default", "host_enc_preset=99\nhost_enc_vbv=7\nhost_enc_min_qp=4294967295\n",
       [](const UserSettings& s) {
         // 99 is past 7, and 7 falls in the gap below 100. 4294967295 still fits in 32 bits, so it
         // parses, and then fails the range that ends at 51.
         EXPECT_EQ(s.host_enc_preset, 0u);
         EXPECT_EQ(s.host_enc_vbv, 0u);
         EXPECT_EQ(s.host_enc_min_qp, 0u);
       }},
      {"file values at the ends of their range stay", "host_enc_preset=7\nhost_enc_vbv=100\nhost_pad_kind=1\n",
       [](const UserSettings& s) {
         EXPECT_EQ(s.host_enc_preset, 7u);
         EXPECT_EQ(s.host_enc_vbv, 100u);
         EXPECT_EQ(s.host_pad_kind, 1u);
       }},
      {"accent loses its hashes", "accent=#ff0000\n", [](const UserSettings& s) { EXPECT_EQ(s.accent, "ff0000"); }},
      {"accent of hashes only is empty", "accent=##\n", [](const UserSettings& s) { EXPECT_EQ(s.accent, ""); }},
      // Saved as " # 3b82f6", it used to lose one more mark on every save.
      {"accent loses blanks between its hashes", "accent=# # 3b82f6\n",
       [](const UserSettings& s) { EXPECT_EQ(s.accent, "3b82f6"); }},
      {"empty accent keeps the default", "accent=\n", [](const UserSettings& s) { EXPECT_EQ(s.accent, "D7E344"); }},
      {"empty server and language are ignored", "server=\nlanguage=\n",
       [](const UserSettings& s) {
         // An empty value is ignored for these two and for the accent, which keep what they had;
         // for the device texts it is a real value that clears the field.
         EXPECT_EQ(s.server, def);
         EXPECT_EQ(s.language, "es");
       }},
      {"host_name keeps 32 characters", "host_name=" + repeat("x", 40) + "\n",
       [](const UserSettings& s) { EXPECT_EQ(s.host_name, repeat("x", 32)); }},
      {"host_name counts characters, not bytes", "host_name=" + repeat("ñ", 40) + "\n",
       [](const UserSettings& s) { EXPECT_EQ(s.host_name, repeat("ñ", 32)); }},
      {"keys are case-sensitive", "Server=c\nLANGUAGE=en\n",
       [](const UserSettings& s) {
         EXPECT_EQ(s.server, def);
         EXPECT_EQ(s.language, "es");
       }},
      {"a key after a byte-order mark is ignored", "\xEF\xBB\xBFlanguage=en\naccent=123456\n",
       [](const UserSettings& s) {
         // The mark is not a blank and is not trimmed, so it becomes part of the first key, which
         // then matches no setting. The damage ends with that line: the accent on the next one is
         // read.
         EXPECT_EQ(s.language, "es");
         EXPECT_EQ(s.accent, "123456");
       }},
      {"the last line wins", "language=en\nlanguage=fr\nhost_hdr=0\nhost_hdr=1\n",
       [](const UserSettings& s) {
         // The load takes "fr" although set_setting refuses it: the list of offered languages
         // holds for changes made through the program, not for what the file says.
         EXPECT_EQ(s.language, "fr");
         EXPECT_TRUE(s.host_hdr);
       }},
      {"comments, lines without = and unknown keys are skipped",
       "# language=en\nlanguage\nfoo=bar\n  #x=1\naccent=abc\n",
       [](const UserSettings& s) {
         EXPECT_EQ(s.language, "es");
         // Likewise the accent: a load accepts three characters, while set_setting insists on one
         // of the offered colours.
         EXPECT_EQ(s.accent, "abc");
       }},
      {"CR LF lines and Unicode blanks", "\xE3\x80\x80language=en\r\nencryption=0\r\n",
       [](const UserSettings& s) {
         // The ideographic space before the key (bytes E3 80 80) and the CR at the end of the line
         // are both trimmed; with the CR left on, the language would be "en\r".
         EXPECT_EQ(s.language, "en");
         EXPECT_FALSE(s.encryption);
       }},
      {"the value keeps later equals signs", "host_display=a=b\n",
       [](const UserSettings& s) { EXPECT_EQ(s.host_display, "a=b"); }},
      {"an empty device text empties the field", "host_audio_device=x\nhost_audio_device=\n",
       [](const UserSettings& s) { EXPECT_EQ(s.host_audio_device, ""); }},
      {"no final line feed", "host_max_mbps=40", [](const UserSettings& s) { EXPECT_EQ(s.host_max_mbps, 40u); }},
      // A file grown by an older program: the newest few are kept, longer ones go, the server in
      // use stays.
      {"servers keep the first few", "servers=" + numbered_servers(40) + "\nserver=s1:1\n",
       [](const UserSettings& s) { EXPECT_EQ(s.servers, first_servers(servers_max_count)); }},
      {"a server past the bound comes to the front", "servers=" + numbered_servers(40) + "\nserver=s30:1\n",
       [](const UserSettings& s) {
         // The server in use is listed thirtieth and would be cut off by the bound. It moves to
         // the front instead, and the last of the first servers_max_count entries makes room, so
         // the length stays at the bound.
         Strings want = first_servers(servers_max_count - 1);
         want.insert(want.begin(), "s30:1");
         EXPECT_EQ(s.servers, want);
       }},
      {"overlong servers are dropped",
       "servers=a:1|" + repeat("b", static_cast<int>(server_max_bytes) + 1) + "|c:1\nserver=a:1\n",
       [](const UserSettings& s) {
         // An entry one byte too long is dropped whole, not shortened, since a cut address would
         // name a different server.
         EXPECT_EQ(s.servers, (Strings{"a:1", "c:1"}));
       }},
  };
  return cases;
}

TEST(ParseSettingsText, Table) {
  for (const auto& c : load_cases()) {
    SCOPED_TRACE(c.name);
    c.check(parse_settings_text(c.text));
  }
}

TEST(ParseSettingsText, FromTheFileToo) {
  TempPlaces env;
  SettingsStore store(env.places(), program_log());
  // The same rules seen through the store, which adds the reading of the file and its checks to
  // the parser.
  write_text(env.data() / "config.ini", "servers=a|b\nserver=c\nhost_enc_preset=+5\n");
  UserSettings s = store.load();
  EXPECT_EQ(s.servers, (Strings{"c", "a", "b"}));
  EXPECT_EQ(s.host_enc_preset, 5u);
}

// Blanks around the word are trimmed, the no-break space among them, and then the whole word must
// match one of six in lower case. Anything else is false, so a misspelt yes turns a setting off.
TEST(ParseSettingBool, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"1", true},       {"si", true},          {"sí", true},   {"on", true},    {"yes", true},    {"true", true},
      {" true\t", true}, {"\xC2\xA0yes", true}, {"Yes", false}, {"TRUE", false}, {"0", false},     {"no", false},
      {"off", false},    {"", false},           {"Si", false},  {"2", false},    {"truee", false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_setting_bool(text), want);
  }
}

// Stricter than the settings built on it: no blanks are trimmed, so " 5" fails here, while
// set_setting trims " 3 " first and takes it. One plus sign is allowed and a minus sign is not,
// even in "-0". 4294967296 is one past the largest value and gives nothing rather than wrapping
// round to 0.
TEST(ParseSettingU32, Table) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"0", 0u},
      {"7", 7u},
      {"007", 7u},
      {"+5", 5u},
      {"4294967295", 4294967295u},
      {"+0", 0u},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-0", std::nullopt},
      {"-1", std::nullopt},
      {"++5", std::nullopt},
      {"5x", std::nullopt},
      {" 5", std::nullopt},
      {"4294967296", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = parse_setting_u32(text);
    // Has to be an ASSERT: if it let the test go on with an empty result, the comparison below
    // would read a value that is not there.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*got, *want);
    }
  }
}

// One call of set_setting on a record of defaults, with the result it must return and a check on
// the record afterwards.
struct SetCase {
  const char* key;
  std::string value;
  bool accepted;
  std::function<void(const UserSettings&)> check;
};

// Numbers past their range go to the nearest end: a preset of 99 becomes 7, a vbv of 1 becomes 100
// and 401 becomes 400. Text that is no number gives 0, except for host_max_mbps, which refuses it.
// The longest server taken here has a host of 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters, the
// most a DNS name can have. Over-long texts differ as well: host_audio_device is cut to 256 bytes,
// but host_display is refused.
const std::vector<SetCase>& set_cases() {
  static const std::vector<SetCase> cases = {
      {"server", " 127.0.0.1:9000 ", true,
       [](const UserSettings& s) {
         // The blanks are gone before the address is checked and stored, and the new server goes
         // in front of the default one, which stays in the list.
         EXPECT_EQ(s.server, "127.0.0.1:9000");
         EXPECT_EQ(s.servers, (Strings{"127.0.0.1:9000", def}));
       }},
      {"server", def, true, [](const UserSettings& s) { EXPECT_EQ(s.servers, Strings{def}); }},
      {"server", "  ", true, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"server", repeat("a", 63) + "." + repeat("b", 63) + "." + repeat("c", 63) + "." + repeat("d", 61) + ":1", true,
       [](const UserSettings& s) { EXPECT_EQ(s.servers.size(), 2u); }},
      {"server", " [::1]:7575 ", true, [](const UserSettings& s) { EXPECT_EQ(s.server, "[::1]:7575"); }},
      // What no connection could use is refused and never joins the list the bridge rotates through.
      {"server", "hello world", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"server", "127.0.0.1:99999", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"server", "127.0.0.1", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"server", " " + repeat("a", static_cast<int>(server_max_bytes) - 1) + ":1 ", false,
       [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"forgetServer", " " + def + " ", true,
       [](const UserSettings& s) {
         // Forgetting removes the entry from the list but does not touch the server in use. After
         // a save, the next load would put that server back in the list.
         EXPECT_TRUE(s.servers.empty());
         EXPECT_EQ(s.server, def);
       }},
      {"forgetServer", "nothing-like-it", true, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"language", " en ", true, [](const UserSettings& s) { EXPECT_EQ(s.language, "en"); }},
      {"language", " ", false, [](const UserSettings& s) { EXPECT_EQ(s.language, "es"); }},
      // Only the languages and colours the window offers.
      {"language", "fr", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"language", "EN", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"language", "en-GB", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"accent", " ##e2748c", true, [](const UserSettings& s) { EXPECT_EQ(s.accent, "E2748C"); }},
      {"accent", "57D7E2", true, [](const UserSettings& s) { EXPECT_EQ(s.accent, "57D7E2"); }},
      {"accent", " ##00ff00", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"accent", "red", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"accent", "D7E3440", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"accent", "", false, [](const UserSettings& s) { EXPECT_EQ(s.accent, "D7E344"); }},
      {"host_name", " PC\x01 de\x7f Ana\xC2\x85 ", true,
       [](const UserSettings& s) { EXPECT_EQ(s.host_name, "PC de Ana"); }},
      {"host_name", repeat("é", 40), true, [](const UserSettings& s) { EXPECT_EQ(s.host_name, repeat("é", 32)); }},
      {"host_audio_device", repeat("a", 300), true,
       [](const UserSettings& s) { EXPECT_EQ(s.host_audio_device, repeat("a", 256)); }},
      {"host_display", " x ", true, [](const UserSettings& s) { EXPECT_EQ(s.host_display, " x "); }},
      {"host_virtual_display_device", "", true,
       [](const UserSettings& s) { EXPECT_EQ(s.host_virtual_display_device, ""); }},
      {"host_enc_preset", "99", true, [](const UserSettings& s) { EXPECT_EQ(s.host_enc_preset, 7u); }},
      {"host_enc_preset", " 3 ", true, [](const UserSettings& s) { EXPECT_EQ(s.host_enc_preset, 3u); }},
      {"host_enc_preset", "x", true, [](const UserSettings& s) { EXPECT_EQ(s.host_enc_preset, 0u); }},
      {"host_enc_two_pass", "9", true, [](const UserSettings& s) { EXPECT_EQ(s.host_enc_two_pass, 3u); }},
      {"host_enc_aq", "5", true, [](const UserSettings& s) { EXPECT_EQ(s.host_enc_aq, 2u); }},
      {"host_enc_vbv", "0", true, [](const UserSettings& s) { EXPECT_EQ(s.host_enc_vbv, 0u); }},
      {"host_enc_vbv", "1", true, [](const UserSettings& s) { EXPECT_EQ(s.host_enc_vbv, 100u); }},
      {"host_enc_vbv", "100", true, [](const UserSettings& s) { EXPECT_EQ(s.host_enc_vbv, 100u); }},
      {"host_enc_vbv", "250", true, [](const UserSettings& s) { EXPECT_EQ(s.host_enc_vbv, 250u); }},
      {"host_enc_vbv", "401", true, [](const UserSettings& s) { EXPECT_EQ(s.host_enc_vbv, 400u); }},
      {"host_enc_vbv", "-5", true, [](const UserSettings& s) { EXPECT_EQ(s.host_enc_vbv, 0u); }},
      {"host_enc_min_qp", "60", true, [](const UserSettings& s) { EXPECT_EQ(s.host_enc_min_qp, 51u); }},
      {"host_max_mbps", "501", true, [](const UserSettings& s) { EXPECT_EQ(s.host_max_mbps, 500u); }},
      {"host_max_mbps", "500", true, [](const UserSettings& s) { EXPECT_EQ(s.host_max_mbps, 500u); }},
      // Past 500 a cap is 500; what is no whole number is refused, never read as "no cap".
      {"host_max_mbps", " 4294967295 ", true, [](const UserSettings& s) { EXPECT_EQ(s.host_max_mbps, 500u); }},
      {"host_max_mbps", "0", true, [](const UserSettings& s) { EXPECT_EQ(s.host_max_mbps, 0u); }},
      {"host_max_mbps", "-5", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"host_max_mbps", "4294967296", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"host_max_mbps", "2.5", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"host_max_mbps", "muchos", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"host_max_mbps", " ", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"host_pad_kind", "5", true, [](const UserSettings& s) { EXPECT_EQ(s.host_pad_kind, 1u); }},
      {"host_pad_kind", "0", true, [](const UserSettings& s) { EXPECT_EQ(s.host_pad_kind, 0u); }},
      {"host_pad_kind", "x", true, [](const UserSettings& s) { EXPECT_EQ(s.host_pad_kind, 0u); }},
      {"start_with_windows", " yes ", true, [](const UserSettings& s) { EXPECT_TRUE(s.start_with_windows); }},
      {"host_remote", "nope", true, [](const UserSettings& s) { EXPECT_FALSE(s.host_remote); }},
      // Texts with a bound: one byte more changes nothing.
      {"language", repeat("l", language_max_bytes + 1), false,
       [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"language", repeat("l", 60000), false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"accent", repeat("a", accent_max_bytes + 1), false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"host_display", repeat("d", display_device_max_bytes), true,
       [](const UserSettings& s) { EXPECT_EQ(s.host_display.size(), display_device_max_bytes); }},
      {"host_display", repeat("d", display_device_max_bytes) + " ", false,
       [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"host_virtual_display_device", repeat("v", 60000), false,
       [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"servers", "a|b", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"Server", "a", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
      {"unknown", "1", false, [](const UserSettings& s) { EXPECT_EQ(s, UserSettings{}); }},
  };
  return cases;
}

TEST(SetSetting, Table) {
  for (const auto& c : set_cases()) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    UserSettings s;
    // True means that the call was accepted, not that something changed: a blank server or
    // forgetting an unknown one returns true and leaves the record as it was. A refusal has to
    // leave every field alone, which is why many checks compare with a whole default record.
    EXPECT_EQ(set_setting(s, c.key, c.value), c.accepted);
    c.check(s);
  }
}

TEST(SettingsJson, DefaultsExactly) {
  // Compared as text and not as parsed JSON, so the order of the members, the camelCase names and
  // the bare numbers and booleans are fixed too.
  EXPECT_EQ(settings_json(UserSettings{}),
            R"({"server":"192.168.1.50:7575","servers":["192.168.1.50:7575"],"startWithWindows":false,)"
            R"("startHidden":false,"closeToTray":true,"autoAttach":true,"notifications":true,"language":"es",)"
            R"("accent":"D7E344","encryption":true,"hostEnabled":true,"hostName":"","hostAudioDevice":"",)"
            R"("hostAudioSink":true,"hostDisplay":"","hostEncPreset":0,"hostEncTwoPass":0,"hostEncAq":0,)"
            R"("hostEncVbv":0,"hostEncMinQp":0,"hostVirtualDisplay":true,"hostVirtualDisplayDevice":"",)"
            R"("hostHdr":true,"hostMatchClientResolution":true,"hostInputMouse":true,"hostInputKeyboard":true,)"
            R"("hostInputGamepad":true,"hostPadKind":0,"hostMaxMbps":0,"hostRemote":true})");
}

TEST(SettingsJson, QuotesTextsAndReadsBack) {
  UserSettings s = everything_changed();
  // Quotes, a line feed and backslashes all need escaping in JSON. The field is set directly
  // because set_setting would drop the line feed as a control character.
  s.host_name = "\"Salón\"\n\\";
  s.servers = {};
  s.host_enc_min_qp = 4294967295u;  // the whole width, whatever the range the settings take
  auto json = nlohmann::json::parse(settings_json(s));
  EXPECT_EQ(json["hostName"], s.host_name);
  EXPECT_EQ(json["hostDisplay"], s.host_display);
  // An empty list has to come out as [], not as null or as a list with one empty text.
  EXPECT_EQ(json["servers"], nlohmann::json::array());
  EXPECT_EQ(json["hostEncMinQp"], 4294967295u);
  EXPECT_EQ(json["closeToTray"], false);
  // One member for each setting, so a setting added to the record but not to the JSON, or the
  // other way round, has to be settled here.
  EXPECT_EQ(json.size(), 30u);
}

}  // namespace
}  // namespace larkspool::core
