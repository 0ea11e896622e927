/*
 * Checks how the app list travels between JSON text, the file on disk and the AppStore in memory.
 * Reading has two stages: parse_apps_json judges the shape of the document and refuses it whole on
 * an error, then load_app_store applies the rules on ids, titles and length to what was parsed.
 * Saving turns the list back into text, compared here with golden files, and replaces the old file
 * through a temporary one. The load tests share a fixture that owns a temporary folder, the
 * store's path in it and a captured log.
 */
#include "stream-host/state/apps/app_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "stream-host/tests/temp_home.h"
#include "testkit/log/captured_log.h"

namespace larkspool::stream_host {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::TempFolder;
using testing::write_all;

const std::string golden_dir = STREAM_HOST_GOLDEN_DIR;

struct CleanCase {
  const char* what;
  std::string text;
  std::size_t max;
  std::string want;
};

// Trimming comes first and looks at white space alone, so in "word \x07" it stops at the control;
// the control is dropped afterwards and the space before it survives. Dropping first would give
// "word". Some literals are split after a hex escape because a following letter such as e or b
// would be read as one more hex digit.
TEST(CleanText, TrimsThenDropsControlsAndCountsCharacters) {
  const CleanCase cases[] = {
      {"plain", "Steam", 64, "Steam"},
      {"ASCII white space at both ends", " \t\r\n Steam \v\f", 64, "Steam"},
      {"Unicode white space at both ends", "\u00A0\u3000Steam\u2028\u205F", 64, "Steam"},
      {"inner spaces stay", "Big  Picture", 64, "Big  Picture"},
      {"controls inside are skipped",
       "St\x01"
       "e\x7F"
       "am\u0085",
       64, "Steam"},
      {"a space before a trailing control stays", "word \x07", 64, "word "},
      {"only white space and controls", " \x01\t\x02 ", 64, ""},
      {"limit counts characters, not bytes", "ñññññ", 3, "ñññ"},
      {"skipped controls do not count",
       "\x01\x02"
       "abcd",
       2, "ab"},
      {"four-byte characters", "😀😀😀", 2, "😀😀"},
      {"a stray byte becomes U+FFFD",
       "a\xFF"
       "b",
       64, "a\uFFFDb"},
      {"C1 control inside", "a\u0090b", 64, "ab"},
      {"zero limit", "abc", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(clean_text(c.text, c.max), c.want);
  }
}

// The long strings are a few characters over their limits, 1030 against 1024 and 2050 against
// 2048, so the sizes show where they are cut. The two flags next to each other hold opposite
// values, which would expose an exchange of one for the other.
TEST(SanitizeAppEntry, CleansEachTextToItsLimitAndLeavesTheRest) {
  AppEntry entry{9,
                 " T ",
                 true,
                 std::string(1030, 't'),
                 std::string(2050, 'a'),
                 std::string(1030, 'w'),
                 false,
                 true,
                 std::string(1030, 'i')};
  auto clean = sanitize_app_entry(entry);
  EXPECT_EQ(clean.id, 9u);
  EXPECT_EQ(clean.title, "T");
  EXPECT_TRUE(clean.hdr);
  EXPECT_EQ(clean.target.size(), 1024u);
  EXPECT_EQ(clean.args.size(), 2048u);
  EXPECT_EQ(clean.working_dir.size(), 1024u);
  EXPECT_EQ(clean.image.size(), 1024u);
  EXPECT_FALSE(clean.session_follows_app);
  EXPECT_TRUE(clean.close_with_session);
}

// One error refuses the whole document. An id has to be a whole number that fits in 32 bits and is
// written without a fraction, null does not pass for an absent member, and a known member may
// appear once. The last array has ten values for an entry of nine fields.
TEST(ParseAppsJson, RefusesEveryMalformedDocument) {
  const std::pair<const char*, std::string> cases[] = {
      {"empty file", ""},
      {"entry without title", R"({"apps":[{"id":2}]})"},
      {"id of -1", R"({"apps":[{"id":-1,"title":"a"}]})"},
      {"id of 1.0", R"({"apps":[{"id":1.0,"title":"a"}]})"},
      {"id above u32", R"({"apps":[{"id":4294967296,"title":"a"}]})"},
      {"next_id above u32", R"({"next_id":4294967296})"},
      {"next_id negative", R"({"next_id":-3})"},
      {"hdr as a string", R"({"apps":[{"id":2,"title":"a","hdr":"true"}]})"},
      {"second title member", R"({"apps":[{"id":2,"title":"a","title":"b"}]})"},
      {"second apps member", R"({"apps":[],"apps":[]})"},
      {"title null", R"({"apps":[{"id":2,"title":null}]})"},
      {"apps null", R"({"apps":null})"},
      {"entry null", R"({"apps":[null]})"},
      {"apps an object", R"({"apps":{}})"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"trailing text", "{} x"},
      {"not UTF-8 outside a string", "{}\xFF"},
      {"entry array without title", R"({"apps":[[2]]})"},
      {"entry array too long", R"({"apps":[[2,"a",false,"","","",true,false,"",0]]})"},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    auto parsed = parse_apps_json(text);
    // The error is there to be read only after a failure, so a text wrongly accepted has to end
    // the test here.
    ASSERT_FALSE(parsed);
    EXPECT_FALSE(parsed.error().detail.empty());
  }
}

// Unknown members are skipped even when repeated, as x is here, while a second title or apps is
// refused. A missing id or next_id comes out as 0 and passes the parser; dropping such entries and
// finding a usable next_id is left to the load. In the array form values go by position and the
// tail may be left off.
TEST(ParseAppsJson, DefaultsUnknownMembersAndArrayForm) {
  auto stored = parse_apps_json(R"({"x":[1,2],"x":null,"apps":[{"title":"a","what":{}},[3,"b",true]]})");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->next_id, 0u);
  ASSERT_EQ(stored->apps.size(), 2u);
  EXPECT_EQ(stored->apps[0], (AppEntry{0, "a", false, "", "", "", true, false, ""}));
  EXPECT_EQ(stored->apps[1], (AppEntry{3, "b", true, "", "", "", true, false, ""}));
}

class LoadAppStore : public ::testing::Test {
 protected:
  AppStore load(const std::string& text) {
    write_all(path_, text);
    return load_app_store("Desktop", path_, log_.log());
  }
  // Gives the inside of a JSON array without its brackets: entries({4}) yields
  // {"id":4,"title":"app 4"}. The doubled braces are how fmt writes a single one.
  std::string entries(std::initializer_list<std::uint32_t> ids) {
    std::string list;
    for (auto id : ids) list += fmt::format(R"({}{{"id":{},"title":"app {}"}})", list.empty() ? "" : ",", id, id);
    return list;
  }
  // Has to be declared before path_, whose initialiser calls dir_.path(): members are initialised
  // in the order of declaration.
  TempFolder dir_;
  fs::path path_ = dir_.path() / "apps.json";
  testkit::CapturedLog log_;
};

// A missing file is a normal start. next_id begins at 2 because 1 belongs to the Desktop entry and
// 0 is reserved, and the path is kept so that a later save knows where to write.
TEST_F(LoadAppStore, MissingFileGivesTheDesktopEntryAlone) {
  auto store = load_app_store("Desktop", dir_.path() / "none.json", core::program_log());
  EXPECT_TRUE(store.list.empty());
  EXPECT_EQ(store.next_id, 2u);
  EXPECT_EQ(store.desktop, (AppEntry{1, "Desktop", false, "", "", "", false, false, ""}));
  EXPECT_EQ(store.path, dir_.path() / "none.json");
}

// The files named "apps.json.damaged-<digits>" beside the store.
std::vector<fs::path> set_aside(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    auto name = entry.path().filename().string();
    // 18 is the length of "apps.json.damaged-", so the search looks at the tail alone. Dashes are
    // accepted there as well as digits.
    if (name.starts_with("apps.json.damaged-") && name.find_first_not_of("0123456789-", 18) == std::string::npos)
      found.push_back(entry.path());
  }
  return found;
}

