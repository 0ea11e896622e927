// The server's log: standard error alone, each line stamped with date and time in UTC.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace larkspool::rendezvous_server {

// "2026-12-14T20:30:01.123Z message"; control characters escaped as \xNN.
std::string format_server_log_line(std::chrono::system_clock::time_point when, std::string_view message);
// One stamped line to standard error.
void log_to_standard_error(std::string_view message);

}  // namespace larkspool::rendezvous_server
