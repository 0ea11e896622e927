// A session's display preparation and the restore at its end: one table of steps, each a blocking
// job awaited before the next and narrated as lines to the streaming host task; the restore runs
// their undos in the reverse order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/async/blocking_pool.h"
#include "stream-contract/host_event.h"
#include "stream-contract/mode_change.h"
#include "stream-host/display/display_parts.h"
#include "stream-host/display/witness_files.h"
#include "stream-host/session/session_services.h"
#include "stream-host/state/display_restore.h"

namespace larkspool::stream_host {

struct HostConfig;

// What the preparation asks of the video side: the name of the display the capture shows first.
using DefaultCaptureDisplay = std::function<std::optional<std::string>()>;
// The display system's first captured display (the primary output where XRandR serves). `x_display`
// is the X display the sessions capture; empty, there is none. `parts` name the display system.
std::optional<std::string> default_capture_display(std::string_view x_display, const DisplayParts& parts);

// The witness files go in the host folder of `parts`, where the roads back read them.
asio::awaitable<DisplayRestore> session_display_prepare(DisplayRequest request,
                                                        std::shared_ptr<const HostConfig> config,
                                                        stream_contract::HostEventSender events,
                                                        DefaultCaptureDisplay default_capture, core::BlockingPool& pool,
                                                        DisplayParts parts);

asio::awaitable<void> restore_after_session(DisplayRestore restore, std::shared_ptr<const HostConfig> config,
                                            stream_contract::HostEventSender events, core::BlockingPool& pool,
                                            DisplayParts parts);

// The session runtime's two display slots on the functions above, their blocking work on `pool`
// (its owner's, which outlives every session), keeping time by `parts`; the capture display the
// preparation chose travels in the outcome.
SessionServices& with_display_services(SessionServices& services, DefaultCaptureDisplay default_capture,
                                       core::BlockingPool& pool, DisplayParts parts);

}  // namespace larkspool::stream_host
