// The running host's state, cut by owner, as the start builds it; each room is handed only the
// parts it works on.
#pragma once

#include <memory>

#include "core/log/log_sink.h"
#include "stream-host/rendezvous/rendezvous_host.h"
#include "stream-host/service/service_host.h"
#include "stream-host/session/session_host.h"
#include "stream-host/state/running/host_handle.h"

namespace larkspool::stream_host {

struct HostParts {
  std::shared_ptr<const HostIdentity> identity;
  std::shared_ptr<const HostConfig> config;
  std::shared_ptr<ServerNotices> notices;
  std::shared_ptr<PairedStore> paired;
  std::shared_ptr<AdmissionDesk> admission;
  std::shared_ptr<AppShelf> apps;
  std::shared_ptr<LaunchDesk> launch;
  std::shared_ptr<SessionFigures> figures;
  std::shared_ptr<MediaSocketsSlot> media_sockets;
  std::shared_ptr<RelayMap> relays;
  std::shared_ptr<PublicAddress> public_address;
  std::shared_ptr<LocalAddresses> local_addresses;
  std::shared_ptr<InputSwitches> input_switches;
};

// The paired list is kept in the configured paired.json; the stores say a failed write to `log`.
// The admission desk keeps its refusals in `ledger` (none: a ledger of this start's own). The home
// addresses start as the configuration's own, the status address alone among them.
HostParts make_host_parts(HostIdentity identity, HostConfig config, PinRequestSender pin_requests,
                          SessionCommandSender session_commands, PairedClients paired, AppStore apps, core::Log log,
                          std::shared_ptr<PairingLedger> ledger = nullptr);

ServiceHost service_parts(const HostParts& parts);
SessionHost session_parts(const HostParts& parts);
RendezvousHost rendezvous_parts(const HostParts& parts);
HandleParts handle_parts(const HostParts& parts);

}  // namespace larkspool::stream_host
