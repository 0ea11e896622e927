// The only reader of the server link during an attachment: sends the phone notes queued for the
// phone, then reads one message at a time and hands it on: URB completions to the driver, rumble
// requests to the haptics executor, clock echoes to the latency record, phone actions to the
// vibration control, phone input to the phone's devices, device offers to the device list.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "client-vh/attachment/attachment_parts.h"
#include "client-vh/attachment/attachment_shared.h"
#include "client-vh/attachment/haptics/haptics_executor.h"
#include "client-vh/attachment/link_latency.h"
#include "client-vh/attachment/phone_devices.h"
#include "core/async/awaiting_clock.h"
#include "core/log/log_sink.h"
#include "core/result.h"

namespace larkspool::stream_host {
class HostControls;
}

namespace larkspool::client_vh {

struct PumpHandles {
  ByteReader* reader;  // the link's reading half, the pump's alone
  std::shared_ptr<LocalWriter> local;
  std::shared_ptr<SharedLinkWriter> writer;
  std::shared_ptr<PendingTable> pending;
  std::shared_ptr<SetConfigWatch> set_config_watch;
  CompletionSender completions;
  HapticRequestSender haptic_requests;
  std::shared_ptr<SharedClockState> clock_state;
  PumpParts parts;
};

struct PumpOptions {
  std::shared_ptr<core::AwaitingClock> clock = core::steady_awaiting_clock();  // statistics windows, microphone silence
  std::function<std::uint64_t()> now_us;                                       // empty: client_vh::link_clock_us
  PhoneDevicesFactory phone_devices;                                           // empty: counted and dropped
  std::function<bool()> ibeam_cursor_showing;                                  // empty: never shown
  std::chrono::steady_clock::duration read_limit = link_silence_limit;
};

constexpr std::uint32_t phone_input_late_ms = 250;

// Success when the link ends (logged "servidor: ...") or the pad stops answering; an error when a
// reply to the driver or a ping answer cannot be written.
asio::awaitable<core::Result<void>> server_pump_task(PumpHandles handles, PumpOptions options = {});

// Hands the phone's adaptive-quality request to the running stream; false without a host or when
// its session runtime has stopped.
bool apply_phone_quality(const std::shared_ptr<stream_host::HostControls>& host, std::uint32_t kbps, std::uint32_t fps,
                         std::uint8_t repair_percent);

// The same for a decoded request, with its log line; the pump and the session that still waits
// for its device both hand theirs here.
void phone_quality_request(HostSlot& slot, const phone_event::QualityRequest& request, const core::Log& log);

// On the parts' blocking pool, not awaited: 60 ms later, whether the text cursor shows, as the state
// text "keyboard.show={};keyboard.seq={}" on the phone-notes channel.
void cursor_state_probe(const CursorProbeParts& parts, std::function<bool()> ibeam_cursor_showing);

}  // namespace larkspool::client_vh
