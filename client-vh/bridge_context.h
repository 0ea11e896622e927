// The shared state every bridge task holds a clone of: how the page, the bridge and the
// streaming host meet. Copying a BridgeContext clones every handle; the fields live on.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/channel.h"
#include "core/locked.h"
#include "core/notify.h"

namespace larkspool::stream_host {
struct HostHandle;
}

namespace larkspool::client_vh {

class LinkStore;

// One interface event: a fixed name and one JSON value.
struct UiEvent {
  const char* name;
  std::string payload;
};

constexpr std::size_t ui_event_capacity = 64;

using UiEventSender = core::BroadcastSender<UiEvent>;
using UiEventReceiver = core::BroadcastReceiver<UiEvent>;
using TextSlot = core::Locked<std::optional<std::string>>;
// A command from the page to the running device attachment, as the page wrote it.
using AttachmentCommand = std::string;

struct HostSlot {
  core::NotifyOne restart;
  TextSlot host_json;
  core::Locked<std::shared_ptr<stream_host::HostHandle>> running;  // the running host, or none
  std::atomic<bool> enabled{true};
  std::atomic<bool> restart_requested{false};
};

struct BridgeContext {
  UiEventSender events;
  std::shared_ptr<TextSlot> meta = std::make_shared<TextSlot>();
  std::shared_ptr<TextSlot> status = std::make_shared<TextSlot>();
  std::shared_ptr<TextSlot> info = std::make_shared<TextSlot>();
  std::shared_ptr<core::Locked<std::optional<core::MpscSender<AttachmentCommand>>>> session_commands =
      std::make_shared<core::Locked<std::optional<core::MpscSender<AttachmentCommand>>>>();
  std::shared_ptr<TextSlot> devices = std::make_shared<TextSlot>();
  std::shared_ptr<core::Locked<std::optional<core::MpscSender<std::string>>>> phone_notes =
      std::make_shared<core::Locked<std::optional<core::MpscSender<std::string>>>>();
  std::shared_ptr<core::Locked<std::shared_ptr<LinkStore>>> link_store =
      std::make_shared<core::Locked<std::shared_ptr<LinkStore>>>();
  std::shared_ptr<TextSlot> pairing_code = std::make_shared<TextSlot>();
  std::shared_ptr<HostSlot> host_slot = std::make_shared<HostSlot>();
};

// A context with a fresh event channel (no receiver yet) and empty fields.
BridgeContext make_bridge_context(bool host_enabled);

std::shared_ptr<stream_host::HostHandle> running_host(HostSlot& slot);
void set_running_host(HostSlot& slot, std::shared_ptr<stream_host::HostHandle> host);
std::optional<std::string> cached_host_json(HostSlot& slot);
void set_pairing_code(TextSlot& slot, std::string code);
std::optional<std::string> take_pairing_code(TextSlot& slot);
std::optional<core::MpscSender<AttachmentCommand>> session_command_sender(
    core::Locked<std::optional<core::MpscSender<AttachmentCommand>>>& slot);
bool text_slot_is_set(TextSlot& slot);

}  // namespace larkspool::client_vh
