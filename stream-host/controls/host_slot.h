// Where the host's life and those who ask it meet: whether the host should run, the wake-up that
// makes its life look again, the settings saved that wait for its next start, the latest status it
// published and the running host's controls. The program makes one and hands it to both sides.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/notify.h"
#include "core/locked.h"
#include "core/log/log_sink.h"
#include "stream-host/controls/host_controls.h"

namespace larkspool::stream_host {

struct HostSlot {
  // Wakes the host's life: it looks at `enabled`, `restart_requested` and `stopping` again and
  // publishes the status anew.
  core::NotifyOne restart;
  // The latest "host" status text, kept for a page that opens later.
  core::Locked<std::optional<std::string>> host_json;
  // The running host's controls, or none: all the page, the attachment and the updater use of it.
  // The whole host stays with the life that runs it.
  core::Locked<std::shared_ptr<HostControls>> running;
  std::atomic<bool> enabled{true};
  // A setting only a new start applies was saved: the host starts again, at once when no session
  // streams, else when the session ends.
  std::atomic<bool> restart_requested{false};
  // Settings saved since the running host started that only its next start applies; they wait
  // while a session streams (the page says so beside each).
  core::Locked<std::vector<std::string>> later_keys;
  // The program is stopping: at the next wake-up the life stops its host and ends.
  std::atomic<bool> stopping{false};
};

std::shared_ptr<HostControls> running_host_controls(HostSlot& slot);
// Set by the host's life: the controls of the host it started, or none as it stops it.
void set_running_host(HostSlot& slot, std::shared_ptr<HostControls> host);
std::optional<std::string> cached_host_json(HostSlot& slot);

// Switches the host on or off; the life starts or stops it at once.
void switch_host(HostSlot& slot, bool on);
// The program stops: the life stops its host and ends.
void stop_host_life(HostSlot& slot);
// A setting only a new start applies was saved: listed as waiting until that start, which comes at
// once when no session streams and else at the session's end.
void restart_for_setting(HostSlot& slot, std::string_view key);

// Hands the typed text to the pairing attempt the page showed, and to no other. False when no
// host runs or that attempt no longer waits for a PIN.
bool host_pin_submit(HostSlot& slot, std::uint64_t attempt, std::string_view code);
// The page refuses an attempt it showed waiting for a PIN: its request ends and its certificate is
// refused from then on; others from the same address are not. False when no host runs or that
// attempt no longer waits for a PIN. The refusal is said in `log`.
bool host_pin_refuse(HostSlot& slot, std::uint64_t attempt, const core::Log& log);
// The page refuses every attempt waiting for a PIN but the one it shows picked, as host_pin_refuse
// does each; how many were refused (0 when no host runs or none but `kept` waited).
std::size_t host_pin_refuse_others(HostSlot& slot, std::uint64_t kept, const core::Log& log);

}  // namespace larkspool::stream_host
