// Events of the session side (runtime, media threads, displays) to the streaming host task.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/ip/udp.hpp>

#include "core/async/channel.h"
#include "core/text/page_reason.h"
#include "stream-contract/end_reason.h"
#include "stream-contract/key_words.h"
#include "stream-contract/mode_change.h"
#include "stream-contract/session_stats.h"
#include "stream-contract/video_codec.h"

namespace larkspool::stream_contract {

// What became of the PC's own sound for a stream: it plays on, it goes to the stream alone, or it
// could not be moved to the stream alone.
enum class PcSound { Playing, Muted, NoDevice };

// "playing", "muted" or "no_device", as the host's status and its server information say it.
constexpr std::string_view pc_sound_text(PcSound sound) {
  switch (sound) {
    case PcSound::Playing: break;
    case PcSound::Muted: return "muted";
    case PcSound::NoDevice: return "no_device";
  }
  return "playing";
}

// Variants in tag order; an event owns its texts (static texts are string literals).
struct HostEvent {
  struct Launched {
    std::string client;
  };
  struct AppStarted {
    std::uint32_t app_id = 0;
    std::uint32_t pid = 0;
  };
  struct Announced {
    VideoCodec codec = VideoCodec::H264;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t bitrate_kbps = 0;    // after the host's cap
    std::uint32_t audio_channels = 0;  // 1, 2, 6 or 8
  };
  struct ControlConnected {};
  struct VideoTarget {
    asio::ip::udp::endpoint address;
  };
  struct AudioTarget {
    asio::ip::udp::endpoint address;
  };
  struct HostAudio {
    PcSound sound = PcSound::Playing;
  };
  struct VideoReady {};
  struct FirstFrame {
    std::chrono::nanoseconds after{0};  // from the start of the media threads
  };
  using Stats = SessionStats;
  struct DisplayNote {
    ModeChange outcome;
    std::string display;
  };
  struct Ended {
    EndReason reason = EndReason::ClientLeft;
  };
  // A failure for the page and the log: the page says the key's words and the reason, the log the
  // detail, in words that never name a page key.
  struct Notice {
    std::string_view key;  // a page-text key such as "host.error.sharedStreamSocket"
    std::string detail;    // the log's words
    core::PageReason why;  // the page's, when the reason is known
  };
  struct Log {
    std::string text;  // without the host prefix
  };
  // What the session's display could not do, for the page: a page-text key such as
  // "host.live.why.noFreeXOutput" or "host.live.why.virtualSizeRefused".
  struct DisplayNotice {
    std::string_view key;
  };
  // The application the session follows ended, which ends the session: how, and the last lines it
  // wrote (standard output and error together, oldest first).
  struct AppEnded {
    std::uint32_t app_id = 0;
    std::string title;
    std::uint32_t exit_status = 0;  // 128 + signal number when a signal ended it; 0xFFFFFFFF unknown
    std::vector<std::string> last_lines;
  };

  std::variant<Launched, AppStarted, Announced, ControlConnected, VideoTarget, AudioTarget, HostAudio, VideoReady,
               FirstFrame, Stats, DisplayNote, Ended, Notice, Log, DisplayNotice, AppEnded>
      value;
};

using HostEventSender = core::MpscSender<HostEvent>;
using HostEventReceiver = core::MpscReceiver<HostEvent>;

// Never waits and never reports: with the host task gone the event is dropped.
inline void send_host_event(const HostEventSender& sender, HostEvent event) { sender.send(std::move(event)); }

// A line for the program log, sent the same way.
inline void log_event(const HostEventSender& events, std::string text) {
  send_host_event(events, HostEvent{HostEvent::Log{std::move(text)}});
}

// A notice of what `detail` says in the log's words: the log says the key's words, then the detail.
inline HostEvent::Notice notice(std::string_view key, std::string_view detail, core::PageReason why = {}) {
  return HostEvent::Notice{key, std::string(key_words(key)) + ": " + std::string(detail), std::move(why)};
}

// Sends that notice.
inline void notice_event(const HostEventSender& events, std::string_view key, std::string_view detail,
                         core::PageReason why = {}) {
  send_host_event(events, HostEvent{notice(key, detail, std::move(why))});
}

}  // namespace larkspool::stream_contract
