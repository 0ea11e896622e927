// Process-wide cells. Locks are held only to copy or replace a value, never while signalling.
#include "core/cells.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include <asio/this_coro.hpp>

namespace larkspool::core {

namespace {

// Keeps the chosen server and device in locked statics built on first use. A switch stores the new
// value, raises the generation, then wakes the waiters, who compare the generation with the one
// they last saw. The plain setters change the server without raising it.
Locked<std::string>& server_cell() {
  static Locked<std::string> cell;
  return cell;
}

Locked<std::pair<std::uint16_t, std::uint16_t>>& device_cell() {
  static Locked<std::pair<std::uint16_t, std::uint16_t>> cell{initial_selected_device};
  return cell;
}

std::atomic<std::uint32_t> generation{0};

void bump_generation() {
  // Raised before the wake: in the other order a woken task could still read the old number and go
  // back to waiting.
  generation.fetch_add(1);
  switch_notify().notify_waiters();
}

}  // namespace

std::string current_server() { return server_cell().get().value_or(std::string{}); }

void set_current_server(std::string_view server) { server_cell().set(std::string(trim_unicode_space(server))); }

void set_current_server_exact(std::string server) { server_cell().set(std::move(server)); }

void switch_server(std::string_view server) {
  auto text = trim_unicode_space(server);
  // Blank text is no switch, whereas set_current_server stores it.
  if (text.empty()) return;
  auto changed = server_cell().with([&](std::string& stored) {
    // Choosing the current server again reports no change, so nobody is woken.
    if (stored == text) return false;
    stored = std::string(text);
    return true;
  });
  // A broken cell keeps its text but the switch is still requested.
  if (changed && !*changed) return;
  bump_generation();
}

void select_device(std::uint16_t vendor, std::uint16_t product) {
  auto changed = device_cell().with([&](std::pair<std::uint16_t, std::uint16_t>& stored) {
    if (stored == std::pair{vendor, product}) return false;
    stored = {vendor, product};
    return true;
  });
  // Only a present false, the same pair again, stops here; a poisoned cell gives no answer and
  // still bumps.
  if (changed && !*changed) return;
  bump_generation();
}

std::pair<std::uint16_t, std::uint16_t> selected_device_value() {
  return device_cell().get().value_or(initial_selected_device);
}

std::uint32_t switch_generation() { return generation.load(); }

NotifyAll& switch_notify() {
  static NotifyAll notify;
  return notify;
}

asio::awaitable<void> wait_for_switch(std::uint32_t seen) {
  for (;;) {
    // Subscribed before the look, so a switch between the look and the wait still wakes this task.
    auto waiter = co_await switch_notify().subscribe();
    if (switch_generation() != seen) co_return;
    co_await waiter.wait();
  }
}

std::uint64_t link_clock_us() {
  // The first call fixes the zero point, once even when threads race to it.
  static const auto start = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

Locked<std::string>& current_server_cell_for_test() { return server_cell(); }
Locked<std::pair<std::uint16_t, std::uint16_t>>& selected_device_cell_for_test() { return device_cell(); }

}  // namespace larkspool::core
