// What the bridge's tasks tell one another while they run: whether a session or an attachment is
// on, whether the runtime pauses, whether the usbip attachment holds the device, and a phone's
// knock at the streaming host. Every copy of a context shares one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/async/notify.h"

namespace larkspool::client_vh {

struct BridgeSignals {
  // From a session's login to its end. The streaming host may hurry the bridge only while false.
  std::atomic<bool> session_active{false};
  // Logins since the start: a pass that moved it reached its server.
  std::atomic<std::uint64_t> logins{0};
  // Exactly while the runtime pauses between two passes.
  std::atomic<bool> retry_pause{false};
  // Pauses begun since the runtime started, one per failed pass.
  std::atomic<std::uint64_t> retry_pauses{0};
  // Signalled by the streaming host when a phone knocks; one permit is kept.
  core::NotifyOne knock;
  // While an attachment runs; the updater reads it.
  std::atomic<bool> attachment_active{false};
  // Unix seconds when the last attachment ended, 0 before the first.
  std::atomic<std::uint64_t> last_attachment_end{0};
  // From a successful attach until the next detach begins; the preferred-server watcher stays put
  // while it is set.
  std::atomic<bool> usbip_attached{false};
  // Attach-tool runs still going on the blocking pool, abandoned ones included.
  std::atomic<std::size_t> usbip_tool_runs{0};
  // The sequence number of the last text-cursor probe sent to the phone.
  std::atomic<std::uint32_t> cursor_probe_seq{0};
  // Text-cursor probes posted and not yet begun: a click while one waits is covered by it.
  std::atomic<std::uint32_t> cursor_probes_waiting{0};
  // Set by the first runtime start: what earlier runs left is undone once per program start, never
  // again by a restarted runtime while the host may be streaming.
  std::atomic<bool> leftovers_undone{false};
};

}  // namespace larkspool::client_vh
