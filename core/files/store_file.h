// The program's stored files: read whole without ever throwing or hanging, a file that is there
// but cannot be read told apart from a missing one, and a damaged one set aside instead of lost.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/log/log_sink.h"
#include "core/result.h"

namespace larkspool::core {

// No store of ours comes near this; a bigger file is not one of ours.
constexpr std::size_t store_size_limit = 16 * 1024 * 1024;

// Why a store is Damaged or set aside, by kind: the window says each in its own language.
enum class StoreFault {
  Other,     // the reason's text alone says it
  TooLarge,  // longer than the limit read
  NotText,   // its reader found it is not the text a store holds
};

struct StoreFile {
  enum class State {
    Present,     // bytes holds the whole file
    Missing,     // nothing there
    Unreadable,  // there, but the system refuses it (a folder, no permission, an I/O error): never write over it
    Damaged,     // there and read, but it cannot be ours (too large); set it aside
  };
  State state = State::Missing;
  std::string bytes;
  std::string reason;  // Unreadable and Damaged: the system's text or what is wrong
  StoreFault fault = StoreFault::Other;
  std::size_t limit = 0;   // TooLarge: the limit it passed
  std::string reason_key;  // Unreadable: the page's key for it (core/text/page_reason.h)
};

// Any thread. A link in its place is Unreadable, never followed; so is a FIFO or device, never
// opened for a blocking read.
StoreFile read_store_file(const std::filesystem::path& path, std::size_t limit = store_size_limit);

// The whole file when it is there and readable; none when missing, unreadable or too large.
std::optional<std::string> read_store_text(const std::filesystem::path& path);

// Why a write must not replace `path`: it is there and cannot be read. None when it is missing or readable.
struct UnreadableReason {
  std::string text;  // the log's words
  std::string key;   // the page's
};
std::optional<UnreadableReason> unreadable_reason(const std::filesystem::path& path);

// Renames `path` to "<name>.damaged-<unix time>" in its folder (with "-2", "-3"… when that is taken,
// never replacing anything); the new path.
Result<std::filesystem::path> set_aside_damaged(const std::filesystem::path& path);

// One line to `log`: "{who}: no se puede leer {path} ({reason}); {then}".
void log_unreadable_store(std::string_view who, const std::filesystem::path& path, std::string_view reason,
                          std::string_view then, const Log& log);

// Sets a damaged file aside and says so in one line to `log` naming it, the reason and where it
// went. False (also logged) when it could not be moved: then nothing may be written in its place.
// The new path goes to `moved_to` when one is given.
bool set_aside_and_log(std::string_view who, const std::filesystem::path& path, std::string_view reason,
                       std::string_view then, const Log& log, std::filesystem::path* moved_to = nullptr);

}  // namespace larkspool::core
