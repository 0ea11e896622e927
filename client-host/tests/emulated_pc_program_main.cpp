// The program on an emulated PC, for the tests of what X cannot show (HDR, a display driver's
// tools, the roads back after them): the program itself, with the emulated display system its
// test's variables name handed in where it would use X's. A test program, never the product.
#include <cstdlib>

#include "client-host/program_run.h"
#include "testkit/displays/emulated_displays.h"

int main(int argc, char** argv) {
  using namespace larkspool;
  auto lookup = [](const char* name) -> const char* { return std::getenv(name); };
  auto places = testkit::with_emulated_pc_from({}, lookup);
  client_host::run_program(argc, argv, {.displays = places.handed_displays});
}
