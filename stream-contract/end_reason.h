// Why a stream or session ended.
#pragma once

#include <cstdint>
#include <string_view>

namespace larkspool::stream_contract {

enum class EndReason : std::uint8_t {
  ClientLeft = 0,
  ClientTimedOut = 1,
  Cancelled = 2,
  Replaced = 3,
  PipelineFailed = 4,
  AppExited = 5,
};

// The name the host log writes ("ClientLeft", ...).
constexpr std::string_view end_reason_name(EndReason reason) {
  switch (reason) {
    case EndReason::ClientLeft: return "ClientLeft";
    case EndReason::ClientTimedOut: return "ClientTimedOut";
    case EndReason::Cancelled: return "Cancelled";
    case EndReason::Replaced: return "Replaced";
    case EndReason::PipelineFailed: return "PipelineFailed";
    case EndReason::AppExited: return "AppExited";
  }
  return "?";
}

}  // namespace larkspool::stream_contract
