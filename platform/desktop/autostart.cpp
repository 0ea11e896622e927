// XDG autostart entries for start at logon and run-once commands.
#include "platform/desktop/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/files/private_files.h"
#include "platform/detail/config_folder.h"

namespace larkspool::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view autostart_file = "larkspool.desktop";
// The prefix keeps run-once entries apart from the autostart entry: the name "x" gives
// larkspool-runonce-x.desktop, which can't collide with larkspool.desktop.
constexpr std::string_view run_once_prefix = "larkspool-runonce-";

core::Result<fs::path> autostart_folder(const PlatformOptions& options) {
  auto home = detail::config_home(options);
  if (!home) return std::unexpected(std::move(home.error()));
  return *home / "autostart";
}

// Characters that force quoting of an argument in an Exec value.
bool needs_quotes(std::string_view arg) {
  // Unquoted, an empty argument would vanish from the line and shift the ones after it; quoted it
  // stays as "". A '%' is not in the list below because doubling it works without quotes.
  if (arg.empty()) return true;
  return arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string_view::npos;
}

// The file's own escaping of a string value, applied on top of the Exec quoting.
std::string escape_value(std::string_view value) {
  // A backslash inside an argument is escaped twice, first for Exec and then here: a\b becomes
  // "a\\b" from desktop_exec_line and "a\\\\b" in the file. A newline turns into the two
  // characters \n, so a value can't spill onto a line of its own and be read as another key.
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string desktop_entry(std::string_view name, const std::vector<std::string>& argv) {
  std::string text = "[Desktop Entry]\nType=Application\nName=";
  text += escape_value(name);
  text += "\nExec=";
  text += escape_value(desktop_exec_line(argv));
  text += "\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

core::Result<void> write_entry(const fs::path& file, std::string_view name, const std::vector<std::string>& argv) {
  // The autostart folder may not exist yet in a fresh config folder, so it is made before the file
  // is put in it.
  if (auto made = detail::make_folders(file.parent_path()); !made) return made;
  return detail::replace_file(file, desktop_entry(name, argv), core::private_file_mode);
}

core::Result<void> remove_entry(const fs::path& file) {
  // An entry that is already gone counts as removed, so switching off twice, or clearing a
  // run-once that was not set, succeeds.
  if (::unlink(file.c_str()) == 0 || errno == ENOENT) return {};
  return core::fail_errno(core::Errc::io, "remove " + file.string());
}

}  // namespace

// For {"a b", "50%"} the result is "a b" 50%%, with the quotes around the first argument only. The
// result still has to pass through escape_value before it goes into a file, as desktop_entry does.
std::string desktop_exec_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    // An empty first argument has already put "" in the line, so the test for an empty line still
    // places the separator rightly.
    if (!line.empty()) line += ' ';
    bool quoted = needs_quotes(arg);
    if (quoted) line += '"';
    for (char c : arg) {
      if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) line += '\\';
      if (c == '%') line += '%';  // a lone % would start a field code
      line += c;
    }
    if (quoted) line += '"';
  }
  return line;
}

core::Result<fs::path> autostart_entry_path(const PlatformOptions& options) {
  auto folder = autostart_folder(options);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return *folder / autostart_file;
}

// Each call that switches on writes the whole entry again, so a change of in_tray alone replaces
// the old command. Switching off returns before the executable's path is looked up and can't fail
// on it.
core::Result<void> set_autostart(const PlatformOptions& options, bool on, bool in_tray) {
  auto file = autostart_entry_path(options);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!on) return remove_entry(*file);
  std::error_code ec;
  std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) return core::fail(core::Errc::not_found, "executable path: " + ec.message());
  // An update that renamed a new program over ours leaves the old inode marked; the path now
  // names the new program, which is the one to start at logon.
  constexpr std::string_view replaced = " (deleted)";
  // For example "/opt/larkspool (deleted)" becomes "/opt/larkspool".
  if (exe.ends_with(replaced)) exe.resize(exe.size() - replaced.size());
  if (!in_tray) return write_entry(*file, "Larkspool", {exe});
  return write_entry(*file, "Larkspool", {exe, "--tray"});
}

core::Result<fs::path> run_once_entry_path(const PlatformOptions& options, std::string_view name) {
  // The name becomes part of a file name: with no '/' or '.' allowed it can't lead out of the
  // autostart folder, and 100 characters plus the prefix (18) and ".desktop" (8) make 126, well
  // below the usual limit of 255 bytes.
  if (name.empty() || name.size() > 100) return core::fail(core::Errc::invalid, "bad run-once name");
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return core::fail(core::Errc::invalid, "bad run-once name");
  }
  auto folder = autostart_folder(options);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return *folder / (std::string(run_once_prefix) + std::string(name) + ".desktop");
}

core::Result<void> set_run_once(const PlatformOptions& options, std::string_view name,
                                const std::vector<std::string>& argv) {
  // Checked before the path is built, so a call without a program leaves an existing entry of that
  // name as it was.
  if (argv.empty() || argv.front().empty()) return core::fail(core::Errc::invalid, "run-once needs a program");
  auto file = run_once_entry_path(options, name);
  if (!file) return std::unexpected(std::move(file.error()));
  return write_entry(*file, name, argv);
}

// The path comes from the same function set_run_once uses, so the same options and name find the
// same entry.
core::Result<void> clear_run_once(const PlatformOptions& options, std::string_view name) {
  auto file = run_once_entry_path(options, name);
  if (!file) return std::unexpected(std::move(file.error()));
  return remove_entry(*file);
}

}  // namespace larkspool::platform
