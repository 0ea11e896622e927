// Application targets checked against the file system as they are saved.
#include "stream-host/state/app_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <vector>

#include <fmt/format.h>

#include "core/text/utf8.h"

namespace larkspool::stream_host {

namespace {

// Decides whether an application's target can be started, splits its argument text into words, and
// puts each refusal into words for the page, a client or the log. resolve_app_target lets empty
// text and URLs through and hands a full path, or a name found on the search path, to
// checked_program, which asks about the file, then the way to it, then its interpreter.
// launch_target_fault runs the same checks but is milder on files that are no program. Nothing is
// remembered between calls: the functions that name a folder or an interpreter look at the file
// system again, so their answer may differ from the one that raised the fault.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

bool is_url(std::string_view target) {
  auto sep = target.find("://");
  return sep != std::string_view::npos && sep > 0 && sep + 3 < target.size() &&
         std::all_of(target.begin(), target.begin() + sep, is_scheme_char);
}

namespace {

enum class FileState { Missing, Runnable, NotRunnable };

// stat follows links, so a link is judged by the file it leads to. Any failure of stat counts as
// Missing, a folder on the way that may not be searched included. A folder with its execute bit
// set is still NotRunnable, because only regular files get as far as Runnable.
FileState state_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return FileState::Missing;
  if (!S_ISREG(info.st_mode) || ::access(path.c_str(), X_OK) != 0) return FileState::NotRunnable;
  return FileState::Runnable;
}

// Another account may change the file: others or a group not the user's own may write it, or it
// belongs to an account other than the user's and the system's.
bool others_may_write(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  if ((info.st_mode & S_IWOTH) != 0) return true;
  // Group write access is accepted when the group is the user's own effective one, since many
  // systems give each user a private group.
  if ((info.st_mode & S_IWGRP) != 0 && info.st_gid != ::getegid()) return true;
  return info.st_uid != 0 && info.st_uid != ::geteuid();
}

bool owned_by_user_or_system(const struct stat& info) { return info.st_uid == 0 || info.st_uid == ::geteuid(); }

// The same rule on write bits as in others_may_write, but for a stat already taken and without the
// owner, which others_may_replace judges apart.
bool mode_lets_others_write(const struct stat& info) {
  return (info.st_mode & S_IWOTH) != 0 || ((info.st_mode & S_IWGRP) != 0 && info.st_gid != ::getegid());
}

// Whether another account may replace `entry` in `folder`: by owning the folder, or writing it
// unless the folder is sticky and the entry is the user's or the system's.
bool others_may_replace(const struct stat& folder, const struct stat& entry) {
  // The owner comes first because an owner can change the folder's mode at will, whatever the
  // write bits say now.
  if (!owned_by_user_or_system(folder)) return true;
  if (!mode_lets_others_write(folder)) return false;
  // In a sticky folder only the owner of the entry, the owner of the folder or the system may
  // rename or remove the entry. The folder's owner was accepted above, so the owner of the entry
  // decides.
  return (folder.st_mode & S_ISVTX) == 0 || !owned_by_user_or_system(entry);
}

// The first file of that name in the search path's folders from the root, runnable or not.
std::optional<std::string> first_on_path(std::string_view name, std::string_view search_path, bool runnable) {
  // Each turn takes the text up to the next colon; without a colon, substr(0, npos) takes all that
  // is left and the loop ends after it. In "/usr/bin::bin:/opt" the empty piece and "bin" are
  // passed over, and only /usr/bin and /opt are tried.
  while (true) {
    auto colon = search_path.find(':');
    auto folder = search_path.substr(0, colon);
    // Only folders from the root: a relative one would depend on where the program was started.
    if (!folder.empty() && folder.front() == '/') {
      std::string candidate(folder);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate += name;
      auto state = state_of(candidate);
      // With `runnable` set, a folder or a file without execute permission does not end the
      // search, so a runnable file of the same name further on is still found.
      if (state == FileState::Runnable || (!runnable && state != FileState::Missing)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

// A program found: whether it can start as it is.
std::expected<std::string, ProgramFault> checked_program(std::string path, std::string_view search_path) {
  // The order decides which fault is reported when several hold: the file itself, then the
  // folders, then the interpreter. Callers pass a path that state_of has just found Runnable.
  if (others_may_write(path)) return std::unexpected(ProgramFault::OthersMayWrite);
  if (folder_others_may_change(path)) return std::unexpected(ProgramFault::FolderOthersMayWrite);
  if (missing_interpreter(path, search_path)) return std::unexpected(ProgramFault::InterpreterMissing);
  return path;
}

}  // namespace

// Walks the path one name at a time, as the kernel would, and asks at every step whether the entry
// could be swapped in its folder. `at` is the real folder reached so far and `ahead` the names
// still to come. With /bin a link to "usr/bin", "/bin/sh" is checked as bin in /, then usr in /,
// bin in /usr and sh in /usr/bin.
std::optional<std::string> folder_others_may_change(const std::string& path) {
  constexpr int most_links = 40;   // as the kernel follows
  std::vector<std::string> ahead;  // the names still to look up, the next one last
  auto push_names = [&ahead](std::string_view p) {
    std::vector<std::string> names;
    while (!p.empty()) {
      auto slash = p.find('/');
      // A slash at position 0 is a leading or doubled one and gives no name, so "/usr//bin" yields
      // just "usr" and "bin".
      if (slash != 0) names.emplace_back(p.substr(0, slash));
      if (slash == std::string_view::npos) break;
      p.remove_prefix(slash + 1);
    }
    // Added in reverse, because the walk takes names from the back: "/usr/bin" is stored as "bin",
    // "usr". A link's names land behind those already waiting and so are walked first.
    ahead.insert(ahead.end(), names.rbegin(), names.rend());
  };
  if (path.empty() || path.front() != '/') return std::nullopt;
  push_names(path);
  std::string at = "/";
  int links = 0;
  while (!ahead.empty()) {
    auto name = std::move(ahead.back());
    ahead.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      // `at` holds no link: its parent by name is the real one.
      at = at.substr(0, std::max<std::size_t>(at.rfind('/'), 1));
      continue;
    }
    std::string next = at == "/" ? "/" + name : at + "/" + name;
    struct stat folder {
    }, entry{};
    // lstat, not stat: a link has to be seen as the entry it is, with its own owner, before it is
    // followed.
    if (::lstat(at.c_str(), &folder) != 0 || ::lstat(next.c_str(), &entry) != 0) return std::nullopt;
    // Asked before the link is followed, so that a link others could point elsewhere counts as
    // much as a folder or the program itself.
    if (others_may_replace(folder, entry)) return at;
    if (!S_ISLNK(entry.st_mode)) {
      at = std::move(next);
      continue;
    }
    // Also ends the walk for links that lead round in a circle: forty are followed and the next
    // one gives up.
    if (++links > most_links) return std::nullopt;
    std::string target(PATH_MAX, '\0');
    auto length = ::readlink(next.c_str(), target.data(), target.size());
    // readlink does not say when it cuts a target short, so a length that fills the whole buffer
    // is taken as possibly incomplete and the walk stops.
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    // A relative target goes on from `at`, still the folder that holds the link, because `at` was
    // not moved on to the link's name.
    if (target.front() == '/') at = "/";
    push_names(target);
  }
  return std::nullopt;
}

std::optional<std::string> missing_interpreter(const std::string& path, std::string_view search_path) {
  // O_NONBLOCK keeps the open from waiting if the path is a named pipe without a writer, and
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile. A file that cannot be opened
  // for reading gives no interpreter to name.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char head[256];
  auto got = ::read(fd, head, sizeof head);
  ::close(fd);
  // One test covers a failed read (-1), an empty file and a file that has nothing after "#!".
  if (got < 3 || head[0] != '#' || head[1] != '!') return std::nullopt;
  std::string_view line(head + 2, static_cast<std::size_t>(got) - 2);
  line = line.substr(0, line.find('\n'));
  // Takes the next word off the front of `line`, so each call goes on where the last one stopped;
  // at the end of the line it keeps giving an empty word.
  auto word = [&line]() {
    auto start = line.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) return std::string_view();
    line.remove_prefix(start);
    auto end = line.find_first_of(" \t\r");
    auto found = line.substr(0, end);
    line.remove_prefix(found.size());
    return found;
  };
  auto interpreter = word();
  if (interpreter.empty()) return std::nullopt;
  if (state_of(std::string(interpreter)) != FileState::Runnable) return std::string(interpreter);
  // env finds the real one on the search path, after its own options.
  if (interpreter.ends_with("/env")) {
    // For "#!/usr/bin/env -S python3 -u" the first word is "-S", which the loop skips, and
    // "python3" is looked up. The loop ends on a line of options alone too, as the empty word does
    // not start with "-".
    auto name = word();
    while (name.starts_with("-")) name = word();
    if (!name.empty() && name.find('/') == std::string_view::npos && !first_on_path(name, search_path, true))
      return std::string(name);
  }
  return std::nullopt;
}

std::expected<std::string, ProgramFault> resolve_app_target(std::string_view target, std::string_view search_path) {
  target = core::trim_unicode_space(target);
  if (target.empty() || is_url(target)) return std::string(target);
  if (target.find('/') != std::string_view::npos) {
    if (target.front() != '/') return std::unexpected(ProgramFault::Relative);
    // Every state returns from this switch, so only a bare name gets to the search below.
    switch (state_of(std::string(target))) {
      case FileState::Missing: return std::unexpected(ProgramFault::Missing);
      case FileState::NotRunnable: return std::unexpected(ProgramFault::NotExecutable);
      case FileState::Runnable: return checked_program(std::string(target), search_path);
    }
  }
  if (auto found = first_on_path(target, search_path, true)) return checked_program(std::move(*found), search_path);
  return std::unexpected(ProgramFault::NotOnPath);
}

// Passes on every fault of resolve_app_target as it is, except NotExecutable, which gets a second
// look.
std::optional<ProgramFault> launch_target_fault(std::string_view target, std::string_view search_path) {
  auto resolved = resolve_app_target(target, search_path);
  if (resolved || resolved.error() != ProgramFault::NotExecutable) {
    if (resolved) return std::nullopt;
    return resolved.error();
  }
  struct stat info {};
  // The trimmed target is already the path here: NotExecutable is raised only for a target with a
  // slash, while a bare name that fails gives NotOnPath.
  std::string path(core::trim_unicode_space(target));
  // A regular file without execute permission is let through; a folder stays a fault.
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return std::nullopt;
  return ProgramFault::NotExecutable;
}

std::optional<std::string> missing_interpreter_of_target(std::string_view target, std::string_view search_path) {
  auto shown = core::trim_unicode_space(target);
  std::string path(shown);
  if (path.find('/') == std::string::npos) path = first_on_path(shown, search_path, false).value_or(path);
  return missing_interpreter(path, search_path);
}

// A small state machine over the bytes. Quotes switch the state without ending the word, so
// --name="My Game"x is the single word --name=My Gamex.
SplitArguments split_app_arguments(std::string_view args) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from `word` being empty, so that a quoted empty argument survives: a "" b gives
  // three words, the second one empty.
  bool in_word = false;
  enum class Quote { None, Single, Double } quote = Quote::None;
  for (std::size_t i = 0; i < args.size(); ++i) {
    char c = args[i];
    switch (quote) {
      case Quote::Single:
        if (c == '\'') {
          quote = Quote::None;
        } else {
          word += c;
        }
        break;
      case Quote::Double:
        if (c == '"') {
          quote = Quote::None;
        } else if (c == '\\' && i + 1 < args.size() && (args[i + 1] == '"' || args[i + 1] == '\\')) {
          // Takes the escaped character and steps over it, so that an escaped quote does not close
          // the string. Before any other character the backslash itself is kept.
          word += args[++i];
        } else {
          word += c;
        }
        break;
      case Quote::None:
        if (is_blank(c)) {
          if (in_word) words.push_back(std::move(word));
          // A string that was moved from holds no promised value, so it is emptied before the next
          // word begins.
          word.clear();
          in_word = false;
        } else if (c == '\'') {
          quote = Quote::Single;
          in_word = true;
        } else if (c == '"') {
          quote = Quote::Double;
          in_word = true;
        } else if (c == '\\' && i + 1 < args.size()) {
          word += args[++i];
          in_word = true;
        } else {
          // A backslash that ends the text has nothing to escape and is kept here as an ordinary
          // character.
          word += c;
          in_word = true;
        }
        break;
    }
  }
  // The last word has no blank after it to push it. An unclosed quote's text is pushed here as
  // well, and the caller learns of it from `open`.
  if (in_word) words.push_back(std::move(word));
  std::optional<char> open;
  if (quote != Quote::None) open = quote == Quote::Single ? '\'' : '"';
  return SplitArguments{std::move(words), open};
}

// Works from the target alone and finds the fault anew, so it gives none if the target has been
// put right since or now fails for another reason.
std::optional<std::string> program_fault_detail(std::string_view target, std::string_view search_path) {
  auto resolved = resolve_app_target(target, search_path);
  if (resolved) return std::nullopt;
  auto shown = core::trim_unicode_space(target);
  switch (resolved.error()) {
    case ProgramFault::InterpreterMissing: return missing_interpreter_of_target(shown, search_path);
    case ProgramFault::FolderOthersMayWrite: {
      if (shown.find('/') != std::string_view::npos) return folder_others_may_change(std::string(shown));
      // The same search as in resolve_app_target, runnable files only, so that the folder named
      // belongs to the program that was refused.
      auto found = first_on_path(shown, search_path, true);
      return found ? folder_others_may_change(*found) : std::nullopt;
    }
    default: return std::nullopt;
  }
}

// The last part of each key matches the name launch_fault_reason gives the same fault; the two
// lists have to be changed together. The return after the switch serves only a value outside the
// enumerators.
std::string_view program_fault_key(ProgramFault fault) {
  switch (fault) {
    case ProgramFault::Relative: return "host.apps.error.relative";
    case ProgramFault::Missing: return "host.apps.error.missing";
    case ProgramFault::NotOnPath: return "host.apps.error.notOnPath";
    case ProgramFault::NotExecutable: return "host.apps.error.notExecutable";
    case ProgramFault::OthersMayWrite: return "host.apps.error.othersWrite";
    case ProgramFault::FolderOthersMayWrite: return "host.apps.error.othersWriteFolder";
    case ProgramFault::InterpreterMissing: return "host.apps.error.interpreter";
  }
  return "host.apps.error.missing";
}

std::string_view program_fault_english(ProgramFault fault) {
  switch (fault) {
    case ProgramFault::Relative: return "its program is not a full path";
    case ProgramFault::Missing: return "its program does not exist";
    case ProgramFault::NotOnPath: return "its program is not on this PC's PATH";
    case ProgramFault::NotExecutable: return "its program is not executable";
    case ProgramFault::OthersMayWrite: return "its program can be changed by other accounts of this PC";
    case ProgramFault::FolderOthersMayWrite:
      return "a folder on the way to its program can be changed by other accounts of this PC";
    case ProgramFault::InterpreterMissing: return "its script's interpreter is not on this PC";
  }
  return "its program does not exist";
}

std::string program_fault_text(ProgramFault fault, std::string_view target, std::string_view search_path) {
  auto shown = core::trim_unicode_space(target);
  std::string why;
  switch (fault) {
    case ProgramFault::Relative: why = "no es una ruta completa (empieza por /)"; break;
    case ProgramFault::Missing: why = "no existe"; break;
    case ProgramFault::NotOnPath: why = "no es ningún programa del PATH"; break;
    case ProgramFault::NotExecutable: why = "no es un programa que se pueda ejecutar"; break;
    case ProgramFault::OthersMayWrite:
      why = "lo pueden cambiar otras cuentas de este PC (se ejecutaría como tú); quítales el permiso de escritura";
      break;
    case ProgramFault::FolderOthersMayWrite: {
      auto folder = program_fault_detail(shown, search_path);
      // The folder is looked for again here, and "?" takes its place when it is not found, as
      // happens for a bare name with the default empty search path.
      why = fmt::format(
          "pasa por la carpeta {}, donde otras cuentas de este PC pueden cambiarlo (se ejecutaría "
          "como tú); quítales el permiso de escritura",
          core::utf8_prefix(folder.value_or("?"), 120));
      break;
    }
    case ProgramFault::InterpreterMissing: {
      auto interpreter = missing_interpreter_of_target(shown, search_path);
      why = interpreter ? fmt::format("pide en su primera línea (#!) el intérprete {}, que no está en este PC",
                                      core::utf8_prefix(*interpreter, 120))
                        : std::string("pide en su primera línea (#!) un intérprete que no está en este PC");
      break;
    }
  }
  return fmt::format("«{}» {}", core::utf8_prefix(shown, 80), why);
}

core::PageReason launch_fault_reason(ProgramFault fault, std::string_view title, std::string_view target,
                                     std::string_view search_path) {
  // The target as typed, trimmed and shortened, is what the page shows unless program_fault_detail
  // has a more exact path below.
  auto shown = std::string(core::utf8_prefix(core::trim_unicode_space(target), 120));
  const char* name = "missing";
  switch (fault) {
    case ProgramFault::Relative: name = "relative"; break;
    case ProgramFault::Missing: name = "missing"; break;
    case ProgramFault::NotOnPath: name = "notOnPath"; break;
    case ProgramFault::NotExecutable: name = "notExecutable"; break;
    case ProgramFault::OthersMayWrite: name = "othersWrite"; break;
    case ProgramFault::FolderOthersMayWrite: name = "othersWriteFolder"; break;
    case ProgramFault::InterpreterMissing: name = "interpreter"; break;
  }
  // The interpreter the PC lacks, or the folder others may change, is the path named.
  if (auto detail = program_fault_detail(target, search_path)) shown = std::string(core::utf8_prefix(*detail, 120));
  return core::PageReason{fmt::format("host.launch.why.{}", name), {{"title", std::string(title)}, {"path", shown}}};
}

}  // namespace larkspool::stream_host
