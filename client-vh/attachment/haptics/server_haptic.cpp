// Server-requested vibration.
#include "client-vh/attachment/haptics/server_haptic.h"

#include <fmt/format.h>

#include "client-vh/context/error_chain.h"
#include "core/little_endian.h"
#include "core/log/log.h"

namespace larkspool::client_vh {

namespace {

using namespace std::chrono_literals;
constexpr auto step_wait = 2s;

}  // namespace

std::optional<HapticRequest> decode_haptic_request(ByteView m) {
  // The highest offset read below is 47, so 48 bytes are enough. Longer messages are accepted and
  // the rest ignored. The type byte is not checked here; the caller must already know that this is
  // a haptic request.
  if (m.size() < haptic_request_size) return std::nullopt;
  HapticRequest r;
  r.token = core::get_le32(&m[25]);
  r.request_id = core::get_le32(&m[33]);
  r.mask = m[37];
  r.levels = {m[38], m[39], m[40], m[41]};
  r.on_ms = core::get_le16(&m[42]);
  r.off_ms = core::get_le16(&m[44]);
  r.repeat = m[46];
  r.mode = m[47];
  return r;
}

ServerHapticSteps server_haptic_steps(const HapticRequest& request) {
  ServerHapticSteps out;
  if (request.mode == 1) {
    // No stop step follows, so the level stays on the pad until a later command changes it.
    out.steps.push_back(HapticStep{request.levels, 0});
    return out;
  }
  // The time still allowed, reduced by each step. With on 200, off 100 and repeat 2 the steps are
  // 200, 100, 200, 100, 200 and the stop, which uses 800 of the 30,000 ms.
  std::uint64_t left = max_server_haptic_ms;
  // The counter is wider than the 8-bit repeat on purpose: with repeat 255 a byte would wrap to 0
  // and the loop would never end.
  for (unsigned pair = 0; pair <= request.repeat; ++pair) {
    bool last_pair = pair == request.repeat;
    // An "on" step that fills the time exactly is no cut if it is the last one. On 30,000 with
    // repeat 0 runs whole, while the same with repeat 1 is cut after the first "on".
    if (request.on_ms >= left && !(last_pair && request.on_ms == left)) {
      // The time is up during this "on" step: it runs for what is left, then the stop step.
      if (left > 0) out.steps.push_back(HapticStep{request.levels, left});
      out.steps.push_back(HapticStep{});
      out.cut = true;
      return out;
    }
    out.steps.push_back(HapticStep{request.levels, request.on_ms});
    // Cannot go below zero, because the test above has already returned for a longer step.
    left -= request.on_ms;
    if (last_pair) break;
    // When the pause would use up the rest of the time, the stop step takes its place, so the pad
    // is not held just to be silent. On 20,000, off 10,000 and repeat 1 gives one "on" step, the
    // stop, and cut set.
    if (request.off_ms >= left) {
      out.steps.push_back(HapticStep{});
      out.cut = true;
      return out;
    }
    out.steps.push_back(HapticStep{LevelQuad{}, request.off_ms});
    left -= request.off_ms;
  }
  out.steps.push_back(HapticStep{});
  return out;
}

Bytes build_haptic_report(std::uint32_t device_id, std::uint32_t request_id, std::int32_t status,
                          const LevelQuad& levels, std::uint8_t step, bool last) {
  // Starts zeroed, so the bytes not written below, such as 1 to 24 and 45, go out as 0.
  Bytes report(haptic_report_size, 0);
  report[0] = link_type::haptic_report;
  core::put_le32(report.data() + 25, device_id);
  core::put_le32(report.data() + 29, 15);
  core::put_le32(report.data() + 33, request_id);
  // The cast keeps the two's complement bits, so not_sent (-1) travels as FF FF FF FF.
  core::put_le32(report.data() + 37, static_cast<std::uint32_t>(status));
  std::copy(levels.begin(), levels.end(), report.begin() + 41);
  report[46] = step;
  report[47] = last ? 1 : 0;
  return report;
}

asio::awaitable<void> send_haptic_report(SharedLinkWriter& writer, std::uint32_t device_id, std::uint32_t request_id,
                                         std::int32_t status, const LevelQuad& levels, std::uint8_t step, bool last,
                                         const core::Log& log) {
  const Bytes report = build_haptic_report(device_id, request_id, status, levels, step, last);
  core::Result<void> sent;
  {
    // Held for this one frame only, so that frames from other senders cannot mix with it, and
    // released before the failure is logged.
    auto writing = co_await writer.lock.lock();
    sent = co_await write_wire_frame(*writer.writer, report);
  }
  if (!sent) log.line(fmt::format("0x42 (#{}) no enviado: {}", request_id, error_chain(sent.error())));
}

asio::awaitable<void> run_server_haptic(const HapticRequest& r, const HapticLinks& links, std::uint8_t& seq,
                                        CompletionReceiver& completions) {
  // A request for another device sends nothing to the pad, but the server still gets a closing
  // report, with step number 0.
  if (r.token != links.device_id) {
    links.log.line(fmt::format("0x41 #{} para el token {:#x}, pero el reclamado es {:#x}: sin camino", r.request_id,
                               r.token, links.device_id));
    co_await send_haptic_report(*links.writer, links.device_id, r.request_id, haptic_status::not_sent, LevelQuad{}, 0,
                                true, links.log);
    co_return;
  }
  auto plan = server_haptic_steps(r);
  const std::uint8_t mask = r.mask & 0x0F;
  links.log.line(
      fmt::format("vibración pedida por el servidor (#{}, modo {}, máscara {:#04x}, niveles [{}, {}, {}, {}])",
                  r.request_id, r.mode, mask, r.levels[0], r.levels[1], r.levels[2], r.levels[3]));
  if (plan.cut)
    links.log.line(fmt::format("vibración pedida por el servidor (#{}): pasaría de {} s; se corta ahí", r.request_id,
                               max_server_haptic_ms / 1000));

  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    const auto& step = plan.steps[i];
    // Steps count from 1, which sets them apart from the 0 in reports made without running a step.
    auto number = static_cast<std::uint8_t>(i + 1);
    const GipRumbleCommand command = gip_rumble_command(++seq, mask, step.levels);
    // Stands unless the submit succeeds, so a link or table error is reported as not_sent.
    std::int32_t status = haptic_status::not_sent;
    auto submitted = co_await submit_haptic_urb(*links.writer, *links.pending, command, links.device_id);
    if (submitted) {
      auto completed = co_await await_completion(*links.clock, step_wait, completions, *submitted);
      status = !completed       ? haptic_status::no_completion
               : *completed < 0 ? haptic_status::rejected
                                : haptic_status::delivered;
    }
    // The first failure ends the request, so its report is marked last as well. With three steps
    // and a rejection on the second, the server gets step 1 as delivered and step 2 as rejected
    // and last.
    bool last = status != haptic_status::delivered || i + 1 == plan.steps.size();
    if (status == haptic_status::delivered) links.events.send(UiEvent{"haptic", haptic_event_json(step.levels)});
    co_await send_haptic_report(*links.writer, links.device_id, r.request_id, status, step.levels, number, last,
                                links.log);
    if (status != haptic_status::delivered) {
      links.log.line(fmt::format("háptica remota #{}: falló (status {})", r.request_id, status));
      co_return;
    }
    // The hold comes after the report, so the server hears of a step when it starts, not when it
    // ends. Stop steps and mode 1 have 0 ms and do not wait.
    if (step.duration_ms != 0) co_await links.clock->sleep_for(std::chrono::milliseconds(step.duration_ms));
  }
  links.log.line(fmt::format("háptica remota #{}: enviada", r.request_id));
}

}  // namespace larkspool::client_vh
