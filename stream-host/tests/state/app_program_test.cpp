// Application targets as they are saved: URLs, programs by full path and bare names on the path.
#include "stream-host/state/app_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace larkspool::stream_host {
namespace {

namespace fs = std::filesystem;

// bin/game (runnable), bin/notes (not), bin/sub/ (a folder), other/game (runnable, later on the path).
class AppProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("larkspool-app-program-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "bin" / "sub");
    fs::create_directories(root_ / "other");
    make(root_ / "bin" / "game", 0700);
    make(root_ / "bin" / "notes", 0600);
    make(root_ / "other" / "game", 0700);
    make(root_ / "other" / "tool", 0700);
  }
  void TearDown() override { fs::remove_all(root_); }
  static void make(const fs::path& path, mode_t mode, const char* text = "#!/bin/sh\n") {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  }
  std::string at(const char* tail) const { return (root_ / tail).string(); }
  fs::path root_;
};

TEST_F(AppProgram, Table) {
  const std::string path = "relative/bin::" + at("bin") + ":" + at("other") + "/";
  struct Case {
    std::string target;
    std::expected<std::string, ProgramFault> want;
  };
  const Case cases[] = {
      {"", std::string()},
      {"  steam://rungameid/570 ", std::string("steam://rungameid/570")},
      {" " + at("bin/game") + " ", at("bin/game")},
      {"game", at("bin/game")},  // the first folder that has it
      {"tool", at("other/tool")},
      {"firefox", std::unexpected(ProgramFault::NotOnPath)},
      {"notes", std::unexpected(ProgramFault::NotOnPath)},  // there, but not runnable
      {"sub", std::unexpected(ProgramFault::NotOnPath)},
      {"C:\\Games\\Game.exe", std::unexpected(ProgramFault::NotOnPath)},
      {"bin/game", std::unexpected(ProgramFault::Relative)},
      {"./game", std::unexpected(ProgramFault::Relative)},
      {at("bin/nothing"), std::unexpected(ProgramFault::Missing)},
      {at("bin/notes"), std::unexpected(ProgramFault::NotExecutable)},
      {at("bin/sub"), std::unexpected(ProgramFault::NotExecutable)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(resolve_app_target(c.target, path), c.want);
  }
  // With no search path a bare name is found nowhere.
  EXPECT_EQ(resolve_app_target("game", ""), std::unexpected(ProgramFault::NotOnPath));
}

// A program another account may change would run as the user: refused with the reason, as is a
// script whose interpreter this PC lacks, named by the path its first line gives.
TEST_F(AppProgram, ProgramsOthersMayWriteAndScriptsWithoutTheirInterpreter) {
  make(root_ / "bin" / "wide", 0777);
  make(root_ / "bin" / "mine", 0770);  // its group is this account's own
  make(root_ / "bin" / "py", 0700, "#!/usr/bin/python9 -u\nprint(1)\n");
  make(root_ / "bin" / "envpy", 0700, "#!/usr/bin/env -S python9 -u\n");
  make(root_ / "bin" / "envsh", 0700, "#! /usr/bin/env sh\n");
  make(root_ / "bin" / "elf", 0700,
       "\x7f"
       "ELF....");
  make(root_ / "bin" / "bare", 0700, "#!\n");
  const std::string path = at("bin") + ":/usr/bin:/bin";
  struct Case {
    std::string target;
    std::expected<std::string, ProgramFault> want;
    std::optional<std::string> interpreter;
  };
  const Case cases[] = {
      {at("bin/wide"), std::unexpected(ProgramFault::OthersMayWrite), std::nullopt},
      {"wide", std::unexpected(ProgramFault::OthersMayWrite), std::nullopt},
      {at("bin/mine"), at("bin/mine"), std::nullopt},
      {at("bin/py"), std::unexpected(ProgramFault::InterpreterMissing), "/usr/bin/python9"},
      {"py", std::unexpected(ProgramFault::InterpreterMissing), "/usr/bin/python9"},
      {at("bin/envpy"), std::unexpected(ProgramFault::InterpreterMissing), "python9"},
      {at("bin/envsh"), at("bin/envsh"), std::nullopt},
      {at("bin/elf"), at("bin/elf"), std::nullopt},
      {at("bin/bare"), at("bin/bare"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(resolve_app_target(c.target, path), c.want);
    EXPECT_EQ(launch_target_fault(c.target, path), c.want ? std::nullopt : std::optional(c.want.error()));
    auto found = c.target.front() == '/' ? c.target : at("bin/") + c.target;
    EXPECT_EQ(missing_interpreter(found, path), c.interpreter);
  }
  EXPECT_EQ(program_fault_text(ProgramFault::InterpreterMissing, "py", path),
            "«py» pide en su primera línea (#!) el intérprete /usr/bin/python9, que no está en este PC");
  EXPECT_EQ(program_fault_key(ProgramFault::InterpreterMissing), "host.apps.error.interpreter");
  EXPECT_EQ(program_fault_key(ProgramFault::OthersMayWrite), "host.apps.error.othersWrite");
  EXPECT_EQ(program_fault_english(ProgramFault::InterpreterMissing), "its script's interpreter is not on this PC");
}

// Another account that may replace a folder's entry on the way to a program may put its own program
// in its place, which would then run as the user: a folder others or a group not the user's own
// may write, or one another account owns, is refused at a save and at a launch, links followed to
// the folders they lead through. A sticky folder (as /tmp) lets only an entry's owner rename or
// remove it: there an entry of the user's or the system's is safe.
TEST_F(AppProgram, FoldersOnTheWayThatOthersMayChange) {
  auto folder = [&](const char* tail, mode_t mode) {
    fs::create_directories(root_ / tail);
    ::chmod((root_ / tail).c_str(), mode);
  };
  folder("open/deep", 0755);
  folder("open", 0777);
  folder("sticky", 01777);
  folder("other-group", 0775);
  folder("own-group", 0775);
  // Another group than the user's own: root may give any; another account only its other groups.
  const bool other_group = ::chown((root_ / "other-group").c_str(), -1, ::getegid() + 1) == 0;
  make(root_ / "open" / "game", 0700);
  make(root_ / "open" / "deep" / "game", 0700);
  make(root_ / "sticky" / "game", 0700);
  make(root_ / "other-group" / "game", 0700);
  make(root_ / "own-group" / "game", 0700);
  fs::create_directory_symlink(root_ / "open", root_ / "bin" / "open-link");
  fs::create_symlink("../open/deep/game", root_ / "bin" / "game-link");
  fs::create_symlink(root_ / "bin" / "game-link", root_ / "bin" / "link-to-link");
  struct Case {
    std::string target;
    std::optional<std::string> folder;  // the one named; none: taken
  };
  std::vector<Case> cases = {
      {at("bin/game"), std::nullopt},  // through /tmp, sticky, to a folder of the user's
      {"/bin/sh", std::nullopt},       // the system's folders, /bin a link on a merged /usr
      {at("open/game"), at("open")},
      {at("open/deep/game"), at("open")},  // any folder above, not only the nearest
      {at("sticky/game"), std::nullopt},
      {at("own-group/game"), std::nullopt},
      {at("bin/open-link/game"), at("open")},  // a linked folder is the folder it leads to
      {at("bin/game-link"), at("open")},       // a link to a program, relative
      {at("bin/link-to-link"), at("open")},
      {at("bin/../open/game"), at("open")},
      {"game", at("open")},  // found on the search path in an open folder
  };
  if (other_group) cases.push_back({at("other-group/game"), at("other-group")});
  const std::string path = at("open") + ":" + at("bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(program_fault_detail(c.target, path), c.folder);
    auto fault = c.folder ? std::optional(ProgramFault::FolderOthersMayWrite) : std::nullopt;
    EXPECT_EQ(launch_target_fault(c.target, path), fault);
    auto saved = resolve_app_target(c.target, path);
    EXPECT_EQ(saved ? std::nullopt : std::optional(saved.error()), fault);
  }
  EXPECT_EQ(program_fault_text(ProgramFault::FolderOthersMayWrite, at("open/deep/game"), path),
            fmt::format("«{}» pasa por la carpeta {}, donde otras cuentas de este PC pueden cambiarlo (se ejecutaría "
                        "como tú); quítales el permiso de escritura",
                        at("open/deep/game"), at("open")));
  EXPECT_EQ(program_fault_key(ProgramFault::FolderOthersMayWrite), "host.apps.error.othersWriteFolder");

  // Saved while its folder was the user's alone, refused at the launch once others may write it.
  folder("later", 0755);
  make(root_ / "later" / "game", 0700);
  ASSERT_TRUE(resolve_app_target(at("later/game"), path));
  ::chmod((root_ / "later").c_str(), 0757);
  EXPECT_EQ(launch_target_fault(at("later/game"), path), ProgramFault::FolderOthersMayWrite);
}

// Another account (nobody) owning a folder on the way, or an entry of a sticky folder there (a link
// it made in /tmp, say), may replace what the user's program is reached through; so may the owner
// of a sticky folder.
TEST_F(AppProgram, FoldersAndStickyEntriesOfAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "playing another account takes root";
  constexpr uid_t nobody = 65534;
  auto as_nobody = [](std::vector<std::string> argv) {
    std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups";
    for (const auto& word : argv) command += " '" + word + "'";
    return std::system(command.c_str());
  };
  fs::create_directories(root_ / "theirs");
  ASSERT_EQ(::chown((root_ / "theirs").c_str(), nobody, nobody), 0);
  make(root_ / "theirs" / "game", 0700);
  fs::create_directories(root_ / "sticky");
  ::chmod((root_ / "sticky").c_str(), 01777);
  ASSERT_EQ(as_nobody({"ln", "-s", at("bin/game"), at("sticky/their-link")}), 0);
  fs::create_directories(root_ / "their-sticky");
  ASSERT_EQ(::chown((root_ / "their-sticky").c_str(), nobody, nobody), 0);
  ::chmod((root_ / "their-sticky").c_str(), 01777);
  make(root_ / "their-sticky" / "game", 0700);
  make(root_ / "sticky" / "game", 0700);
  struct Case {
    std::string target;
    std::optional<std::string> folder;
  };
  const Case cases[] = {
      {at("theirs/game"), at("theirs")},
      {at("sticky/their-link"), at("sticky")},        // the link is theirs to replace
      {at("their-sticky/game"), at("their-sticky")},  // a sticky folder's owner may remove any entry
      {at("sticky/game"), std::nullopt},              // the user's own entry: only the user may replace it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(program_fault_detail(c.target, ""), c.folder);
    EXPECT_EQ(launch_target_fault(c.target, ""),
              c.folder ? std::optional(ProgramFault::FolderOthersMayWrite) : std::nullopt);
  }
}

// A launch goes ahead for what a save takes, and for a document an older list kept.
TEST_F(AppProgram, LaunchTargetFault) {
  const std::string path = at("bin");
  EXPECT_EQ(launch_target_fault("game", path), std::nullopt);
  EXPECT_EQ(launch_target_fault("", path), std::nullopt);
  EXPECT_EQ(launch_target_fault(at("bin/notes"), path), std::nullopt);
  EXPECT_EQ(launch_target_fault(at("bin/sub"), path), ProgramFault::NotExecutable);
  EXPECT_EQ(launch_target_fault("firefox", path), ProgramFault::NotOnPath);
  EXPECT_EQ(launch_target_fault("C:\\Games\\Game.exe", path), ProgramFault::NotOnPath);
  EXPECT_EQ(launch_target_fault(at("bin/gone"), path), ProgramFault::Missing);
}

TEST(ProgramFault, KeysAndWords) {
  EXPECT_EQ(program_fault_key(ProgramFault::NotOnPath), "host.apps.error.notOnPath");
  EXPECT_EQ(program_fault_text(ProgramFault::NotOnPath, " firefox "), "«firefox» no es ningún programa del PATH");
  // The page's reason carries no words, only its key and the parts it names.
  EXPECT_EQ(launch_fault_reason(ProgramFault::NotOnPath, "Navegador", " firefox "),
            (core::PageReason{"host.launch.why.notOnPath", {{"title", "Navegador"}, {"path", "firefox"}}}));
}

// Arguments split as a shell's words; a quote never closed is named, as a shell would refuse it.
TEST(SplitAppArguments, NamesAQuoteLeftOpen) {
  using Words = std::vector<std::string>;
  struct Case {
    const char* args;
    Words words;
    std::optional<char> open;
  };
  const Case cases[] = {
      {"--name \"My Game\" 'a b'", {"--name", "My Game", "a b"}, std::nullopt},
      {"it\\'s", {"it's"}, std::nullopt},
      {"\"say \\\"hi\\\"\"", {"say \"hi\""}, std::nullopt},
      {"--level 'one two", {"--level", "one two"}, '\''},
      {"--title \"Mi juego", {"--title", "Mi juego"}, '"'},
      {"\"it's\" \"", {"it's", ""}, '"'},
      {"\"a \\\"", {"a \""}, '"'},
      {"trailing\\", {"trailing\\"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto split = split_app_arguments(c.args);
    EXPECT_EQ(split.words, c.words);
    EXPECT_EQ(split.open_quote, c.open);
  }
}

}  // namespace
}  // namespace larkspool::stream_host
