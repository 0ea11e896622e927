// The restore program a test hands the display room (stream_host::DisplayParts::restore_program):
// this test program itself, whose main() ends at once when started as a guardian (test_main.cpp),
// so a session's guardian and next-logon entry are started and written as the program's are.
#pragma once

#include <string>

#include "core/files/paths.h"

namespace larkspool::testkit {

// Empty when the system cannot say which program runs: the display room then starts no guardian.
inline std::string own_program() {
  auto exe = core::executable_path();
  return exe ? exe->string() : std::string{};
}

}  // namespace larkspool::testkit
