// Chooses the pad bus: the in-process one when asked for, else uinput.
#include "platform/input/pad_bus.h"

#include <cstdlib>
#include <string_view>

namespace larkspool::platform {

bool pad_bus_is_emulated() {
  const char* choice = std::getenv("LARKSPOOL_PAD_BUS");
  return choice != nullptr && std::string_view(choice) == "emulated";
}

core::Result<std::unique_ptr<PadBus>> open_pad_bus() {
  if (pad_bus_is_emulated()) return detail::open_emulated_pad_bus();
  return detail::open_uinput_pad_bus();
}

}  // namespace larkspool::platform
