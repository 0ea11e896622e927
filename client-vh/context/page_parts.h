// What the local interface's routes use of the bridge's shared state, and nothing else.
#pragma once

#include <memory>

#include "client-vh/context/bridge_context.h"
#include "core/log/log_sink.h"

namespace larkspool::client_vh {

// What the page reads and changes of the bridge: the events it streams and the texts it shows
// first, the slots it hands the phone's requests and the pairing code through, the link store, the
// running host, the settings store, the server and device cells, and the pool its jobs run on.
// Every part is handed in.
struct PageParts {
  UiEventSender events;
  std::shared_ptr<TextSlot> meta;
  std::shared_ptr<TextSlot> status;
  std::shared_ptr<TextSlot> info;
  std::shared_ptr<TextSlot> devices;
  std::shared_ptr<TextSlot> pairing_code;
  std::shared_ptr<HapticCommandSlot> haptic_commands;
  std::shared_ptr<PhoneNotesSlot> phone_notes;
  std::shared_ptr<LinkStoreSlot> link_store;
  std::shared_ptr<HostSlot> host_slot;
  std::shared_ptr<core::SettingsStore> settings;
  std::shared_ptr<client_vh::SwitchCells> cells;
  std::shared_ptr<core::BlockingPool> blocking_pool;
  // Where its lines go: the program's log, or the sink a test reads.
  core::Log log;
  // Where its files go (the data folder the report names, the link store's).
  FilePlaces places;
};

// The page's parts of the bridge's shared state.
PageParts page_parts(const BridgeContext& context);

}  // namespace larkspool::client_vh
