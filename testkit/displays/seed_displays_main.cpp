// Seeds the emulated display system its variables name (or the one in the data folder): one
// physical monitor at 1920×1080 (60 and 144 Hz) and the virtual display driver installed with its
// settings file.
#include <cstdio>
#include <filesystem>

#include "platform/display/display_system.h"
#include "platform/options.h"
#include "testkit/displays/emulated_displays.h"
#include "testkit/process_options.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace larkspool;
  testkit::adopt_environment();
  auto places = testkit::environment_platform_options();
  if (!testkit::emulated_pc_of(places)) places = testkit::emulated_pc(places);
  testkit::seed_emulated_displays(places, testkit::demo_display_system());
  auto root = platform::virtual_display_root(places);
  std::error_code ec;
  fs::create_directories(root, ec);
  fs::path package = fs::path(argc > 0 ? argv[0] : "").parent_path() / "pantalla-virtual" / "vdd_settings.xml";
  fs::copy_file(package, root / "vdd_settings.xml", fs::copy_options::skip_existing, ec);
  std::printf("pantallas emuladas: %s\n", testkit::emulated_display_state_path(places).c_str());
  return 0;
}
