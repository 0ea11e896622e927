// The stream's figures and sound handle.
#include "stream-host/state/running/session_record.h"

namespace larkspool::stream_host {

// Stores and reads the running stream's shared figures. Sound handle and channel count sit under
// separate locks, so a reader between the two steps can meet the new handle with the old count.
void set_session_audio_handle(SessionFigures& figures, std::shared_ptr<stream_contract::AudioShared> audio,
                              std::uint32_t channels) {
  figures.audio.with([&](std::shared_ptr<stream_contract::AudioShared>& stored) { stored = std::move(audio); });
  figures.record.with([&](SessionRecord& record) { record.audio_channels = channels; });
}

SessionRecord session_record_snapshot(SessionFigures& figures) {
  return figures.record.get().value_or(SessionRecord{});
}

}  // namespace larkspool::stream_host
