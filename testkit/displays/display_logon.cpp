// The logon of the emulated PC.
#include "testkit/displays/display_logon.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string_view>

#include "core/files/regular_file.h"
#include "platform/desktop/autostart.h"
#include "platform/process/process.h"
#include "testkit/displays/emulated_displays.h"

namespace larkspool::testkit {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view run_once_prefix = "larkspool-runonce-";
constexpr std::string_view entry_suffix = ".desktop";
// A few lines each; anything bigger is no entry of the program's.
constexpr std::size_t entry_limit = 64 * 1024;

// A string value with the entry file's own escapes (\s, \n, \t, \r, \\) undone.
std::string unescape_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    char next = value[++i];
    out += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
  }
  return out;
}

// The arguments of an Exec value: split at spaces outside double quotes; inside them a backslash
// keeps the next character; "%%" is a '%' either way.
std::vector<std::string> exec_arguments(std::string_view line) {
  std::vector<std::string> argv;
  std::string arg;
  bool in_arg = false, quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') {
      arg += line[++i];
      in_arg = true;
    } else if (quoted) {
      if (c == '\\' && i + 1 < line.size())
        arg += line[++i];
      else if (c == '"')
        quoted = false;
      else
        arg += c;
    } else if (c == ' ') {
      if (in_arg) argv.push_back(std::move(arg));
      arg.clear();
      in_arg = false;
    } else {
      in_arg = true;
      if (c == '"')
        quoted = true;
      else
        arg += c;
    }
  }
  if (in_arg) argv.push_back(std::move(arg));
  return argv;
}

}  // namespace

std::vector<RunOnceEntry> run_once_entries(const platform::PlatformOptions& places) {
  std::vector<RunOnceEntry> entries;
  auto autostart = platform::autostart_entry_path(places);
  if (!autostart) return entries;
  std::error_code ec;
  for (const auto& file : fs::directory_iterator(autostart->parent_path(), ec)) {
    auto name = file.path().filename().string();
    if (!name.starts_with(run_once_prefix) || !name.ends_with(entry_suffix)) continue;
    RunOnceEntry entry{name.substr(run_once_prefix.size(), name.size() - run_once_prefix.size() - entry_suffix.size())};
    auto text = core::read_regular_file(file.path().string(), entry_limit);
    std::istringstream in(text ? *text : std::string());
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("Exec=")) continue;
      entry.argv = exec_arguments(unescape_value(std::string_view(line).substr(5)));
      break;
    }
    entries.push_back(std::move(entry));
  }
  std::ranges::sort(entries, {}, &RunOnceEntry::name);
  return entries;
}

std::vector<LogonRun> run_logon(const platform::PlatformOptions& places,
                                const std::optional<std::vector<std::string>>& environment) {
  emulated_logon_revert_modes(places);
  std::vector<LogonRun> runs;
  for (const auto& entry : run_once_entries(places)) {
    // The desktop session runs an autostart entry as it is and never removes it: whatever it runs
    // must clear it itself.
    LogonRun run{entry.name};
    if (!entry.argv.empty()) {
      if (auto ran = platform::run_and_wait(entry.argv, std::chrono::seconds(60), environment)) {
        run.exit_code = ran->exit_code;
        run.err = ran->err;
      }
    }
    runs.push_back(std::move(run));
  }
  return runs;
}

}  // namespace larkspool::testkit
