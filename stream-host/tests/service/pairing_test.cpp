// The request fields the pairing exchange reads.
#include "stream-host/service/pairing.h"

#include <gtest/gtest.h>

namespace larkspool::stream_host {
namespace {

TEST(ParseDeviceKey, PrintableAsciiOfEightToHundredTwentyEight) {
  auto key = [](std::string value) { return parse_device_key({{"larkid", std::move(value)}}); };
  // Outer spaces are trimmed, while an inner one, as below, refuses the key.
  EXPECT_EQ(key("  abcdefgh  "), "abcdefgh");
  EXPECT_EQ(key(std::string(128, 'k')), std::string(128, 'k'));
  // Each value breaks one rule: seven characters, 129 characters, an inner space, then a non-ASCII
  // letter in a long enough key.
  for (std::string bad :
       {std::string("abcdefg"), std::string(129, 'k'), std::string("abcd efgh"), std::string("abcdefgñ")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(key(bad), "");
  }
  EXPECT_EQ(parse_device_key({}), "");
}

}  // namespace
}  // namespace larkspool::stream_host
