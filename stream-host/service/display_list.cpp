// Display queries of the pairing service.
#include "stream-host/service/display_list.h"

#include "core/files/store_file.h"
#include "stream-host/state/virtual_display_file.h"

namespace larkspool::stream_host {

// Binds the display queries to one choice of display system. The driver file's path is worked out
// here, once; the displays, modes, HDR state and settings text are asked for when a query is
// called.
DisplaySource system_display_source(const stream_contract::DisplayChoice& platform) {
  auto file = vdd_settings_path(platform);
  // The closures hold their own copies of the choice and the path, so the source may outlive the
  // argument.
  return DisplaySource{
      .displays = [platform] { return stream_contract::enumerate_displays(platform); },
      .modes = [platform](std::string_view device) { return stream_contract::list_display_modes(device, platform); },
      .virtual_driver_settings = [file] { return core::read_store_text(file); },
      .hdr_control = [platform] { return stream_contract::hdr_control_present(platform); },
      .hdr = [platform](std::string_view device) { return stream_contract::read_display_hdr_state(device, platform); },
      .virtual_monitor = [platform] { return stream_contract::virtual_monitor_present(platform); },
      .virtual_driver_file = file,
  };
}

}  // namespace larkspool::stream_host
