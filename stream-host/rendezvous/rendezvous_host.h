// The parts of the running host's state the remote-access client works on: who the host is and
// how it is set up, the relay channels it opens, the session's sockets it punches holes from,
// and the public address the server reports.
#pragma once

#include <memory>

#include "stream-host/state/host_config.h"
#include "stream-host/state/identity.h"
#include "stream-host/state/running/local_addresses.h"
#include "stream-host/state/running/public_address.h"
#include "stream-host/state/running/relay_map.h"
#include "stream-host/state/running/session_record.h"

namespace larkspool::stream_host {

struct RendezvousHost {
  std::shared_ptr<const HostIdentity> identity;
  std::shared_ptr<const HostConfig> config;
  std::shared_ptr<RelayMap> relays;
  std::shared_ptr<MediaSocketsSlot> media_sockets;  // read
  std::shared_ptr<PublicAddress> public_address;
  std::shared_ptr<LocalAddresses> local_addresses;  // read: the address registered, the local candidate
};

}  // namespace larkspool::stream_host
