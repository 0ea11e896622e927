// The home network's addresses of the running host.
#include "stream-host/state/running/local_addresses.h"

namespace larkspool::stream_host {

bool set_local_addresses(LocalAddresses& addresses, LocalAddressFacts facts) {
  bool changed = addresses.facts
                     .with([&](LocalAddressFacts& stored) {
                       if (stored == facts) return false;
                       stored = facts;
                       return true;
                     })
                     .value_or(false);
  if (changed && addresses.notices)
    send_server_event(*addresses.notices,
                      ServerEvent{ServerEvent::AddressesChanged{std::move(facts.client_addresses)}});
  return changed;
}

LocalAddressFacts local_addresses(LocalAddresses& addresses) {
  return addresses.facts.get().value_or(LocalAddressFacts{});
}

}  // namespace larkspool::stream_host
