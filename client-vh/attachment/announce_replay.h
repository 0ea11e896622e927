// The controller's start-up exchange, replayed on request (LARKSPOOL_ANNOUNCE_KICK=1, older
// QV_ANNOUNCE_KICK): once the driver's own SET_CONFIGURATION(1) has completed, five standard
// control requests go to the pad, each waiting for its completion. Their answers never reach the
// driver.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "client-vh/attachment/attachment_shared.h"
#include "core/async/awaiting_clock.h"
#include "core/log/log_sink.h"
#include "core/result.h"

namespace larkspool::client_vh {

struct AnnounceStep {
  std::string_view name;  // as logged
  std::array<std::uint8_t, 8> setup;
};
extern const std::array<AnnounceStep, 5> announce_sequence;

// The switch from its two names: the current one, or the older one when the first is absent or not
// valid UTF-8; on only for exactly "1".
bool announce_kick_from(const char* current, const char* older);

// Success after the series or after abandoning it; an error when a send or a registration fails.
asio::awaitable<core::Result<void>> announce_replay_task(CompletionReceiver completions,
                                                         std::shared_ptr<SetConfigWatch> set_config_watch,
                                                         std::shared_ptr<SharedLinkWriter> writer,
                                                         std::shared_ptr<PendingTable> pending, std::uint32_t device_id,
                                                         std::shared_ptr<core::AwaitingClock> clock, core::Log log);

}  // namespace larkspool::client_vh
