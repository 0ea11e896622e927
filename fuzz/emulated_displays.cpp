// The emulated display system's state file (the tests' stand-in for what X cannot show) that every
// process reads and rewrites under its lock, and its journal, as a killed process or a damaged disk
// may have left them; then the display queries a session makes on that state.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "core/files/paths.h"
#include "fuzz/fuzz_bytes.h"
#include "platform/options.h"
#include "stream-contract/display_enumeration.h"
#include "testkit/displays/display_calls.h"
#include "testkit/displays/emulated_displays.h"

using namespace larkspool;

namespace {

std::filesystem::path state_file;
platform::PlatformOptions places;  // the emulated system every query is handed

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A folder of this run's own in memory: each input is written there and read back by the queries.
  char folder[] = "/dev/shm/larkspool-fuzz-displays-XXXXXX";
  if (::mkdtemp(folder) == nullptr) std::abort();
  std::filesystem::path root(folder);
  state_file = root / "emulated-displays.json";
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(state_file.parent_path(), ec);
  });
  places.data = core::DataPlaces{(root / "data").string(), {}, {}, {}};
  places.vdd_root = (root / "vdd").string();
  places.config_home = (root / "config").string();
  places = testkit::emulated_pc(places, state_file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  (void)testkit::parse_display_journal(text);

  // Whatever was read is written so that the next process reads the same.
  auto state = testkit::parse_emulated_displays(text);
  auto saved = testkit::emulated_displays_text(state);
  if (testkit::emulated_displays_text(testkit::parse_emulated_displays(saved)) != saved) __builtin_trap();

  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(state_file).concat(".journal"), ec);
  std::ofstream(state_file, std::ios::binary | std::ios::trunc) << text;
  // Each query is a locked pass over the whole file: the first display's stand for the rest.
  auto displays = stream_contract::enumerate_displays(places);
  if (!displays.empty()) {
    (void)stream_contract::list_display_modes(displays.front().device, places);
    (void)stream_contract::read_display_hdr_state(displays.front().device, places);
  }
  (void)stream_contract::list_monitors(places);
  (void)testkit::display_class_devices(places);
  return 0;
}
