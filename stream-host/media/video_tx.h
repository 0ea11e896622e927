// The video packetiser: an encoded frame becomes RTP-style datagrams in up to four blocks, each
// followed by its Reed-Solomon parity, and leaves paced over a short window.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/clocks/thread_clock.h"
#include "stream-host/media/datagram_sender.h"

namespace larkspool::stream_host {

constexpr std::size_t video_header_len = 32;
constexpr std::uint64_t min_video_packet_size = 80;
constexpr std::uint32_t first_fec_percent = 20;

// Packetiser state of one run of the video pipeline; a rebuild starts a new one.
struct VideoTx {
  std::uint64_t packet_size = min_video_packet_size;  // video packet part + payload per datagram
  std::uint32_t fec_percent = first_fec_percent;      // always within 5..60
  std::uint32_t min_fec_packets = 0;
  std::uint32_t stream_packet_index = 0;  // data datagrams only
  std::uint32_t frame_index = 1;
  std::uint16_t rtp_seq = 0;
};

// packet_size as the stream asked for it (after the host's cap); it is raised to 80 here.
VideoTx make_video_tx(std::uint64_t packet_size, std::uint32_t min_fec_packets);

// Clamps the client's repair percentage to 5..60 and takes it. Returns the log line
// "reparación: {} % (la pide el cliente)" when the value in use changed.
std::optional<std::string> take_repair_percent(VideoTx& tx, std::uint32_t requested);

// Frame types of the prefix.
constexpr std::uint8_t frame_type_ordinary = 1;
constexpr std::uint8_t frame_type_key = 2;
constexpr std::uint8_t frame_type_recovery = 5;

// The timing record of the frame prefix, present when the client asked for frame times.
struct FrameTiming {
  std::uint32_t capture_offset_us = 0;  // from the pipeline's start, modulo 2^32
  std::uint16_t encode_time = 0;        // 0.1 ms units
  bool crc_wanted = false;              // a CRC-32 of the frame follows
};

// One block of a frame: its first datagram over the whole frame, d data datagrams, the percentage
// value f it announces and its parity datagrams.
struct FecBlock {
  std::uint32_t first = 0;
  std::uint32_t data = 0;
  std::uint32_t percent = 0;
  std::uint32_t parity = 0;
};

// How n data datagrams are cut into blocks and how much parity each gets. A frame too large for
// four blocks at this percentage gets none.
std::vector<FecBlock> plan_fec_blocks(std::uint32_t n, std::uint32_t fec_percent, std::uint32_t min_fec_packets);

// The largest encoded frame that leaves in at most four blocks, each with its parity, with datagrams
// of `packet_size` (raised to 80) at this repair share (clamped to 5..60), whatever its prefix.
std::uint32_t largest_frame_bytes(std::uint64_t packet_size, std::uint32_t fec_percent);

// A frame's datagrams in output order. They all have one length and live in one buffer.
class VideoDatagrams {
 public:
  VideoDatagrams() = default;
  VideoDatagrams(std::size_t count, std::size_t datagram_len);

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::size_t datagram_len() const { return len_; }
  ByteView operator[](std::size_t i) const { return {bytes_.get() + i * len_, len_}; }
  std::uint8_t* data(std::size_t i) { return bytes_.get() + i * len_; }
  // The byte runs the paced sender takes.
  std::vector<ByteView> views() const;

 private:
  std::size_t count_ = 0;
  std::size_t len_ = 0;
  std::unique_ptr<std::uint8_t[]> bytes_;
};

// Cuts one encoded frame into datagrams with their parity and advances the counters of tx.
// encode_time is in 0.1 ms units; timing is absent when the stream's frame_times is 0.
VideoDatagrams packetize_video_frame(VideoTx& tx, ByteView frame, std::uint16_t encode_time,
                                     std::uint32_t rtp_timestamp, std::uint8_t frame_type,
                                     std::optional<FrameTiming> timing);

// The byte parity datagram 0 of a single block of d data and m parity shards carries at offset 32,
// recomputed from the first d datagrams. A shard number that wraps to 0 adds nothing.
std::uint8_t cauchy_selfcheck_byte(std::size_t d, std::size_t m, std::span<const ByteView> datagrams);

// The first-frame report: "first frame fec: ..." with the heads of the first datagrams and, for a
// frame with parity, the emitted and the recomputed byte of the first parity datagram.
std::string first_frame_report(std::size_t frame_len, std::span<const ByteView> datagrams);

// CRC-32 (IEEE, reflected, initial value and final complement 0xFFFFFFFF).
std::uint32_t crc32_ieee(ByteView bytes);

// The values the frame loop passes for a frame.
std::uint16_t encode_time_units(std::chrono::microseconds capture_to_encoded);
std::uint32_t rtp_timestamp_90k(std::chrono::nanoseconds since_start);

// Fields of the set-up report.
struct VideoSetupReport {
  std::string codec;  // "H.264" or "HEVC"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t requested_kbps = 0;
  std::uint32_t encoder_kbps = 0;
  std::uint64_t packet_size = 0;  // as requested and capped, before the raise to 80
  std::uint32_t slices = 0;
  std::uint32_t capture_width = 0;
  std::uint32_t capture_height = 0;
  std::string display;
  std::uint32_t frame_times = 0;
  std::string client_extensions;
};
// One line, or two when the client announced extensions.
std::vector<std::string> video_setup_report(const VideoSetupReport& report);

// How a frame's datagrams are spread: group k of 8 leaves at window * k / groups after the first.
// Frames of fewer than 25 datagrams go in one group.
struct FramePacing {
  std::size_t groups = 1;
  std::size_t group_size = 0;
  std::chrono::nanoseconds window{0};
};
constexpr std::size_t paced_frame_min = 25;
constexpr std::size_t paced_group_size = 8;
FramePacing plan_frame_pacing(std::size_t count, std::uint64_t total_bytes, std::chrono::nanoseconds frame_interval);

// Hands the frame's datagrams to send_datagrams_paced, group by group, and sums what they did.
SendTally send_frame_paced(DatagramSocket& socket, const asio::ip::udp::endpoint& to, const VideoDatagrams& datagrams,
                           std::chrono::nanoseconds frame_interval, core::ThreadClock& clock);

}  // namespace larkspool::stream_host
