// The shared number rule.
#include "core/text/decimal.h"

namespace larkspool::core {

core::Expected<std::uint64_t, DecimalFault> parse_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(DecimalFault::NotANumber);
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(DecimalFault::NotANumber);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before the step, so the sum never wraps whatever the limit.
    if (digit > max || value > (max - digit) / 10) return std::unexpected(DecimalFault::OutOfRange);
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace larkspool::core
