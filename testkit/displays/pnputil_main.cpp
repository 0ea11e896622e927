// pnputil stand-in: the device commands on the emulated display system.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/options.h"
#include "testkit/displays/emulated_displays.h"
#include "testkit/process_options.h"

int main(int argc, char** argv) {
  larkspool::testkit::adopt_environment();
  // Leaves out the program name: with argc 3, args holds argv[1] and argv[2].
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out, err;
  int code = larkspool::testkit::pnputil_standin(larkspool::testkit::environment_platform_options(), args, out, err);
  // Both texts are written only after the command has returned, so how its output and errors
  // interleaved is not kept.
  std::fputs(out.c_str(), stdout);
  std::fputs(err.c_str(), stderr);
  return code;
}
