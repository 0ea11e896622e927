// The public address slot.
#include "stream-host/state/running/public_address.h"

namespace larkspool::stream_host {

// Keeps the latest public address in a locked slot and announces a new one to the host task. The
// text is copied into the slot, then moved into the event after the locked callback has returned;
// an equal text sends nothing.
bool set_public_address(PublicAddress& address, std::string text) {
  bool changed = address.text
                     .with([&](std::string& stored) {
                       if (stored == text) return false;
                       stored = text;
                       return true;
                     })
                     .value_or(false);
  if (changed && address.notices)
    send_server_event(*address.notices, ServerEvent{ServerEvent::PublicAddressChanged{std::move(text)}});
  return changed;
}

std::string public_address(PublicAddress& address) { return address.text.get().value_or(std::string{}); }

}  // namespace larkspool::stream_host