// Damage to one entry costs the whole list: the first case holds a valid entry with id 2, yet the
// list comes back empty. The text itself survives byte for byte under the new name.
TEST_F(LoadAppStore, InvalidFilesAreSetAsideWholeAndTheDesktopEntryStaysAlone) {
  const std::pair<const char*, std::string> cases[] = {
      {"an entry without id nor title", R"({"apps":[{"id":2,"title":"a"},{"id":3}]})"},
      {"empty", ""},
      {"truncated", R"({"next_id":3,"apps":[{"id":2,"ti)"},
      {"not UTF-8", "{\"apps\":[{\"id\":2,\"title\":\"caf\xE9\"}]}"},
      {"a field of the wrong type", R"({"apps":[{"id":"2","title":"a"}]})"},
      {"1 MB of junk", std::string(1 << 20, 'A')},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    log_.clear();
    auto store = load(text);
    EXPECT_TRUE(store.list.empty());
    EXPECT_EQ(store.next_id, 2u);

    EXPECT_FALSE(fs::exists(path_));
    auto aside = set_aside(dir_.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_all(aside[0]), text);
    EXPECT_EQ(log_.count(path_.string()), 1u);
    EXPECT_EQ(log_.count(aside[0].filename().string()), 1u);
    // The next case expects exactly one file set aside, so this one must go first.
    fs::remove(aside[0]);
  }
}

