// The PC's own name, as the Windows COMPUTERNAME variable would give it.
#pragma once

#include <optional>
#include <string>

namespace larkspool::platform {

// The name given (COMPUTERNAME, in the platform options) when it is non-empty and UTF-8, so a
// test or a user can still choose the name; else the system host name; nullopt when neither gives
// a usable name.
std::optional<std::string> computer_name(const std::optional<std::string>& given);

}  // namespace larkspool::platform
