// Accessors of the shared bridge state; a poisoned lock gives an empty answer.
#include "client-vh/context/bridge_context.h"

#include <stdexcept>

namespace larkspool::client_vh {

// Builds the one set of shared handles the bridge's tasks work on, and reads and writes its locked
// slots. A slot read arrives in an outer optional that is empty when the lock is poisoned; the
// accessors fold that into the slot's own empty value, so a caller sees a broken slot as an unset
// one. Senders and host controls are handed out as copies and used after the lock is released.
BridgeContext make_bridge_context(bool host_enabled, FilePlaces places, std::shared_ptr<core::SettingsStore> settings,
                                  std::shared_ptr<core::BlockingPool> blocking_pool, core::Log log) {
  if (!settings || !blocking_pool)
    throw std::invalid_argument("make_bridge_context: the settings store and the blocking pool are handed in");
  auto [events, first_receiver] = core::broadcast_channel<UiEvent>(ui_event_capacity);
  // first_receiver goes out of scope: no receiver until a page's event stream subscribes.
  BridgeContext context{
      part::Events{std::move(events)},
      part::Meta{std::make_shared<TextSlot>()},
      part::Status{std::make_shared<TextSlot>()},
      part::Info{std::make_shared<TextSlot>()},
      part::HapticCommands{std::make_shared<HapticCommandSlot>()},
      part::Devices{std::make_shared<TextSlot>()},
      part::PhoneNotes{std::make_shared<PhoneNotesSlot>()},
      part::LinkStore{std::make_shared<LinkStoreSlot>()},
      part::PairingCode{std::make_shared<TextSlot>()},
      part::HostSlot{std::make_shared<HostSlot>()},
      part::Signals{std::make_shared<BridgeSignals>()},
      part::WindowShown{std::make_shared<std::atomic<bool>>(true)},
      part::WindowOpen{std::make_shared<std::atomic<bool>>(true)},
      part::OfferedDevices{std::make_shared<OfferedDeviceCells>()},
      part::NotesToPhone{std::make_shared<PhoneNoteQueue>()},
      part::BlockingPool{std::move(blocking_pool)},
      part::Knock{std::make_shared<KnockSlot>()},
      part::Settings{std::move(settings)},
      part::Cells{std::make_shared<SwitchCells>()},
      part::Log{std::move(log)},
      part::Places{std::move(places)},
  };
  // HostSlot starts out enabled, so the caller's choice is stored before a task can hold a copy of
  // the context.
  context.host_slot->enabled.store(host_enabled);
  return context;
}

std::shared_ptr<stream_host::HostControls> running_host_controls(HostSlot& slot) {
  // The returned pointer keeps the controls alive even if set_running_host empties the slot right
  // after.
  return slot.running.get().value_or(nullptr);
}

void set_running_host(HostSlot& slot, std::shared_ptr<stream_host::HostControls> host) {
  slot.running.set(std::move(host));
}

std::optional<std::string> cached_host_json(HostSlot& slot) { return slot.host_json.get().value_or(std::nullopt); }

void set_pairing_code(TextSlot& slot, std::string code) { slot.set(std::move(code)); }

std::optional<std::string> take_pairing_code(TextSlot& slot) {
  // Read and clear share one lock, so a code is handed out once: with "1234" stored, the first
  // call returns it and the next returns none.
  auto taken = slot.with([](std::optional<std::string>& code) { return std::exchange(code, std::nullopt); });
  return taken.value_or(std::nullopt);
}

std::optional<HapticCommandSender> haptic_command_sender(HapticCommandSlot& slot) {
  return slot.get().value_or(std::nullopt);
}

bool send_phone_notes_item(PhoneNotesSlot& slot, PhoneNotesItem item) {
  // The sender is cloned under the lock and used outside it.
  auto sender = slot.get().value_or(std::nullopt);
  // A poisoned lock ends here too; the item is dropped, not kept for the next attachment.
  if (!sender) return false;
  return sender->send(std::move(item));
}

bool text_slot_is_set(TextSlot& slot) {
  // Tests the text in place without copying it; an empty string still counts as set.
  auto held = slot.with([](std::optional<std::string>& text) { return text.has_value(); });
  return held.value_or(false);
}

}  // namespace larkspool::client_vh
