// One attachment: the six tasks that serve the claimed controller while the kernel's vhci holds it
// (announce replay, haptics executor, vibration control, latency statistics, URB relay, server
// pump), run until the relay ends (the driver let go), the pump ends (the server link) or a switch
// is asked for; then every task is stopped and the end returned to the attachment cycle.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "client-vh/attachment/attachment_runner.h"
#include "client-vh/attachment/phone_devices.h"
#include "core/async/awaiting_clock.h"
#include "core/result.h"

namespace larkspool::client_vh {

struct AttachmentOptions {
  std::shared_ptr<core::AwaitingClock> clock = core::steady_awaiting_clock();  // the tasks' pauses and waits
  std::function<std::uint64_t()> now_us;                                       // empty: client_vh::link_clock_us
  PhoneDevicesFactory phone_devices;                                           // empty: counted and dropped
  std::function<bool()> ibeam_cursor_showing;                                  // empty: never shown
  bool announce_kick = false;  // replay the controller's start-up requests once it is configured
};

// Returns only after all six tasks have stopped. The parts' slots `haptic_commands`
// and `phone_notes` hold this attachment's senders while it runs and are empty afterwards.
asio::awaitable<core::Result<AttachmentEnd>> attachment_supervisor(AttachmentInput input,
                                                                   AttachmentOptions options = {});

// The supervisor as the session's attachment runner.
AttachmentRunner attachment_runner(AttachmentOptions options = {});

}  // namespace larkspool::client_vh
