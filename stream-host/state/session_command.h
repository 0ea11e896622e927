// Commands into the session runtime.
#pragma once

#include <cstdint>
#include <variant>

#include "core/async/channel.h"
#include "stream-host/state/host_config.h"
#include "stream-host/state/launch_record.h"

namespace larkspool::stream_host {

struct SessionCommand {
  // Replaces any session by a new one for this record.
  struct Launch {
    LaunchRecord record;
  };
  // Ends the running stream (reason Cancelled) and its application.
  struct Cancel {};
  // Ends the runtime, as a closed command channel does.
  struct Shutdown {};
  // Zero means unchanged; applied only while media threads run.
  struct QualityChange {
    std::uint32_t bitrate_kbps = 0;
    std::uint32_t fps = 0;
    std::uint8_t repair_percent = 0;
  };
  // The host's encoder tuning changed; applied only while media threads run.
  struct TuningChange {
    stream_contract::EncoderTuning tuning;
  };
  // The kinds of client input sessions inject from the next message on; a session that runs
  // takes them at once.
  struct InputSwitchesChange {
    stream_contract::InputAllow allowed;
  };

  std::variant<Launch, Cancel, Shutdown, QualityChange, TuningChange, InputSwitchesChange> value;
};

using SessionCommandSender = core::MpscSender<SessionCommand>;
using SessionCommandReceiver = core::MpscReceiver<SessionCommand>;

}  // namespace larkspool::stream_host
