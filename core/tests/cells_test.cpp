#include "core/cells.h"

#include <chrono>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "testkit/process/spawn_checked.h"

namespace larkspool::core {
namespace {

using namespace std::chrono_literals;

TEST(CurrentServer, SwitchBumpsOnlyOnARealChange) {
  set_current_server("  10.0.0.1:7575 ");
  EXPECT_EQ(current_server(), "10.0.0.1:7575");
  auto before = switch_generation();
  switch_server(" 10.0.0.1:7575\t");  // same text with blanks
  switch_server("   ");
  EXPECT_EQ(switch_generation(), before);
  switch_server("127.0.0.1:7575");
  EXPECT_EQ(switch_generation(), before + 1);
  EXPECT_EQ(current_server(), "127.0.0.1:7575");
  set_current_server(" \u00a0");  // a blank text empties the cell
  EXPECT_EQ(current_server(), "");
}

TEST(SelectedDevice, BumpsOncePerNewPair) {
  auto before = switch_generation();
  auto [vendor, product] = selected_device_value();
  select_device(vendor, product);
  EXPECT_EQ(switch_generation(), before);
  select_device(0x045E, 0x02EA);
  EXPECT_EQ(switch_generation(), before + 1);
  EXPECT_EQ(selected_device_value(), (std::pair<std::uint16_t, std::uint16_t>{0x045E, 0x02EA}));
}

TEST(SwitchWait, CompletesOnceForTwoBumpsAndIgnoresOldOnes) {
  asio::io_context io;
  auto seen = switch_generation();
  switch_server("127.0.0.2:1");
  switch_server("127.0.0.3:1");
  // spawn_checked: its results are in before poll returns (use_future's arrive later).
  auto first = testkit::spawn_checked(io, wait_for_switch(seen));
  // A waiter started after the bumps compares with the new value and keeps waiting.
  auto second = testkit::spawn_checked(io, wait_for_switch(switch_generation()));
  io.poll();  // all that could run has: a wait not done is parked
  EXPECT_EQ(first.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  switch_server("127.0.0.4:1");
  io.run_for(20s);
  EXPECT_EQ(second.wait_for(0s), std::future_status::ready);
}

TEST(SlotHasValue, FalseWhenEmptyOrPoisoned) {
  Locked<std::optional<int>> slot;
  EXPECT_FALSE(slot_has_value(slot));
  slot.set(5);
  EXPECT_TRUE(slot_has_value(slot));
  slot.poison_for_test();
  EXPECT_FALSE(slot_has_value(slot));
}

TEST(LinkClock, StartsNearZeroAndNeverGoesBack) {
  auto first = link_clock_us();
  EXPECT_LT(first, 60'000'000u);
  EXPECT_GE(link_clock_us(), first);
}

TEST(BrokenCell, LeavesValueButStillBumps) {
  // Last test of this binary: it breaks the process-wide device cell on purpose.
  auto before = switch_generation();
  selected_device_cell_for_test().poison_for_test();
  select_device(1, 2);
  EXPECT_EQ(switch_generation(), before + 1);
  EXPECT_EQ(selected_device_value(), initial_selected_device);
}

}  // namespace
}  // namespace larkspool::core
