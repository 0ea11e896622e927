// The pieces of the server information reply.
#include "stream-host/service/nvhttp_serverinfo.h"

#include <gtest/gtest.h>

namespace larkspool::stream_host {
namespace {

TEST(ModeListText, LargestFirstWithoutRepeats) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> modes{{1280, 720},  {1920, 1080}, {1920, 1080},
                                                             {1080, 1920}, {1920, 1080}, {800, 600}};
  // 1080x1920 comes before the wider 1280x720, so width alone does not decide the order.
  EXPECT_EQ(mode_list_text(modes, 12), "1920x1080,1080x1920,1280x720,800x600");
  // The limit counts distinct modes: three copies of 1920x1080 take one place, leaving room for
  // 1080x1920.
  EXPECT_EQ(mode_list_text(modes, 2), "1920x1080,1080x1920");
  EXPECT_EQ(mode_list_text({}, 12), "");
}

}  // namespace
}  // namespace larkspool::stream_host
