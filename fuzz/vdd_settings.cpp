// The virtual display driver's settings file (vdd_settings.xml) as the driver, a user or an older
// version left it, and the record of native sizes added for paired clients.
#include <algorithm>

#include "fuzz/fuzz_bytes.h"
#include "stream-host/service/nvhttp_serverinfo.h"
#include "stream-host/state/virtual_display_file.h"

using namespace larkspool::stream_host;

// Input: width and height (16 bits each), the record as a piece, then the settings text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  larkspool::fuzz::FuzzBytes in(data, size);
  std::uint32_t width = in.u16(), height = in.u16();
  auto record = in.text(in.piece());
  std::string_view settings = in.rest_text();

  auto sizes = parse_native_sizes(record);
  if (parse_native_sizes(native_sizes_text(sizes)) != sizes) __builtin_trap();

  // What /serverinfo lists when no virtual monitor shows.
  auto listed = pair_values(xml_u32_values(settings, "width"), xml_u32_values(settings, "height"));
  (void)xml_u32_values(settings, "refresh_rate");
  (void)mode_list_text(listed, 32);

  // An entry added and then taken out again (the oldest native size leaving) gives the file back.
  std::string text(settings);
  if (insert_virtual_display_entry(text, width, height)) {
    if (text.size() <= settings.size()) __builtin_trap();
    if (!remove_virtual_display_entry(text, width, height) || text != settings) __builtin_trap();
  } else if (settings.find("</resolutions>") != std::string_view::npos) {
    __builtin_trap();
  }
  return 0;
}
