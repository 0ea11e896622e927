// Process-wide cells: current server, chosen device, the switch generation and its signal,
// the link clock.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/async/notify.h"
#include "core/locked.h"
#include "core/result.h"
#include "core/text/utf8.h"

namespace larkspool::core {

constexpr std::pair<std::uint16_t, std::uint16_t> initial_selected_device{0x3285, 0x0689};

// Empty when never set or the cell is broken.
std::string current_server();
// Trims Unicode white space and stores, even when empty; a broken cell is left unchanged.
void set_current_server(std::string_view server);
// Stores the text as given.
void set_current_server_exact(std::string server);
// Moves the bridge to another server: stores, bumps the generation, wakes waiters.
void switch_server(std::string_view server);

void select_device(std::uint16_t vendor, std::uint16_t product);
// The initial pair when the cell is broken.
std::pair<std::uint16_t, std::uint16_t> selected_device_value();

std::uint32_t switch_generation();
NotifyAll& switch_notify();
// Completes once the generation differs from `seen`.
asio::awaitable<void> wait_for_switch(std::uint32_t seen);

// Whole microseconds since the first call in the process.
std::uint64_t link_clock_us();

// Tests only.
Locked<std::string>& current_server_cell_for_test();
Locked<std::pair<std::uint16_t, std::uint16_t>>& selected_device_cell_for_test();

}  // namespace larkspool::core
