// The tray icon's picture: 64 × 64 RGBA, a black rounded square carrying the yellow emblem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace larkspool::client_host {

constexpr std::size_t tray_icon_side = 64;

// Straight alpha, rows from the top: 16,384 bytes. The same whatever the accent setting.
std::vector<std::uint8_t> tray_icon_rgba();

}  // namespace larkspool::client_host
