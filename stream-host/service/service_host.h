// The parts of the running host's state the pairing service works on: it pairs and admits
// clients, lists and launches applications, and tells the host task what it served.
#pragma once

#include <memory>
#include <optional>

#include "core/locked.h"
#include "stream-host/state/hdr_probe.h"
#include "stream-host/state/host_config.h"
#include "stream-host/state/identity.h"
#include "stream-host/state/running/admission_desk.h"
#include "stream-host/state/running/app_shelf.h"
#include "stream-host/state/running/local_addresses.h"
#include "stream-host/state/running/paired_store.h"
#include "stream-host/state/running/public_address.h"
#include "stream-host/state/running/relay_map.h"
#include "stream-host/state/running/server_notices.h"
#include "stream-host/state/running/session_record.h"

namespace larkspool::stream_host {

// The service's own record of the last display probe: only to tell whether a finding is new.
using HdrProbeSlot = core::Locked<std::optional<HdrProbe>>;

struct ServiceHost {
  std::shared_ptr<const HostIdentity> identity;
  std::shared_ptr<const HostConfig> config;
  std::shared_ptr<PairedStore> paired;
  std::shared_ptr<AdmissionDesk> admission;
  std::shared_ptr<AppShelf> apps;
  std::shared_ptr<LaunchDesk> launch;
  std::shared_ptr<SessionFigures> figures;  // read for the server info
  std::shared_ptr<RelayMap> relays;         // read: who is behind a relay channel
  std::shared_ptr<PublicAddress> public_address;
  std::shared_ptr<LocalAddresses> local_addresses;  // read: server info, a launch's session address
  std::shared_ptr<ServerNotices> notices;
  std::shared_ptr<HdrProbeSlot> last_hdr_probe = std::make_shared<HdrProbeSlot>();
};

}  // namespace larkspool::stream_host
