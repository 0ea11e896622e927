// The number rule every text field shares: plain ASCII digits, at most one leading "+".
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string_view>

#include "core/result.h"

namespace larkspool::core {

enum class DecimalFault {
  NotANumber,  // empty, a sign other than one leading "+", space or any other non-digit
  OutOfRange,  // digits only, but above the limit
};

// The value of text when it is ASCII digits with at most one leading "+" and no more than max.
// Leading zeros are fine; nothing is trimmed.
core::Expected<std::uint64_t, DecimalFault> parse_decimal(
    std::string_view text, std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

// The same for a value that fits T; none for anything else.
template <std::unsigned_integral T>
std::optional<T> parse_decimal_as(std::string_view text) {
  auto value = parse_decimal(text, std::numeric_limits<T>::max());
  if (!value) return std::nullopt;
  return static_cast<T>(*value);
}

}  // namespace larkspool::core
