// Chooses the pad bus: the in-process one when asked for, else uinput.
#include "platform/input/pad_bus.h"

#include "platform/options.h"

namespace larkspool::platform {

bool pad_bus_is_emulated() { return platform_options().pad_bus_emulated; }

core::Result<std::unique_ptr<PadBus>> open_pad_bus(bool emulated) {
  if (emulated) return detail::open_emulated_pad_bus();
  return detail::open_uinput_pad_bus();
}

core::Result<std::unique_ptr<PadBus>> open_pad_bus() { return open_pad_bus(pad_bus_is_emulated()); }

}  // namespace larkspool::platform
