// Has the USB/IP attach tool attach the device that the local USB/IP server exports, releases
// stale attachments that still point at this bridge, and detaches again. Every tool run is bounded
// by the tool's time limit and runs on the context's blocking pool, counted in its signals while it
// goes on (tests wait for the count to reach 0 before they tear their runtime down); a switch
// request ends the wait for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "client-vh/context/bridge_context.h"
#include "client-vh/usbip/local_usbip_server.h"
#include "core/async/awaiting_clock.h"
#include "core/locked.h"
#include "core/log/log_sink.h"
#include "platform/usbip/usbip_tool.h"

namespace larkspool::client_vh {

// The virtual hub port of the attached device, when one is known; the attach task stores, the
// session's detach paths take it out.
using AttachedPort = std::shared_ptr<core::Locked<std::optional<platform::UsbipPort>>>;
inline AttachedPort no_attached_port() { return std::make_shared<core::Locked<std::optional<platform::UsbipPort>>>(); }
// Takes the port out: whoever takes it releases it.
inline std::optional<platform::UsbipPort> take_attached_port(const AttachedPort& attached) {
  return attached->with([](std::optional<platform::UsbipPort>& port) { return std::exchange(port, std::nullopt); })
      .value_or(std::nullopt);
}

inline constexpr const char* usbip_tool_missing = "no se encuentra la orden usbip: instala el paquete usbip";

// What the attach status adds after the failure: the missing piece of the vhci folder (the
// platform options' vhci_dir) and its one-time fix, found on this PC, else where to look.
std::string attach_advice(const std::filesystem::path& vhci_folder);

// What the attach and detach tasks use of the bridge: the status they show a failure as, the
// attached flag and the tool-run count, the pool the tool runs on, the cells a switch moves, the
// log, and the places of the vhci folder and of the search path (the PATH the start read) the usbip
// tool is looked for on before the system's folders.
struct UsbipParts
    : PartsOf<part::Events, part::Status, part::Signals, part::BlockingPool, part::Cells, part::Log, part::Places> {
  using PartsOf::PartsOf;
};

// The attach task: waits `delay`, releases stale ports naming 127.0.0.1:usbip_port/1-1, attaches,
// stores the port. A failure is logged and shown as the status, and not retried. With a generation
// given, a switch away from it abandons the task where it waits. The log names ports as Linux
// numbers them: the numbers "usbip port" lists and "usbip detach -p" takes.
asio::awaitable<void> usbip_attach(UsbipParts parts, AttachedPort attached_port, std::chrono::milliseconds delay,
                                   std::uint16_t usbip_port, std::shared_ptr<core::AwaitingClock> clock,
                                   std::optional<std::uint32_t> seen_generation = std::nullopt);

// Clears the bridge's attached flag, releases the port (nothing is run without a port or without
// the tool) and logs what the tool said.
asio::awaitable<void> usbip_detach(UsbipParts parts, std::optional<platform::UsbipPort> port,
                                   std::optional<std::uint32_t> seen_generation = std::nullopt);

// "exit code: N" as the system gave the tool's end: 0 to 255, or 128 + the signal that ended it;
// "exit code: unknown" when no status could be read.
std::string exit_status_text(int code);

}  // namespace larkspool::client_vh
