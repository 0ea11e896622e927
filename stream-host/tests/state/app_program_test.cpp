// Application targets as they are saved: URLs, programs by full path and bare names on the path.
#include "stream-host/state/app_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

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
