// Linux backend of computer_name.h: Linux sets no COMPUTERNAME, so the host name stands in.
#include "platform/net/computer_name.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "core/text/utf8.h"

namespace larkspool::platform {

namespace {

bool usable(const std::string& name) { return !name.empty() && core::is_valid_utf8(name); }

}  // namespace

std::optional<std::string> computer_name(const std::optional<std::string>& given) {
  if (given && usable(*given)) return given;
  // HOST_NAME_MAX is 64; a name cut at the buffer's end is not terminated, so one more byte.
  std::array<char, 256> buffer{};
  if (gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
  std::string name(buffer.data(), strnlen(buffer.data(), buffer.size()));
  if (!usable(name)) return std::nullopt;
  return name;
}

}  // namespace larkspool::platform
