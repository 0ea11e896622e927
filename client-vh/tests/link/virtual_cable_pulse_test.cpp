// The virtual cable search on a private PulseAudio: a null sink and the remapped source of its
// monitor with the same description are a cable; two ends named differently are not.
#include <gtest/gtest.h>

#include "client-vh/link/virtual_cable.h"
#include "testkit/desktop/private_pulse.h"

namespace larkspool::client_vh {
namespace {

TEST(FindVirtualCable, OnPrivatePulse) {
  auto pulse = testkit::PrivatePulse::start();
  ASSERT_TRUE(pulse) << pulse.error().detail;
  ASSERT_TRUE((*pulse)->add_null_sink({"speakers", "Speakers"}));
  EXPECT_FALSE(find_virtual_cable((*pulse)->sound_server()).has_value());

  // The VB-Audio naming: the two ends carry different names, so they are no pair.
  ASSERT_TRUE((*pulse)->add_null_sink({"vb_in", "CABLE Input (VB-Audio Virtual Cable)"}));
  ASSERT_TRUE((*pulse)->pactl({"load-module", "module-remap-source", "master=vb_in.monitor", "source_name=vb_out",
                               "source_properties=\"device.description='CABLE Output (VB-Audio Virtual Cable)'\""}));
  auto lists = list_active_endpoints((*pulse)->sound_server());
  ASSERT_TRUE(lists);
  EXPECT_EQ(lists->render.size(), 2u);
  ASSERT_EQ(lists->capture.size(), 1u);
  EXPECT_EQ(lists->capture[0].name, "CABLE Output (VB-Audio Virtual Cable)");
  EXPECT_FALSE(find_virtual_cable((*pulse)->sound_server()).has_value());

  ASSERT_TRUE((*pulse)->add_virtual_cable("line1", "Line 1 (Virtual Audio Cable)"));
  auto cable = find_virtual_cable((*pulse)->sound_server());
  ASSERT_TRUE(cable.has_value());
  EXPECT_EQ(cable->render.id, "line1");
  EXPECT_EQ(cable->capture.id, "line1_out");
  EXPECT_EQ(cable->render.name, "Line 1 (Virtual Audio Cable)");
  EXPECT_EQ(cable->render.channels, 2u);
}

TEST(FindVirtualCable, NoServerFindsNone) {
  auto pulse = testkit::PrivatePulse::start();
  ASSERT_TRUE(pulse) << pulse.error().detail;
  ASSERT_TRUE((*pulse)->add_virtual_cable("line1", "Line 1 (Virtual Audio Cable)"));
  (*pulse)->kill();
  EXPECT_FALSE(list_active_endpoints((*pulse)->sound_server()).has_value());
  EXPECT_FALSE(find_virtual_cable((*pulse)->sound_server()).has_value());
}

}  // namespace
}  // namespace larkspool::client_vh
