// Relay channels: one phone connection, carried through the rendezvous server, to one of the
// host's own TCP services on loopback.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/async/channel.h"
#include "core/log/log_sink.h"
#include "rendezvous-lines/rendezvous_message.h"

namespace larkspool::stream_host {

struct RendezvousHost;

using RelayBlock = std::vector<std::uint8_t>;
using OutgoingSender = core::MpscSender<ToServer>;

// What the message handling and the channel task share of one channel.
struct RelayChannelState {
  std::string token;
  std::uint32_t ch = 0;
  std::atomic<std::size_t> queued_bytes{0};  // phone data waiting to be written to the service
  std::atomic<bool> close_sent{false};
  std::atomic<bool> ended{false};  // the writing side has finished

  // Puts close {token, ch} on the queue unless one went already; true when this call sent it.
  bool send_close_once(const OutgoingSender& outgoing);
};

// The registry's end of a channel: the only sender of its data queue.
struct RelayFeed {
  core::MpscSender<RelayBlock> blocks;
  std::shared_ptr<RelayChannelState> state;
};

// Open relay channels of one rendezvous session, by (token, ch).
using RelayRegistry = std::map<std::pair<std::string, std::uint32_t>, RelayFeed>;

// Opens the loopback connection to `port`, records the phone's address for it in the relay map
// and copies both ways until the phone's side has finished and the service's side has ended. A
// cancelled channel ends both sides and its record before it returns.
asio::awaitable<void> run_relay_channel(std::shared_ptr<const RendezvousHost> host, std::uint16_t port,
                                        std::string from, core::MpscReceiver<RelayBlock> blocks,
                                        OutgoingSender outgoing, std::shared_ptr<RelayChannelState> state);

}  // namespace larkspool::stream_host
