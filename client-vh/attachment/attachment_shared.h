// What the six tasks of one attachment share: the link's writer and the driver connection's write
// half (each behind an asynchronous lock, so messages never interleave), the pending-URB table,
// the driver's latest SET_CONFIGURATION(1), and the broadcast of completions nobody answers to the
// driver. Lock order, always: the pending table, then a writer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <asio/ip/tcp.hpp>

#include "client-vh/attachment/async_mutex.h"
#include "client-vh/attachment/pending_urbs.h"
#include "client-vh/link/link_message.h"
#include "core/async/channel.h"
#include "core/locked.h"

namespace larkspool::client_vh {

// The link's writer while an attachment shares it; the link itself outlives the attachment.
struct SharedLinkWriter {
  explicit SharedLinkWriter(MessageWriter& writer) : writer(&writer) {}
  AsyncMutex lock;
  MessageWriter* writer;
};

// The write half of the driver's connection; the relay reads the same socket.
struct LocalWriter {
  explicit LocalWriter(asio::ip::tcp::socket& socket) : socket(&socket) {}
  AsyncMutex lock;
  asio::ip::tcp::socket* socket;
};

using PendingTable = AsyncLocked<PendingUrbs>;

// The `our_seq` of the driver's latest SET_CONFIGURATION(1).
using SetConfigWatch = core::Locked<std::optional<std::uint32_t>>;

// A completion that no driver request waits for (or the driver's SET_CONFIGURATION(1)).
struct UrbCompletion {
  std::uint32_t our_seq = 0;
  std::int32_t status = 0;
};

constexpr std::size_t completions_capacity = 64;
using CompletionSender = core::BroadcastSender<UrbCompletion>;
using CompletionReceiver = core::BroadcastReceiver<UrbCompletion>;

// SET_CONFIGURATION, configuration 1, standard device request.
inline constexpr std::uint8_t set_configuration_1[8] = {0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};

// True when the watch holds `our_seq`; a poisoned lock holds nothing.
inline bool set_config_watch_holds(SetConfigWatch& watch, std::uint32_t our_seq) {
  return watch.get().value_or(std::nullopt) == std::optional<std::uint32_t>(our_seq);
}

}  // namespace larkspool::client_vh
