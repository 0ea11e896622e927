// The program-wide log: one call, any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspool::core {

constexpr std::size_t recent_log_capacity = 60;
constexpr unsigned long long log_rotate_size = 0x800000;  // rotate once the file holds more than 0x7FFFFF bytes

// Stamps, folds repeats, prints, appends to larkspool-puente.log. Never fails.
void log_line(std::string message);

// A line a peer can cause at any rate, of a fixed `kind` of the caller's ("host-tls"…): the first
// of its kind in a minute is written as log_line writes it; the others of that minute are counted
// and written as one line "{the last of them} (y N más como esta en 60 s)" by the first line the
// log writes after the minute (core/log_fold.h).
void log_line_folded(std::string_view kind, std::string message);
// Writes the counts still held at once; the program's stop calls it before its last line.
void flush_folded_log_lines();

// "HH:MM:SS.mmmZ message", UTC time of day; control characters in the message are escaped.
std::string format_log_line(std::string_view message);
// The same at a given instant; instants before 1970 stamp as 00:00:00.000Z.
std::string format_log_line_at(std::chrono::system_clock::time_point when, std::string_view message);

// Appends one finished line to the log file, rotating first; failures are swallowed.
void log_file_open(std::string_view line);

// The file the log is written to: in the data folder, else beside the program; none without either.
std::optional<std::filesystem::path> log_file_path();

// The last 60 lines, oldest first.
std::vector<std::string> recent_log_lines();

}  // namespace larkspool::core
