// What the local interface's routes use of the bridge's shared state, and nothing else.
#pragma once

#include <memory>

#include "client-vh/context/bridge_context.h"
#include "core/log/log_sink.h"

namespace larkspool::client_vh {

// What the page reads and changes of the bridge: the events it streams and the texts it shows
// first, the slots it hands the phone's requests and the pairing code through, the link store, the
// running host, the settings store, the server and device cells, the pool its jobs run on, the
// log, and the places of its files (the data folder the report names, the link store's) and of the
// system facts it reports.
struct PageParts : PartsOf<part::Events, part::Meta, part::Status, part::Info, part::Devices, part::PairingCode,
                           part::HapticCommands, part::PhoneNotes, part::LinkStore, part::HostSlot, part::Settings,
                           part::Cells, part::BlockingPool, part::Log, part::Places> {
  using PartsOf::PartsOf;
};

}  // namespace larkspool::client_vh
