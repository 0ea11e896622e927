// What the server pump learns from the attached pad's GIP reports on their way to the driver: the
// latest buttons, triggers and sticks, battery, counters, and the log lines worth writing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>

#include "client-vh/attachment/pad/pad_mouse_shared.h"
#include "client-vh/attachment/pad/pad_report_view.h"
#include "client-vh/context/bridge_context.h"
#include "core/log/log_sink.h"

namespace larkspool::client_vh {

namespace gip_command {
constexpr std::uint8_t announce = 0x02;
constexpr std::uint8_t status = 0x03;
constexpr std::uint8_t guide = 0x07;
constexpr std::uint8_t input = 0x20;
}  // namespace gip_command

struct GipReportState {
  std::array<std::uint8_t, 32> last_unknown{};
  std::uint8_t last_unknown_length = 0;
  std::array<std::uint8_t, 32> extra_input{};
  std::uint8_t extra_input_length = 0;
  std::array<std::uint8_t, 32> last_input{};
  std::uint8_t last_input_length = 0;
  std::uint64_t input_reports = 0;
  std::uint64_t status_messages = 0;
  std::uint64_t unknown_reports = 0;
  std::uint16_t buttons = 0;
  std::uint16_t left_trigger = 0, right_trigger = 0;
  std::int16_t left_x = 0, left_y = 0, right_x = 0, right_y = 0;
  std::uint8_t battery = 0xFF;
  std::uint8_t announce_state = 0;  // 0 nothing, 1 announce seen, 2 input seen
  std::uint8_t share = 0;
  std::uint8_t guide = 0;
  std::uint64_t unknown_reports_logged = 0;
  std::uint16_t buttons_logged = 0;
  bool first_report_logged = false;
};

// Where the tracking leaves what it learnt; the bridge's parts outlive the sinks.
struct PadReportSinks {
  const UiEventSender& events;            // the "pad" event
  const std::atomic<bool>& window_shown;  // the "pad" event goes only while the window shows
  PadMouseShared* pad_mouse;              // may be absent
  core::Log log;                          // the first report's and the buttons' lines
};

// One report of at least 4 bytes that the pad completed for the driver; the bytes are not changed.
void track_pad_report(GipReportState& state, std::span<const std::uint8_t> report, const PadReportSinks& sinks);

PadReportView pad_report_view(const GipReportState& state);

}  // namespace larkspool::client_vh
