// The controller bridge's runtime task, which the supervisor keeps alive: it puts back what an
// earlier streaming session left behind, starts the preferred-server watcher, and then runs one
// bridge session after another against the current server, pausing 3, 6, 8, 8… s after failures
// and rotating through the remembered servers when one keeps failing fast.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "client-vh/context/bridge_context.h"
#include "client-vh/context/ui_events.h"
#include "client-vh/link/server_records.h"
#include "client-vh/runtime/bridge_session.h"
#include "client-vh/runtime/server_switching.h"
#include "core/async/awaiting_clock.h"
#include "core/log/log_sink.h"
#include "core/result.h"
#include "platform/input/pad_setup.h"
#include "stream-host/display/display_parts.h"
#include "stream-input/injector.h"

namespace larkspool::client_vh {

constexpr std::chrono::seconds first_retry_delay{3};
constexpr std::chrono::seconds max_retry_delay{8};
// A session that failed after running longer than this was no short failure.
constexpr std::chrono::seconds short_failure_window{60};
constexpr unsigned failures_before_rotation = 3;

// The phone's encoder request to the running host's session as a tuning change, logged with
// whether it got there.
void hand_encoder_request(HostSlot& slot, const phone_event::EncoderRequest& request, const core::Log& log);

// Completes after a knock that finds no session active and no phone held to; checks nothing before
// its first wait.
asio::awaitable<void> wait_session_released(std::shared_ptr<BridgeSignals> signals, std::shared_ptr<KnockSlot> knock);

using SessionRunner = std::function<asio::awaitable<core::Result<void>>(std::string server, std::string pc_name,
                                                                        SessionParts parts, std::uint16_t usbip_port)>;

// What the runtime uses of the bridge: the status and "info" texts it shows and the events they go
// out on, the settings (the link's mode, the remembered servers), the link store and the knock it
// decides whom to hold to with, the server cells, the session and pause flags, the pool its start's
// restore runs on, and the parts of its watcher, of each session, and of the phone's devices that
// take what the phone sends while a session waits for its device; the log, and the places of the
// link store, the phone microphone's witness and the devices the pad needs.
struct RuntimeTaskParts : PartsOf<part::Events, part::Status, part::Info, part::Settings, part::LinkStore, part::Knock,
                                  part::Cells, part::Signals, part::BlockingPool, part::Log, part::Places> {
  RuntimeTaskParts() = default;
  explicit RuntimeTaskParts(const BridgeContext& context)
      : PartsOf(context), watcher(context), session(context), devices(context) {}
  WatcherParts watcher;
  SessionParts session;
  DeviceParts devices;
};

class ClipboardExchange;

struct RuntimeOptions {
  std::shared_ptr<core::AwaitingClock> clock = core::steady_awaiting_clock();
  // The program's; at the start it puts back the system's pointers; none: nothing to put back.
  stream_input::InputInjector* injector = nullptr;
  SessionOptions session_options;  // its clock is replaced by `clock`
  SessionRunner session;           // empty: bridge_session_loop with session_options
  bool start_watcher = true;
  unsigned max_passes = 0;                   // tests: return after this many passes (and their pause); 0 never
  bool wayland_session = false;              // told to the page with each pass's info
  stream_host::DisplayParts displays;        // what the start's display restore opens and keeps time by
  std::optional<std::string> computer_name;  // the PC's name the start was given (COMPUTERNAME)
};

// What the program hands the runtime; each outlives it.
struct BridgeRuntimeParts {
  bool announce_kick = false;    // the attachments replay the controller's start-up requests (the start's switch)
  bool wayland_session = false;  // the page's info says the desktop is a Wayland session
  ClipboardExchange* clipboard = nullptr;           // the program's exchange; none: each device set's own
  stream_input::InputInjector* injector = nullptr;  // the program's; none: the phone's input reaches nothing
  std::optional<std::string> computer_name;         // the PC's name the start was given (COMPUTERNAME)
  stream_host::DisplayParts displays;               // what the start's display restore opens and keeps time by
};

// The program's hand-overs of what the phone sends: to the phone's devices here, and its quality
// and encoder requests to the running streaming host.
RuntimeOptions bridge_runtime_options(const DeviceParts& devices, const BridgeRuntimeParts& parts = {});

asio::awaitable<core::Result<void>> bridge_runtime_task(RuntimeTaskParts bridge, std::uint16_t usbip_port,
                                                        BridgeRuntimeParts parts);
// The passes run here; the watcher of the preferred server and the removal of a leftover virtual
// display run beside them and end, awaited, before the runtime does, however it ends.
asio::awaitable<core::Result<void>> run_bridge_runtime(RuntimeTaskParts bridge, std::uint16_t usbip_port,
                                                       RuntimeOptions options);

// The "info" payload: {"addr":...,"usbipPort":...}, "padSetup": [{"kind","path","why"}...] when
// this PC lacks something the phone's pad needs (kind "uinput", "vhci", "vhciRights" or "usbip"),
// and "wayland": true when the desktop is a Wayland session (the streaming host needs an X one).
std::string info_payload(std::string_view server, std::uint16_t usbip_port,
                         const std::vector<platform::PadSetupProblem>& pad_setup = {}, bool wayland_session = false);
// The PC's name: the one given, else the host name (platform::computer_name), or "linux" when
// neither is usable.
std::string read_pc_name(const std::optional<std::string>& given);
// The short reason of the status text for a session error written with its causes.
std::string failure_reason(const core::Error& error);
// The status of the pause after a failed pass, with the page's key for the failure's kind (the
// program's reason is a value, for the kind the page has no words of its own for).
StatusLine retry_status_line(std::string_view server, const core::Error& error, long long seconds);
// The server to try after `server` in the remembered list (entries trimmed, empty ones dropped);
// none with fewer than two entries.
std::optional<std::string> next_remembered_server(const std::vector<std::string>& servers, std::string_view server);

}  // namespace larkspool::client_vh
