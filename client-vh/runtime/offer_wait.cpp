// The wait for the wanted device's offer.
#include "client-vh/runtime/offer_wait.h"

#include "client-vh/link/connect.h"
#include "client-vh/link/offered_devices.h"

namespace larkspool::client_vh {

// Takes link messages one by one until an offer's vid and pid equal s.wanted, handing control
// bodies and other offers to the hooks; s.link must hold a connection, and no time limit is set
// here.
asio::awaitable<core::Result<DeviceOffer>> wait_for_wanted_offer(SessionState& s, const OfferWaitSteps& steps) {
  for (;;) {
    if (steps.before_each_read) {
      if (auto done = co_await steps.before_each_read(); !done) co_return std::unexpected(done.error());
    }
    auto frame = co_await read_server_message(*s.link);
    if (!frame) co_return std::unexpected(frame.error());
    if (frame->is_control()) {
      if (steps.on_control) steps.on_control(frame->body);
      continue;
    }
    if (frame->tag == record_size::server_details) {
      // Details that fail to decode are skipped and the earlier name stays; an unreadable offer
      // ends the wait.
      if (auto details = decode_server_details(frame->body)) s.server_name = details->server_name;
      continue;
    }
    if (frame->tag != record_size::device_offer) continue;
    auto offer = decode_device_offer(frame->body);
    if (!offer) co_return core::fail(core::Errc::invalid, "registro de dispositivo ilegible");
    // Comes before the match test, so another device's offer is recorded too.
    set_active_device_id(*s.parts.device_list.offered_devices, offer->vid, offer->pid);
    if (DeviceId{offer->vid, offer->pid} == s.wanted) co_return std::move(*offer);
    if (steps.on_other_offer) steps.on_other_offer(*offer);
  }
}

}  // namespace larkspool::client_vh
