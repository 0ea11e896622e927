/*
 * Runs parse_decimal_as and parse_decimal over tables of texts, checking which ones give a number
 * and which fault the others report. The first table covers the syntax and the 32-bit bound
 * through an optional result; the second pairs each text with its own limit and tells a malformed
 * text from one that is too large. Each row is traced by its text, so a failure names the row.
 */
#include "core/text/decimal.h"

#include <optional>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace larkspool::core {
namespace {

TEST(ParseDecimal, NumberRuleUpTo32Bits) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"0", 0u},
      {"+7", 7u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"1 2", std::nullopt},
      {" 1", std::nullopt},
      {"++1", std::nullopt},
      {"1x", std::nullopt},
      {"00012", 12u},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_decimal_as<std::uint32_t>(text), want);
  }
}

struct FaultCase {
  std::string_view text;
  std::uint64_t max;
  std::optional<std::uint64_t> value;
  // Read only for rows whose value is empty; rows that hold a value leave it at the default.
  DecimalFault fault = DecimalFault::NotANumber;
};

const FaultCase fault_cases[] = {
    {"65535", 65535, 65535},
    {"65536", 65535, std::nullopt, DecimalFault::OutOfRange},
    {"0065535", 65535, 65535},
    {"18446744073709551615", UINT64_MAX, UINT64_MAX},
    {"18446744073709551616", UINT64_MAX, std::nullopt, DecimalFault::OutOfRange},
    {"99999999999999999999999", UINT64_MAX, std::nullopt, DecimalFault::OutOfRange},
    {"7", 5, std::nullopt, DecimalFault::OutOfRange},  // a single digit above a small limit
    {"0", 0, 0},
    // Any non-digit makes it not a number, even after digits that already overflow.
    {"99999999999x", 65535, std::nullopt, DecimalFault::NotANumber},
    {"", 10, std::nullopt, DecimalFault::NotANumber},
    {"0x10", 100, std::nullopt, DecimalFault::NotANumber},
};

TEST(ParseDecimal, LimitAndFault) {
  for (const auto& c : fault_cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_decimal(c.text, c.max);
    // Has to stop the test on a mismatch: the branches below read *got or got.error(), and each is
    // undefined when the result is in the other state.
    ASSERT_EQ(got.has_value(), c.value.has_value());
    if (c.value) {
      EXPECT_EQ(*got, *c.value);
    } else {
      EXPECT_EQ(got.error(), c.fault);
    }
  }
}

}  // namespace
}  // namespace larkspool::core