// Unreadable is handled apart from damaged: the thing at the path is left in place under its own
// name, and a later save of the returned store is refused. Writing the nearly empty list would
// destroy content that the load could not see.
TEST_F(LoadAppStore, AFileThatCannotBeReadIsLoggedAndNeverWrittenOver) {
  fs::create_directory(path_);
  write_all(path_ / "inside", "kept");

  auto store = load_app_store("Desktop", path_, log_.log());
  EXPECT_TRUE(store.list.empty());
  EXPECT_EQ(log_.count(path_.string() + " (Is a directory)"), 1u);

  store.list.push_back(AppEntry{2, "Steam", false, "", "", "", true, false, ""});
  auto saved = save_apps_json(store);
  ASSERT_FALSE(saved);
  // Matching these words tells the refusal from a write that was tried and failed on the
  // directory.
  EXPECT_NE(saved.error().detail.find("no se escribe encima"), std::string::npos);
  EXPECT_EQ(read_all(path_ / "inside"), "kept");
  EXPECT_TRUE(set_aside(dir_.path()).empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "apps.json.tmp"));
}

// The result is the larger of the stored next_id and the highest loaded id plus one: 3 with ids 4
// and 12 gives 13, while 50 with the same ids stays 50. Trusting the stored value alone could hand
// out an id already in use.
TEST_F(LoadAppStore, NextIdRules) {
  const std::pair<std::string, std::uint32_t> cases[] = {
      {R"({"next_id":7})", 7},
      {R"({"next_id":3,"apps":[)" + entries({4, 12}) + "]}", 13},
      {R"({"next_id":50,"apps":[)" + entries({4, 12}) + "]}", 50},
      {R"({"apps":[)" + entries({0, 1, 5, 5, 9}) + "]}", 10},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(load(text).next_id, want);
  }
}

// The entry without an id parses as id 0 and so falls under the same rule as the reserved 0 and 1.
// Of the six entries, the first 5 and the 9 remain.
TEST_F(LoadAppStore, DropsReservedAndRepeatedIdsKeepingTheFirst) {
  auto store = load(R"({"apps":[{"id":0,"title":"zero"},{"id":1,"title":"one"},{"id":5,"title":"first five"},)"
                    R"({"id":5,"title":"second five"},{"title":"no id"},{"id":9,"title":"nine"}]})");
  ASSERT_EQ(store.list.size(), 2u);
  EXPECT_EQ(store.list[0].title, "first five");
  EXPECT_EQ(store.list[1].id, 9u);
}

TEST_F(LoadAppStore, KeepsTheFirst64) {
  std::string list;
  // Ids 2 to 71 make 70 entries, and the 64th of them has id 65.
  for (std::uint32_t id = 2; id < 72; ++id) list += fmt::format(R"({}{{"id":{},"title":"t"}})", id == 2 ? "" : ",", id);
  auto store = load(R"({"apps":[)" + list + "]}");
  ASSERT_EQ(store.list.size(), 64u);
  EXPECT_EQ(store.list.back().id, 65u);
  EXPECT_EQ(store.next_id, 66u);  // dropped entries do not count
}

