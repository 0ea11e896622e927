// Where a start leaves its interface token for its own account: a file in the data folder, named
// after the interface port, that only the user can read. A second start hands over with it, and
// tests read it; the page served over TCP never carries it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/files/paths.h"
#include "core/result.h"

namespace larkspool::client_vh {

// "<data folder>/ui-token-<port>" in the data folder of `places`; none without one.
std::optional<std::filesystem::path> ui_token_file(const core::DataPlaces& places, std::uint16_t port);

// Writes the token there with mode 0600, replacing any earlier file whatever its mode.
core::Result<void> write_ui_token(const core::DataPlaces& places, std::uint16_t port, std::string_view token);

// The token a start on `port` left; none when there is no file or it holds no token.
std::optional<std::string> read_ui_token(const core::DataPlaces& places, std::uint16_t port);

}  // namespace larkspool::client_vh
