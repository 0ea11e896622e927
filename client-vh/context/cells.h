// What the bridge is after: the current server, the chosen device, and the switch generation
// that moves (and wakes its waiters) when either changes. One object per bridge, made by the
// program's start and held in the bridge's context; nothing here is process-wide but the link
// clock's start, which never changes once taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/async/notify.h"
#include "core/locked.h"
#include "core/text/utf8.h"

namespace larkspool::client_vh {

constexpr std::pair<std::uint16_t, std::uint16_t> initial_selected_device{0x3285, 0x0689};

class SwitchCells {
 public:
  SwitchCells() = default;
  SwitchCells(const SwitchCells&) = delete;
  SwitchCells& operator=(const SwitchCells&) = delete;

  // Empty when never set or the cell is broken.
  std::string current_server() const;
  // Trims Unicode white space and stores, even when empty; a broken cell is left unchanged.
  void set_current_server(std::string_view server);
  // Moves the bridge to another server: stores, bumps the generation, wakes waiters.
  void switch_server(std::string_view server);

  void select_device(std::uint16_t vendor, std::uint16_t product);
  // The initial pair when the cell is broken.
  std::pair<std::uint16_t, std::uint16_t> selected_device_value() const;

  std::uint32_t switch_generation() const { return generation_.load(); }
  // Completes once the generation differs from `seen`.
  asio::awaitable<void> wait_for_switch(std::uint32_t seen);

  // The cells themselves: locks are held only to copy or replace a value, never while signalling.
  core::Locked<std::string> server;
  core::Locked<std::pair<std::uint16_t, std::uint16_t>> device{initial_selected_device};

 private:
  void bump_generation();

  std::atomic<std::uint32_t> generation_{0};
  core::NotifyAll notify_;
};

// Whole microseconds since the first call in the process.
std::uint64_t link_clock_us();

}  // namespace larkspool::client_vh
