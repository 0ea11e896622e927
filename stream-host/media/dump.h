// Frame and session dumps: encoded frames and their datagrams written to files, to see what a
// client receives. Off unless the start names a folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace larkspool::stream_host {

struct DumpSettings {
  std::optional<std::filesystem::path> folder;  // none: no dumps of any kind
  std::uint64_t record_seconds = 0;             // 0: no session recording
};

// The dumps a run makes from the host's diagnosis switches (an empty folder is none).
DumpSettings dump_settings_for(const std::filesystem::path& folder, std::uint64_t record_seconds);

// An unsigned decimal count of seconds, an optional leading "+", digits only, no overflow;
// anything else is 0.
std::uint64_t parse_dump_seconds(std::string_view text);

// What the frame loop hands over for each frame, right after packetising it.
struct DumpFrame {
  ByteView encoded;  // the encoder's bytes, without the frame prefix
  bool key_frame = false;
  std::span<const ByteView> datagrams;  // in send order
  std::uint32_t frame_index = 0;
  std::uint64_t frames_sent = 0;  // frames sent before this one in this run
  std::chrono::nanoseconds since_start{0};
};

constexpr std::uint64_t session_dump_cap = 512ull << 20;
constexpr std::size_t session_dump_buffer = 1 << 20;

// Dump state of one video session, on the video thread only. Each run of the pipeline starts with
// begin_run and starts over: every dump is tried again. A failure stays with its own dump: a named
// dump says so in one line, the first-frame dumps and the recording fail silently; the stream
// never notices.
class FrameDumper {
 public:
  using Log = std::function<void(std::string)>;

  explicit FrameDumper(Log log, std::uint64_t recording_cap = session_dump_cap);
  ~FrameDumper();
  FrameDumper(const FrameDumper&) = delete;
  FrameDumper& operator=(const FrameDumper&) = delete;

  // Re-arms the named dumps and opens a new session recording when the settings ask for one.
  void begin_run(DumpSettings settings);
  void on_frame(const DumpFrame& frame);
  // Writes out and closes an open recording, without its closing line.
  void end_run();

 private:
  struct Recording;

  void dump_named(std::string_view name, const DumpFrame& frame);
  void record(const DumpFrame& frame);

  Log log_;
  std::uint64_t recording_cap_;
  DumpSettings settings_;
  bool clave_armed_ = false;
  bool multibloque_armed_ = false;
  bool diferencia_armed_ = false;
  std::unique_ptr<Recording> recording_;
};

}  // namespace larkspool::stream_host
