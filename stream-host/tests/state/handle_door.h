// What tests outside the host reach of a running host's parts: the events a client or a server
// would cause, and the figures a test reads back. Only tests include it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "stream-host/state/running/host_handle.h"
#include "stream-host/state/running/server_notices.h"

namespace larkspool::stream_host::testing {

struct HandleDoor {
  static HandleParts& parts(HostHandle& handle) { return handle.parts_; }
};

// A handle on nothing but a session runtime's command channel.
inline std::shared_ptr<HostHandle> handle_on_commands(SessionCommandSender commands) {
  return std::make_shared<HostHandle>(HandleParts{.launch = std::make_shared<LaunchDesk>(std::move(commands))});
}

inline const HostConfig& host_config(HostHandle& handle) { return *HandleDoor::parts(handle).config; }
inline const HostIdentity& host_identity(HostHandle& handle) { return *HandleDoor::parts(handle).identity; }

// As the rendezvous server's or an echo service's word would set it; false when unchanged.
inline bool learn_public_address(HostHandle& handle, std::string text) {
  return set_public_address(*HandleDoor::parts(handle).public_address, std::move(text));
}

// As the host's listeners tell the host task.
inline void tell_server_event(HostHandle& handle, ServerEvent event) {
  send_server_event(*HandleDoor::parts(handle).admission->notices, std::move(event));
}

// A device knocks, as the listener's pairing request would make it wait.
inline std::optional<core::OneshotReceiver<std::uint8_t>> knock(HostHandle& handle, std::string uniqueid,
                                                                std::string device_name, std::string code,
                                                                std::string from, std::uint64_t since,
                                                                std::string claims = {}, std::uint64_t attempt = 0) {
  return begin_pending_admission(*HandleDoor::parts(handle).admission, std::move(uniqueid), std::move(device_name),
                                 std::move(code), std::move(from), since, std::move(claims), attempt);
}

// The device that knocked stops waiting.
inline void unknock(HostHandle& handle, std::string_view uniqueid) {
  cancel_pending_admission(*HandleDoor::parts(handle).admission, uniqueid);
}

inline SessionRecord session_record(HostHandle& handle) {
  return session_record_snapshot(*HandleDoor::parts(handle).figures);
}

// The running stream's sound, none while no stream sounds.
inline std::shared_ptr<stream_contract::AudioShared> session_audio(HostHandle& handle) {
  return HandleDoor::parts(handle).figures->audio.get().value_or(nullptr);
}

}  // namespace larkspool::stream_host::testing
