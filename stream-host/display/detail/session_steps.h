// What the steps of a session's display preparation and restore share: the pool jobs they await,
// the lines they say, and the context one step leaves for the next.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/async/blocking_pool.h"
#include "core/async/pool_job.h"
#include "stream-contract/host_event.h"
#include "stream-host/display/display_parts.h"
#include "stream-host/display/display_session.h"
#include "stream-host/display/session_jobs.h"
#include "stream-host/state/host_config.h"

namespace larkspool::stream_host::detail {

// A job's answer, or none when it did not complete. Each step is one job on the pool, awaited
// before the next, so no two display changes overlap and none runs on a runtime worker. Callers
// name the job before awaiting it (core/async/coroutine_rules.h).
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F>>> job(core::BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  auto answer = [fn = std::move(fn)]() mutable -> std::optional<R> { return fn(); };
  auto work = core::run_on_pool(pool, std::move(answer));
  auto value = co_await std::move(work);
  co_return value;
}

template <class F>
asio::awaitable<bool> void_job(core::BlockingPool& pool, F fn) {
  auto done = [fn = std::move(fn)]() mutable {
    fn();
    return true;
  };
  auto work = job(pool, std::move(done));
  auto value = co_await std::move(work);
  co_return value.has_value();
}

inline void say(const stream_contract::HostEventSender& events, std::string text) {
  stream_contract::send_host_event(events,
                                   stream_contract::HostEvent{stream_contract::HostEvent::Log{std::move(text)}});
}

inline std::string joined(const std::vector<std::string>& names, std::string_view separator) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += separator;
    out += name;
  }
  return out;
}

// What the steps share: the request and the settings on the way in, the record of what changed
// (all the way back reads), and what one step finds for the next.
struct StepContext {
  const DisplayRequest& request;
  const HostConfig& config;
  const stream_contract::HostEventSender& events;
  core::BlockingPool& pool;
  DisplayParts parts;
  DisplayRestore& record;
  std::filesystem::path attach_witness, hdr_witness;
  DefaultCaptureDisplay default_capture;

  // The plan, worked out before the first step.
  bool wanted = false, already_at_size = false, size_offered = false, virtual_needed = false, use_virtual = false;
  std::optional<std::string> no_place;  // why the X server has no output for a virtual display

  // Found by one step for the next.
  std::optional<std::string> found_device;  // the virtual display found for the session
  std::string virtual_device;               // the device it is active as
  std::pair<stream_contract::ModeChange, ShownSize> virtual_mode{
      stream_contract::ModeChange{stream_contract::ModeChange::NoSuchMode{}}, ShownSize{}};
  std::optional<std::string> session_virtual;
  std::optional<std::string> capture_default;
};

// HDR on the display the session streams, as the client asked (display_hdr_steps.cpp).
asio::awaitable<void> match_hdr(StepContext& s);
// HDR back the way it was, its witness removed.
asio::awaitable<void> put_hdr_back(StepContext& s);

}  // namespace larkspool::stream_host::detail
