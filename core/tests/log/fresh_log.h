// The program's log is one per process: a test that reads it begins after a line of its own, so
// nothing an earlier test left (a repeat still being counted, folded lines held) reaches what it
// reads.
#pragma once

#include <filesystem>
#include <string>

#include "core/log/log.h"

namespace larkspool::core::test_support {

// Writes what the log still holds and a line of the test's own, then removes `log_file`; that
// line, which ends any run of repeats, is returned: the recent lines the test reads come after it.
inline std::string begin_fresh_log(const std::filesystem::path& log_file) {
  static int begun = 0;
  flush_folded_log_lines();
  std::string mark = "prueba: comienzo " + std::to_string(++begun);
  log_line(mark);
  std::filesystem::remove(log_file);
  return mark;
}

}  // namespace larkspool::core::test_support
