// The offered devices: the selector's list as the "devices" event shows it, and the speed table.
#include "client-vh/link/offered_devices.h"
#include "client-vh/tests/test_bridge_context.h"

#include <gtest/gtest.h>

#include "client-vh/context/cells.h"

namespace larkspool::client_vh {
namespace {

class OfferedDevices : public ::testing::Test {
 protected:
  // Subscribes before the test body publishes anything, so that sent() can count every event.
  void SetUp() override { receiver_.emplace(context_.events.subscribe()); }
  // The payloads of the "devices" events sent so far.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    // This empties the receiver: a second call to sent() returns only what came after the first.
    // Events with other names are taken out and dropped too.
    while (auto item = receiver_->try_recv()) {
      if (auto* event = std::get_if<UiEvent>(&*item); event && std::string(event->name) == "devices")
        out.push_back(event->payload);
    }
    return out;
  }
  BridgeContext context_ = test_bridge_context(false, core::program_log());
  // A reference into context_, so it must be declared after it.
  OfferedDeviceCells& cells_ = *context_.offered_devices;
  std::optional<UiEventReceiver> receiver_;
};

// Takes the product before the maker, the reverse of the order in DeviceOffer. The token is 1 for
// every offer made here.
DeviceOffer offer(std::uint16_t vid, std::uint16_t pid, std::string product, std::string maker, bool in_use = false) {
  return DeviceOffer{vid, pid, std::move(maker), std::move(product), 1, in_use};
}

// Rows are matched by vid and pid. The third offer repeats the first pair, so it renames row one
// instead of adding a third, yet still sends an event. An empty product shows as "Dispositivo".
TEST_F(OfferedDevices, ListKeepsFirstPositionsAndMarksTheChosenDevice) {
  publish_devices(DeviceListParts(context_), offer(0x045E, 0x02EA, "Mando Xbox", "Microsoft"));
  publish_devices(DeviceListParts(context_), offer(0x3285, 0x0689, "", "Nacon", true));
  publish_devices(DeviceListParts(context_), offer(0x045E, 0x02EA, "Mando Xbox One", "Microsoft"));  // updated in place
  auto texts = sent();
  ASSERT_EQ(texts.size(), 3u);
  const std::string want =
      R"([{"name":"Mando Xbox One","meta":"Microsoft · 045e:02ea","vid":"045e","pid":"02ea","inUse":false,"current":false},)"
      R"({"name":"Dispositivo","meta":"Nacon · 3285:0689","vid":"3285","pid":"0689","inUse":true,"current":true}])";
  EXPECT_EQ(texts.back(), want);
  EXPECT_EQ(context_.devices->get().value(), std::optional<std::string>(want));
}

// Here in_use is false, so "current" can come only from the selection made through the cells.
TEST_F(OfferedDevices, EmptyManufacturerAndTheChosenDevice) {
  context_.cells->select_device(0x045E, 0x02EA);
  publish_devices(DeviceListParts(context_), offer(0x045E, 0x02EA, "Pad", ""));
  EXPECT_EQ(sent().back(),
            R"([{"name":"Pad","meta":" · 045e:02ea","vid":"045e","pid":"02ea","inUse":false,"current":true}])");
}

TEST_F(OfferedDevices, ClearingPublishesNothingAndStartsAfresh) {
  publish_devices(DeviceListParts(context_), offer(1, 2, "A", "M"));
  clear_device_list(cells_);
  // One event from the first offer and none from the clear. This call also drains it, so the next
  // sent() holds only the new list.
  EXPECT_EQ(sent().size(), 1u);
  publish_devices(DeviceListParts(context_), offer(3, 4, "B", "M"));
  EXPECT_EQ(sent().back(),
            R"([{"name":"B","meta":"M · 0003:0004","vid":"0003","pid":"0004","inUse":false,"current":false}])");
}

TEST_F(OfferedDevices, SpeedReportsGoToTheActiveDevice) {
  record_speed_report(cells_, 3);  // no active device yet: dropped
  EXPECT_EQ(offered_device_kind(cells_, 0x045E, 0x02EA), no_speed);

  set_active_device_id(cells_, 0x045E, 0x02EA);
  // The order matters: code 4 follows code 3 on the same device, so an unknown code must replace
  // the stored 3 with no_speed and not leave it standing.
  const std::pair<std::uint8_t, int> table[] = {{1, 1}, {2, 2}, {3, 3},        {4, no_speed},
                                                {5, 5}, {6, 6}, {0, no_speed}, {7, no_speed}};
  for (auto [code, kind] : table) {
    SCOPED_TRACE(int(code));
    record_speed_report(cells_, code);
    EXPECT_EQ(offered_device_kind(cells_, 0x045E, 0x02EA), kind);
  }
  EXPECT_EQ(active_device_id(cells_), std::optional<DeviceId>(DeviceId{0x045E, 0x02EA}));
}

TEST_F(OfferedDevices, ThirtyTwoRowsAtMost) {
  // Pids 0 to 31 fill the table. The 33rd device gets no row, while pid 5, already in it, still
  // changes from 3 to 1.
  for (std::uint16_t i = 0; i < 32; ++i) {
    set_active_device_id(cells_, 0x1000, i);
    record_speed_report(cells_, 3);
  }
  set_active_device_id(cells_, 0x1000, 32);
  record_speed_report(cells_, 3);
  EXPECT_EQ(offered_device_kind(cells_, 0x1000, 32), no_speed);
  set_active_device_id(cells_, 0x1000, 5);
  record_speed_report(cells_, 1);
  EXPECT_EQ(offered_device_kind(cells_, 0x1000, 5), 1);
}

}  // namespace
}  // namespace larkspool::client_vh
