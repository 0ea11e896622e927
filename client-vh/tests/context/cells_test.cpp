/*
 * Checks when the switch generation moves and whom it wakes. A real change of server or of
 * selected device raises one shared counter, and a waiter completes once that counter differs from
 * the value it was handed. The tests read the counter first and compare with that reading, so its
 * starting value does not matter. Poisoned slots read as holding nothing, yet a switch through one
 * must still be announced.
 */
#include "client-vh/context/cells.h"

#include <chrono>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "core/tests/poison.h"
#include "testkit/process/spawn_checked.h"

namespace larkspool::client_vh {
namespace {

using namespace std::chrono_literals;

TEST(CurrentServer, SwitchBumpsOnlyOnARealChange) {
  SwitchCells cells;
  cells.set_current_server("  10.0.0.1:7575 ");
  EXPECT_EQ(cells.current_server(), "10.0.0.1:7575");
  // Read after the first set, so whether that set bumps has no part in the counts below.
  auto before = cells.switch_generation();
  cells.switch_server(" 10.0.0.1:7575\t");  // same text with blanks
  cells.switch_server("   ");
  EXPECT_EQ(cells.switch_generation(), before);
  cells.switch_server("127.0.0.1:7575");
  EXPECT_EQ(cells.switch_generation(), before + 1);
  EXPECT_EQ(cells.current_server(), "127.0.0.1:7575");
  // U+00A0 is two bytes in UTF-8, so trimming must know more than ASCII blanks.
  cells.set_current_server(" \u00a0");  // a blank text empties the cell
  EXPECT_EQ(cells.current_server(), "");
}

TEST(SelectedDevice, BumpsOncePerNewPair) {
  SwitchCells cells;
  auto before = cells.switch_generation();
  // Choosing the pair already held must not count as a switch.
  auto [vendor, product] = cells.selected_device_value();
  cells.select_device(vendor, product);
  EXPECT_EQ(cells.switch_generation(), before);
  cells.select_device(0x045E, 0x02EA);
  EXPECT_EQ(cells.switch_generation(), before + 1);
  EXPECT_EQ(cells.selected_device_value(), (std::pair<std::uint16_t, std::uint16_t>{0x045E, 0x02EA}));
}

TEST(SwitchWait, CompletesOnceForTwoBumpsAndIgnoresOldOnes) {
  SwitchCells cells;
  asio::io_context io;
  // Taken before both bumps: the first waiter starts two generations behind and completes without
  // another switch.
  auto seen = cells.switch_generation();
  cells.switch_server("127.0.0.2:1");
  cells.switch_server("127.0.0.3:1");
  // spawn_checked: its results are in before poll returns (use_future's arrive later).
  auto first = testkit::spawn_checked(io, cells.wait_for_switch(seen));
  // A waiter started after the bumps compares with the new value and keeps waiting.
  auto second = testkit::spawn_checked(io, cells.wait_for_switch(cells.switch_generation()));
  io.poll();  // all that could run has: a wait not done is parked
  EXPECT_EQ(first.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  cells.switch_server("127.0.0.4:1");
  io.run_for(20s);
  EXPECT_EQ(second.wait_for(0s), std::future_status::ready);
}

TEST(SlotHasValue, FalseWhenEmptyOrPoisoned) {
  core::Locked<std::optional<int>> slot;
  EXPECT_FALSE(core::slot_has_value(slot));
  slot.set(5);
  EXPECT_TRUE(core::slot_has_value(slot));
  core::test_support::poison(slot);
  EXPECT_FALSE(core::slot_has_value(slot));
}

TEST(LinkClock, StartsNearZeroAndNeverGoesBack) {
  auto first = link_clock_us();
  EXPECT_LT(first, 60'000'000u);
  EXPECT_GE(link_clock_us(), first);
}

TEST(BrokenCell, LeavesValueButStillBumps) {
  SwitchCells cells;
  auto before = cells.switch_generation();
  core::test_support::poison(cells.device);
  // The pair cannot be stored, so reading falls back to the initial device.
  cells.select_device(1, 2);
  EXPECT_EQ(cells.switch_generation(), before + 1);
  EXPECT_EQ(cells.selected_device_value(), initial_selected_device);
}

}  // namespace
}  // namespace larkspool::client_vh
