// The program from its entry to its exit: the maintenance verbs, the single instance, the bridge
// thread, the window and the orderly stop. The program's main() runs it as it is; a test program
// runs it with a display system of its own handed in.
#pragma once

#include <memory>

#include "platform/options.h"

namespace larkspool::client_host {

struct ProgramSeams {
  // Serves the displays in place of the X display's; none: the program's own choice.
  std::shared_ptr<const platform::HandedDisplays> displays;
};

// Ends the process with the program's exit code.
[[noreturn]] void run_program(int argc, char** argv, const ProgramSeams& seams = {});

}  // namespace larkspool::client_host
