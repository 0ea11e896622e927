// The page's PIN entry for the running host's pairing attempt, kept by the streaming host task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client-vh/context/bridge_context.h"
#include "core/log/log_sink.h"

namespace larkspool::client_vh {

// Hands the typed text to the pairing attempt the page showed, and to no other. False when no
// host runs or that attempt no longer waits for a PIN.
bool host_pin_submit(HostSlot& slot, std::uint64_t attempt, std::string_view code);
// The page refuses an attempt it showed waiting for a PIN: its request ends and its certificate is
// refused from then on; others from the same address are not. False when no host runs or that
// attempt no longer waits for a PIN. The refusal is said in `log`.
bool host_pin_refuse(HostSlot& slot, std::uint64_t attempt, const core::Log& log);
// The page refuses every attempt waiting for a PIN but the one it shows picked, as host_pin_refuse
// does each; how many were refused (0 when no host runs or none but `kept` waited).
std::size_t host_pin_refuse_others(HostSlot& slot, std::uint64_t kept, const core::Log& log);

}  // namespace larkspool::client_vh
