// The knock's mark: which server it speaks for, and where the bridge goes back to.
#include "client-vh/context/knocked_server.h"

#include <gtest/gtest.h>

namespace larkspool::client_vh {
namespace {

TEST(KnockedServer, MarkFollowsTheCurrentServerAndKeepsTheOneTheUserHad) {
  KnockSlot slot;
  EXPECT_FALSE(reached_by_knock(slot, "a:7575"));
  EXPECT_EQ(take_knock(slot, "a:7575"), std::nullopt);

  remember_knock(slot, "a:7575", "casa:7575");
  EXPECT_TRUE(reached_by_knock(slot, "a:7575"));
  // A second knock over the first: going back leads home, not to the first knocker.
  remember_knock(slot, "b:7575", "a:7575");
  EXPECT_EQ(take_knock(slot, "a:7575"), std::nullopt);
  EXPECT_TRUE(reached_by_knock(slot, "b:7575"));
  EXPECT_EQ(take_knock(slot, "b:7575"), std::optional<std::string>("casa:7575"));
  EXPECT_FALSE(reached_by_knock(slot, "b:7575"));

  // Once the bridge is at another server the mark is dropped, also if the knocker is chosen later.
  remember_knock(slot, "c:7575", "casa:7575");
  EXPECT_FALSE(reached_by_knock(slot, "elegido:7575"));
  EXPECT_FALSE(reached_by_knock(slot, "c:7575"));
}

}  // namespace
}  // namespace larkspool::client_vh
