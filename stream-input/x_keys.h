// The virtual-key codes clients and the phone send, as X keys: by the XKB names of the key's place
// on a US keyboard, else, for a key that has no place there, by the keysym it types.
#pragma once

#include <cstdint>
#include <string_view>

namespace larkspool::stream_input {

struct XKey {
  std::string_view names;    // XKB key names, space-separated, the first the server has wins
  std::uint32_t keysym = 0;  // for a key without names; 0: none
  bool operator==(const XKey&) const = default;
};

// How the key of that code reaches X; neither names nor a keysym for a code X has no key for.
XKey x_key(std::uint16_t virtual_key);

}  // namespace larkspool::stream_input
