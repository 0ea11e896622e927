// The shared state of the bridge, made once by make_bridge_context: how the page, the bridge and
// the streaming host meet. Copying a BridgeContext, or cutting a task's record from it, clones
// handles; the fields live on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client-vh/context/bridge_signals.h"
#include "client-vh/context/cells.h"
#include "client-vh/context/file_places.h"
#include "client-vh/context/haptic_command.h"
#include "client-vh/context/knocked_server.h"
#include "client-vh/context/link_store_slot.h"
#include "client-vh/context/offered_device_cells.h"
#include "client-vh/context/phone_note_queue.h"
#include "client-vh/context/phone_notes_item.h"
#include "core/async/blocking_pool.h"
#include "core/async/channel.h"
#include "core/async/notify.h"
#include "core/locked.h"
#include "core/log/log_sink.h"
#include "core/settings/settings_store.h"
#include "stream-host/controls/host_controls.h"

namespace larkspool::client_vh {

// One interface event: a fixed name and one JSON value.
struct UiEvent {
  const char* name;
  std::string payload;
};

constexpr std::size_t ui_event_capacity = 64;
// Threads of the blocking pool at most; jobs past it wait their turn. Its users at once: the
// updater's check and install, the USB/IP tool runs (an abandoned one lasts to the tool's limit),
// the start's display restore, the cursor probes after the phone's clicks, and the page's jobs,
// one per request (settings saves, the stage, the rumble test) with a few requests at a time.
constexpr std::size_t blocking_pool_limit = 32;

using UiEventSender = core::BroadcastSender<UiEvent>;
using UiEventReceiver = core::BroadcastReceiver<UiEvent>;
using TextSlot = core::Locked<std::optional<std::string>>;
// The running attachment's haptic command sender, or none between attachments.
using HapticCommandSlot = core::Locked<std::optional<HapticCommandSender>>;
// The running attachment's phone-notes sender, or none between attachments.
using PhoneNotesSlot = core::Locked<std::optional<PhoneNotesSender>>;

struct HostSlot {
  core::NotifyOne restart;
  TextSlot host_json;
  // The running host's controls, or none: all the page, the attachment and the updater use of it.
  // The whole host stays with the streaming host task that runs it.
  core::Locked<std::shared_ptr<stream_host::HostControls>> running;
  std::atomic<bool> enabled{true};
  std::atomic<bool> restart_requested{false};
  // Settings saved since the running host started that only its next start applies; they wait
  // while a session streams (the page says so beside each).
  core::Locked<std::vector<std::string>> later_keys;
  // The program is stopping: at the next restart signal the task stops its host and ends.
  std::atomic<bool> stopping{false};
};

// Each handle the bridge's tasks share, as a record of its one field. A task's record lists the
// handles it uses (PartsOf below) and the context holds them all, so a record is cut from the
// context by naming its type.
namespace part {
struct Events {
  UiEventSender events;
};
struct Meta {
  std::shared_ptr<TextSlot> meta;
};
struct Status {
  std::shared_ptr<TextSlot> status;
};
struct Info {
  std::shared_ptr<TextSlot> info;
};
struct HapticCommands {
  std::shared_ptr<HapticCommandSlot> haptic_commands;
};
// The selector's list as the page shows it first.
struct Devices {
  std::shared_ptr<TextSlot> devices;
};
struct PhoneNotes {
  std::shared_ptr<PhoneNotesSlot> phone_notes;
};
struct LinkStore {
  std::shared_ptr<LinkStoreSlot> link_store;
};
struct PairingCode {
  std::shared_ptr<TextSlot> pairing_code;
};
struct HostSlot {
  std::shared_ptr<client_vh::HostSlot> host_slot;
};
struct Signals {
  std::shared_ptr<BridgeSignals> signals;
};
// Whether the main window is on screen: the bridge sends its live "pad" and "latency" events
// only then. Set by the shell as the window shows and hides; open from the start.
struct WindowShown {
  std::shared_ptr<std::atomic<bool>> window_shown;
};
// Whether the user has the window open: true from the start (a hidden start too), true again on
// the tray's Show, false when the page's close puts it away. The updater installs nothing while
// it holds.
struct WindowOpen {
  std::shared_ptr<std::atomic<bool>> window_open;
};
struct OfferedDevices {
  std::shared_ptr<OfferedDeviceCells> offered_devices;
};
struct NotesToPhone {
  std::shared_ptr<PhoneNoteQueue> notes_to_phone;
};
// Blocking work of any bridge task (tool runs, probes), never on a runtime worker.
struct BlockingPool {
  std::shared_ptr<core::BlockingPool> blocking_pool;
};
// Set by the streaming host when a knock changes the current server.
struct Knock {
  std::shared_ptr<KnockSlot> knock;
};
// The user's settings, the program's one store: every read and edit goes through it.
struct Settings {
  std::shared_ptr<core::SettingsStore> settings;
};
// The server and device the bridge is after, and the switch generation.
struct Cells {
  std::shared_ptr<SwitchCells> cells;
};
// Where the bridge's lines go: the program's log, handed down by its start, or a test's sink.
struct Log {
  core::Log log;
};
// Where its files go and where its tools are looked for: the places the program's start read, or a
// test's own folder.
struct Places {
  FilePlaces places;
};
}  // namespace part

// A task's record: the handles it uses, each copied from the context (or from a record that holds
// them all) as the record is made.
template <class... Parts>
struct PartsOf : Parts... {
  PartsOf() = default;
  template <class Whole>
  explicit PartsOf(const Whole& whole) : Parts(static_cast<const Parts&>(whole))... {}
};

struct BridgeContext : part::Events,
                       part::Meta,
                       part::Status,
                       part::Info,
                       part::HapticCommands,
                       part::Devices,
                       part::PhoneNotes,
                       part::LinkStore,
                       part::PairingCode,
                       part::HostSlot,
                       part::Signals,
                       part::WindowShown,
                       part::WindowOpen,
                       part::OfferedDevices,
                       part::NotesToPhone,
                       part::BlockingPool,
                       part::Knock,
                       part::Settings,
                       part::Cells,
                       part::Log,
                       part::Places {};

// A context with a fresh event channel (no receiver yet) and empty fields on the program's file
// places, settings store, blocking pool and log, all handed in (the runtime's; a test's fixture
// makes its own). Throws std::invalid_argument when the store or the pool is missing.
BridgeContext make_bridge_context(bool host_enabled, FilePlaces places, std::shared_ptr<core::SettingsStore> settings,
                                  std::shared_ptr<core::BlockingPool> blocking_pool, core::Log log);

std::shared_ptr<stream_host::HostControls> running_host_controls(HostSlot& slot);
// Set by the streaming host task: the controls of the host it started, or none as it stops it.
void set_running_host(HostSlot& slot, std::shared_ptr<stream_host::HostControls> host);
std::optional<std::string> cached_host_json(HostSlot& slot);
void set_pairing_code(TextSlot& slot, std::string code);
std::optional<std::string> take_pairing_code(TextSlot& slot);
// A clone of the running attachment's haptic command sender; none between attachments or when
// the slot's lock is poisoned.
std::optional<HapticCommandSender> haptic_command_sender(HapticCommandSlot& slot);
// Queues one item for the running attachment's vibration control; false when no attachment runs
// or its task has gone.
bool send_phone_notes_item(PhoneNotesSlot& slot, PhoneNotesItem item);

bool text_slot_is_set(TextSlot& slot);

}  // namespace larkspool::client_vh
