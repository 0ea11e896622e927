// The bridge's cells. Locks are held only to copy or replace a value, never while signalling.
#include "client-vh/context/cells.h"

#include <chrono>

namespace larkspool::client_vh {

void SwitchCells::bump_generation() {
  generation_.fetch_add(1);
  notify_.notify_waiters();
}

std::string SwitchCells::current_server() const { return server.get().value_or(std::string{}); }

void SwitchCells::set_current_server(std::string_view text) { server.set(std::string(core::trim_unicode_space(text))); }

void SwitchCells::switch_server(std::string_view given) {
  auto text = core::trim_unicode_space(given);
  if (text.empty()) return;
  auto changed = server.with([&](std::string& stored) {
    if (stored == text) return false;
    stored = std::string(text);
    return true;
  });
  // A broken cell keeps its text but the switch is still requested.
  if (changed && !*changed) return;
  bump_generation();
}

void SwitchCells::select_device(std::uint16_t vendor, std::uint16_t product) {
  auto changed = device.with([&](std::pair<std::uint16_t, std::uint16_t>& stored) {
    if (stored == std::pair{vendor, product}) return false;
    stored = {vendor, product};
    return true;
  });
  if (changed && !*changed) return;
  bump_generation();
}

std::pair<std::uint16_t, std::uint16_t> SwitchCells::selected_device_value() const {
  return device.get().value_or(initial_selected_device);
}

asio::awaitable<void> SwitchCells::wait_for_switch(std::uint32_t seen) {
  for (;;) {
    auto waiter = co_await notify_.subscribe();
    if (switch_generation() != seen) co_return;
    co_await waiter.wait();
  }
}

// The start point is taken once and never moves: every reader agrees on the clock.
std::uint64_t link_clock_us() {
  static const auto start = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

}  // namespace larkspool::client_vh
