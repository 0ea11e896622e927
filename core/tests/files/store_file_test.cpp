// Store files: what is there, what cannot be read, and setting damaged ones aside without loss.
#include "core/files/store_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/tests/temp_data_env.h"
#include "testkit/log/captured_log.h"

namespace larkspool::core {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::TempPlaces;
using test_support::write_text;
using State = StoreFile::State;

// One row of the table: `make` builds the entry, and the rest is what read_store_file must answer
// for it. State and bytes are compared whole, while an empty `reason` leaves the reason unchecked,
// since an empty string is found in any text.
struct ReadCase {
  const char* what;
  std::function<void(const fs::path&)> make;  // makes what stands at the path
  State state;
  std::string bytes;
  std::string reason;  // a part of it
};

TEST(ReadStoreFile, TellsEveryKindOfFileApart) {
  // The explicit length keeps the bytes after the embedded NUL: built from the literal alone, the
  // string would stop at "a" and the case would no longer test a NUL or a high byte.
  const std::string binary("a\0b\xFF", 4);
  const ReadCase cases[] = {
      {"missing", [](const fs::path&) {}, State::Missing, "", ""},
      {"empty", [](const fs::path& p) { write_text(p, ""); }, State::Present, "", ""},
      {"bytes of any kind", [&](const fs::path& p) { write_text(p, binary); }, State::Present, binary, ""},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, State::Unreadable, "", "Is a directory"},
      {"a FIFO, never waited on", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, State::Unreadable, "",
       "no es un fichero normal"},
      {"a link to a file, never followed",
       [](const fs::path& p) {
         // The target is a readable file with text of its own, so a read that followed the link
         // would return "via link" instead of the empty bytes expected.
         write_text(p.string() + ".real", "via link");
         fs::create_symlink(p.string() + ".real", p);
       },
       State::Unreadable, "", "es un enlace simbólico"},
      {"a link to nowhere", [](const fs::path& p) { fs::create_symlink(p.string() + ".none", p); }, State::Unreadable,
       "", "es un enlace simbólico"},
      {"under a file where a folder should be", [](const fs::path& p) { write_text(p.parent_path(), "x"); },
       State::Missing, "", ""},
      {"too large", [](const fs::path& p) { write_text(p, std::string(1025, 'x')); }, State::Damaged, "", "1024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh root per case, so that no entry made by one case stands in the way of the next.
    TempPlaces env;
    fs::path path = env.root() / "sub" / "store";
    fs::create_directory(env.root() / "sub");
    // This case puts a regular file where the parent folder would be, so the folder has to go
    // before `make` runs. It is picked by the start of its name: renaming the case drops this
    // step.
    if (std::string_view(c.what).starts_with("under")) fs::remove(env.root() / "sub");
    c.make(path);
    auto read = read_store_file(path, 1024);
    EXPECT_EQ(read.state, c.state);
    EXPECT_EQ(read.bytes, c.bytes);
    EXPECT_NE(read.reason.find(c.reason), std::string::npos) << read.reason;
    // Both functions must agree: only Unreadable has such a reason. A missing file has none, and
    // neither has the 1025-byte one, which is Damaged.
    EXPECT_EQ(unreadable_reason(path).has_value(), c.state == State::Unreadable);
  }
}

// The limit is inclusive: 1024 bytes under a limit of 1024 are Present, while the table above has
// 1025 bytes as Damaged.
TEST(ReadStoreFile, ExactlyTheLimitIsRead) {
  TempPlaces env;
  write_text(env.root() / "store", std::string(1024, 'x'));
  auto read = read_store_file(env.root() / "store", 1024);
  EXPECT_EQ(read.state, State::Present);
  EXPECT_EQ(read.bytes.size(), 1024u);
}

TEST(SetAsideDamaged, MovesTheFileWholeAndNeverReplacesOneSetAsideBefore) {
  TempPlaces env;
  fs::path path = env.root() / "paired.json";
  std::vector<fs::path> moved;
  // Each round needs a new file, because the one before was moved away from `path`.
  for (int i = 0; i < 3; ++i) {
    write_text(path, "version " + std::to_string(i));
    auto aside = set_aside_damaged(path);
    ASSERT_TRUE(aside) << aside.error().detail;
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(aside->parent_path(), env.root());
    EXPECT_TRUE(aside->filename().string().starts_with("paired.json.damaged-"));
    moved.push_back(*aside);
  }
  // Within one second the names differ by a suffix; every version is still there.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_text(moved[i]), "version " + std::to_string(i));
  // Two equal names would mean one version had replaced another, which the reads above would also
  // show.
  EXPECT_NE(moved[0], moved[1]);
  EXPECT_NE(moved[1], moved[2]);

  // With nothing to move, the result is an error carrying the system's own text, not an empty
  // success.
  auto gone = set_aside_damaged(env.root() / "none");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().detail, "No such file or directory");
}

TEST(SetAsideAndLog, OneLineNamingTheFileTheReasonAndWhereItWent) {
  TempPlaces env;
  fs::path path = env.root() / "apps.json";
  write_text(path, "{");
  testkit::CapturedLog log;
  EXPECT_TRUE(set_aside_and_log("host de streaming", path, "sin cerrar", "solo se ofrece el escritorio", log.log()));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The match stops at "damaged-" because what follows differs from run to run.
  EXPECT_NE(lines[0].find("host de streaming: " + path.string() +
                          " está dañado (sin cerrar); queda apartado como "
                          "apps.json.damaged-"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("; solo se ofrece el escritorio"), std::string::npos);

  // Nothing to move: said so, and the caller must not write in its place.
  log.clear();
  // The first call already moved the file away, so this second one finds nothing at `path` and
  // returns false.
  EXPECT_FALSE(set_aside_and_log("host de streaming", path, "sin cerrar", "x", log.log()));
  lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no se pudo apartar"), std::string::npos);
}

}  // namespace
}  // namespace larkspool::core
