// The session's wait for its device's offer, shared by the first wait of a session and the wait
// after a reconnect: the server's details and the active device are kept up to date on the way.
#pragma once

#include <functional>

#include <asio/awaitable.hpp>

#include "client-vh/runtime/session_state.h"
#include "core/result.h"

namespace larkspool::client_vh {

// What a wait does besides reading; an empty part does nothing.
struct OfferWaitSteps {
  std::function<asio::awaitable<core::Result<void>>()> before_each_read;  // a failure ends the wait
  std::function<void(const Bytes&)> on_control;                           // a control message's body
  std::function<void(const DeviceOffer&)> on_other_offer;                 // a device that is not the wanted one
};

// Reads the link until the wanted device is offered and gives that offer; fails with the link,
// or on an offer that does not decode.
asio::awaitable<core::Result<DeviceOffer>> wait_for_wanted_offer(SessionState& s, const OfferWaitSteps& steps);

}  // namespace larkspool::client_vh
