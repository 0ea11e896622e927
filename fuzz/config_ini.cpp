// config.ini as a user or another program may have left it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using larkspool::core::parse_settings_text;
  using larkspool::core::settings_text;
  // The first saves may blank a line break inside a value or split a list; from then on the file
  // must stay as it is from save to save, or each start would drift it further.
  auto saved = settings_text(parse_settings_text(settings_text(parse_settings_text(text))));
  if (settings_text(parse_settings_text(saved)) != saved) __builtin_trap();
  return 0;
}
