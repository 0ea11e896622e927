// The running host's parts and the share each room gets.
#include "stream-host/start/host_parts.h"

#include "core/net/endpoint_text.h"

namespace larkspool::stream_host {

// Builds the host's parts once and then deals them out, each room getting only those it works
// with. The parts are held by shared pointers, and the four dealing functions copy pointers, not
// objects, so a change made in one room is seen in the others. They must all be given the same
// HostParts: a second call here would make a separate set whose state has nothing to do with the
// first.
HostParts make_host_parts(HostIdentity identity, HostConfig config, PinRequestSender pin_requests,
                          SessionCommandSender session_commands, PairedClients paired, AppStore apps, core::Log log,
                          std::shared_ptr<PairingLedger> ledger) {
  auto notices = std::make_shared<ServerNotices>();
  // The path and the input settings are copied out here because the whole configuration is moved
  // away below, before the parts that need them are built.
  auto paired_path = config.paired_path;
  auto input = config.input;
  auto address = core::endpoint_text(config.local_ip, config.http_port);
  // The home address is given twice, alone and as the only entry of its list; this also has to
  // read the configuration before it is moved.
  LocalAddressFacts home{config.local_ip, config.mac, address, {address}};
  // The initialisers run in the order written. The launch desk copies the command sender and the
  // input switches, built last, take it over; a move placed earlier would leave the later part an
  // emptied sender. One notices object serves the admission desk and both address parts.
  return HostParts{
      .identity = std::make_shared<const HostIdentity>(std::move(identity)),
      .config = std::make_shared<const HostConfig>(std::move(config)),
      .notices = notices,
      .paired = std::make_shared<PairedStore>(std::move(paired), std::move(paired_path), log),
      .admission = std::make_shared<AdmissionDesk>(std::move(pin_requests), notices, std::move(ledger)),
      .apps = std::make_shared<AppShelf>(std::move(apps), log),
      .launch = std::make_shared<LaunchDesk>(session_commands),
      .figures = std::make_shared<SessionFigures>(),
      .media_sockets = std::make_shared<MediaSocketsSlot>(),
      .relays = std::make_shared<RelayMap>(),
      .public_address = std::make_shared<PublicAddress>(notices),
      .local_addresses = std::make_shared<LocalAddresses>(std::move(home), notices),
      .input_switches = std::make_shared<InputSwitches>(input, std::move(session_commands)),
  };
}

// The only share that carries the notices; the media sockets and the input switches are left out.
ServiceHost service_parts(const HostParts& parts) {
  return ServiceHost{
      .identity = parts.identity,
      .config = parts.config,
      .paired = parts.paired,
      .admission = parts.admission,
      .apps = parts.apps,
      .launch = parts.launch,
      .figures = parts.figures,
      .relays = parts.relays,
      .public_address = parts.public_address,
      .local_addresses = parts.local_addresses,
      .notices = parts.notices,
  };
}

// The only share without the host's identity. Its relays and media sockets are the same objects
// the rendezvous share gets.
SessionHost session_parts(const HostParts& parts) {
  return SessionHost{
      .config = parts.config,
      .paired = parts.paired,
      .launch = parts.launch,
      .figures = parts.figures,
      .media_sockets = parts.media_sockets,
      .relays = parts.relays,
      .input_switches = parts.input_switches,
  };
}

RendezvousHost rendezvous_parts(const HostParts& parts) {
  return RendezvousHost{
      .identity = parts.identity,
      .config = parts.config,
      .relays = parts.relays,
      .media_sockets = parts.media_sockets,
      .public_address = parts.public_address,
      .local_addresses = parts.local_addresses,
  };
}

// Leaves out the relays, the media sockets and the notices. Its input switches are the session's
// own object, so both sides work on the same state.
HandleParts handle_parts(const HostParts& parts) {
  return HandleParts{
      .identity = parts.identity,
      .config = parts.config,
      .paired = parts.paired,
      .admission = parts.admission,
      .apps = parts.apps,
      .launch = parts.launch,
      .figures = parts.figures,
      .public_address = parts.public_address,
      .local_addresses = parts.local_addresses,
      .input_switches = parts.input_switches,
  };
}

}  // namespace larkspool::stream_host