TEST_F(LoadAppStore, CleansTitlesAndDropsEmptyOnes) {
  std::string seventy;
  for (int i = 0; i < 70; ++i) seventy += "é";
  auto store = load(R"({"apps":[{"id":2,"title":" \t\u0007 "},{"id":3,"title":")" + seventy +
                    R"("},{"id":4,"title":"steam"},{"id":5,"title":"STEAM"}]})");
  ASSERT_EQ(store.list.size(), 3u);
  EXPECT_EQ(store.list[0].id, 3u);
  EXPECT_EQ(store.list[0].title, seventy.substr(0, 64 * 2));  // 64 characters of two bytes each
  EXPECT_EQ(store.list[1].title, "steam");                    // titles differing in case both load
  EXPECT_EQ(store.list[2].title, "STEAM");
  EXPECT_TRUE(store.list[1].session_follows_app);
  EXPECT_FALSE(store.list[1].close_with_session);
}

// Adding one to 4294967295 in 32 bits would give 0. With 2 and 3 taken the answer is 4, below the
// stored next_id of 5, which does not decide this case.
TEST_F(LoadAppStore, HighestPossibleIdDoesNotWrapTheNextIdToZero) {
  auto store = load(R"({"next_id":5,"apps":[)" + entries({2, 4294967295u, 3}) + "]}");
  EXPECT_EQ(store.list.size(), 3u);
  // No id above the highest exists: the lowest free id, never 0 or 1, which a load drops.
  EXPECT_EQ(store.next_id, 4u);
}

// The values strain the writer: quotes, backslashes, a tab, letters outside ASCII and the largest
// 32-bit number. Id 7 stands before 2, so a writer that sorted by id would not match
// apps_two.json. A change here needs the same change in that file.
AppStore golden_store(const fs::path& path) {
  AppStore store;
  store.desktop = desktop_app_entry("Desktop");
  store.path = path;
  store.next_id = 4294967295u;
  store.list.push_back(AppEntry{7, "Juego \"Ñandú\"", false, "C:\\Games\\nandu.exe", "--fullscreen\t-x", "C:\\Games",
                                true, true, "/img/ñandú.png"});
  store.list.push_back(AppEntry{2, "Steam", true, "steam://open/bigpicture", "", "", false, false, ""});
  return store;
}

// Comparing bytes fixes spacing, member order and escaping too, so a new layout fails here even
// when the JSON means the same.
TEST(AppsJsonText, MatchesTheGoldenFilesByteForByte) {
  EXPECT_EQ(apps_json_text(Stored{2, {}}), read_all(golden_dir + "/apps_empty.json"));
  auto store = golden_store("apps.json");
  EXPECT_EQ(apps_json_text(Stored{store.next_id, store.list}), read_all(golden_dir + "/apps_two.json"));
}

TEST(SaveAppsJson, WritesTheListWithoutTheDesktopThroughATemporaryFile) {
  TempFolder dir;
  auto path = dir.path() / "new" / "apps.json";
  auto store = golden_store(path);
  ASSERT_TRUE(save_apps_json(store));
  EXPECT_EQ(read_all(path), read_all(golden_dir + "/apps_two.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "new" / "apps.json.tmp"));
  // The load builds the Desktop entry anew from the title it is given, so the file has no need of
  // it; stored with id 1, it would be dropped as reserved.
  EXPECT_EQ(read_all(path).find("Desktop"), std::string::npos);

  auto loaded = load_app_store("Desktop", path, core::program_log());
  ASSERT_EQ(loaded.list.size(), 2u);
  EXPECT_EQ(loaded.list[0].args, "--fullscreen-x");  // the load cleans the tab away
  EXPECT_EQ(loaded.list[1], store.list[1]);
  EXPECT_EQ(loaded.next_id, 4294967295u);
}

TEST(SaveAppsJson, AFailedSaveKeepsTheOldFile) {
  TempFolder dir;
  auto path = dir.path() / "apps.json";
  auto store = golden_store(path);
  ASSERT_TRUE(save_apps_json(store));
  auto before = read_all(path);
  fs::create_directory(dir.path() / "apps.json.tmp");  // the temporary file cannot be written
  // Without this change the new text would equal the old one, and the comparison below could not
  // tell a kept file from a rewritten one.
  store.list.clear();
  EXPECT_FALSE(save_apps_json(store));
  EXPECT_EQ(read_all(path), before);
}

}  // namespace
}  // namespace larkspool::stream_host
