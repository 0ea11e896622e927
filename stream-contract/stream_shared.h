// The records through which the session runtime, the control channel, the capture and the media
// threads of one stream talk: StreamShared for video (the client's requests, the loops' counters,
// the lifecycle), AudioShared for audio.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include <asio/ip/udp.hpp>

#include "stream-contract/stream_parameters.h"

namespace larkspool::stream_contract {

// How a fraction of the client's picture maps to a desktop pixel (clamp_unit_pair).
struct PointerGeometry {
  float offset_x = 0, offset_y = 0;
  float visible_width = 0, visible_height = 0;
  std::uint32_t scale_x = 1, scale_y = 1;
  std::uint32_t output_width = 0, output_height = 0;
  std::int32_t origin_x = 0, origin_y = 0;
};

// A value behind a mutex held only for a copy in or out. Copies cannot throw, so it never poisons.
template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(T value) : value_(std::move(value)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // The value, leaving a default one behind.
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }
  template <class F>
  auto with(F&& fn) {
    std::lock_guard lock(mutex_);
    return fn(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// A value its readers take as an event: the writer counts each change under the slot's lock, and
// a reader compares the count with the one it last took (one atomic load) and locks only when they
// differ.
template <class T>
class WatchedSlot {
 public:
  WatchedSlot() = default;
  WatchedSlot(const WatchedSlot&) = delete;
  WatchedSlot& operator=(const WatchedSlot&) = delete;

  T get() const { return slot_.get(); }
  void set(T value) {
    change([&](T& stored) {
      stored = std::move(value);
      return true;
    });
  }
  // `fn` may edit the value and says whether it did; only an edit is counted.
  template <class F>
  bool change(F&& fn) {
    return slot_.with([&](T& stored) {
      if (!fn(stored)) return false;
      changes_.fetch_add(1, std::memory_order_release);
      return true;
    });
  }

  // One reader's copy, taken again only after a change. Used by one thread; the slot outlives it.
  class Reader {
   public:
    explicit Reader(WatchedSlot& watched) : watched_(watched) { take(); }
    const T& current() {
      if (watched_.changes_.load(std::memory_order_acquire) != seen_) take();
      return value_;
    }

   private:
    void take() {
      watched_.slot_.with([&](const T& stored) {
        value_ = stored;
        seen_ = watched_.changes_.load(std::memory_order_relaxed);
      });
    }
    WatchedSlot& watched_;
    T value_{};
    std::uint64_t seen_ = 0;
  };

 private:
  SharedSlot<T> slot_;
  std::atomic<std::uint64_t> changes_{0};
};

struct Invalidation {
  std::uint32_t pending = 0;
  std::uint32_t first_frame = 0;
  std::uint32_t last_frame = 0;

  bool operator==(const Invalidation&) const = default;
};

struct HdrMetadata {
  std::uint16_t flag = 0;  // non-zero: HDR on
  std::array<std::uint16_t, 13> values{};

  bool operator==(const HdrMetadata&) const = default;
};

// True when both are the same socket address: family, IP, port and, for IPv6, flow information
// and scope.
bool same_socket_address(const asio::ip::udp::endpoint& a, const asio::ip::udp::endpoint& b);

// What the client (and the host on its behalf) asks of one stream: written by the control channel
// and the runtime, taken by the video loop.
struct StreamRequests {
  StreamRequests(std::uint32_t bitrate_kbps, std::uint32_t fps);
  StreamRequests(const StreamRequests&) = delete;
  StreamRequests& operator=(const StreamRequests&) = delete;

  std::atomic<std::uint32_t> bitrate_kbps;
  std::atomic<std::uint32_t> fps;
  std::atomic<std::uint32_t> repair_percent{20};
  SharedSlot<std::optional<EncoderTuning>> tuning;
  std::atomic<std::uint8_t> key_frame_wanted{1};  // the first frame of every stream is a key frame
  SharedSlot<std::optional<std::chrono::steady_clock::time_point>> key_frame_asked_at;
  SharedSlot<Invalidation> invalidation;
  WatchedSlot<std::optional<asio::ip::udp::endpoint>> client_video_addr;  // where the frames go
};

// What the video loop and the capture count, and the settings the loop has put in effect: read by
// the runtime's ticks and the control channel.
struct StreamCounters {
  StreamCounters(std::uint32_t bitrate_kbps, std::uint32_t fps);
  StreamCounters(const StreamCounters&) = delete;
  StreamCounters& operator=(const StreamCounters&) = delete;

  // Per-second accumulators, taken by the runtime's second tick.
  std::atomic<std::uint64_t> gap_sum_us{0};
  std::atomic<std::uint64_t> encode_sum_us{0};
  std::atomic<std::uint64_t> payload_bytes{0};
  std::atomic<std::uint64_t> sent_bytes{0};
  std::atomic<std::uint32_t> gap_min_us{0xFFFFFFFF};
  std::atomic<std::uint32_t> gap_max_us{0};
  std::atomic<std::uint32_t> gap_count{0};
  std::atomic<std::uint32_t> late_gaps{0};
  std::atomic<std::uint32_t> encode_max_us{0};
  std::atomic<std::uint32_t> encode_count{0};
  std::atomic<std::uint32_t> send_max_us{0};
  std::atomic<std::uint32_t> frames_timed{0};
  std::atomic<std::uint32_t> frames_encoded{0};
  std::atomic<std::uint32_t> frames_sent{0};

  std::atomic<std::uint64_t> first_frame_sent_ms{0};  // written once, never 0 after
  // Cumulative.
  std::atomic<std::uint64_t> frames_sent_total{0};
  std::atomic<std::uint64_t> bytes_sent_total{0};
  std::atomic<std::uint64_t> key_frames_sent{0};
  std::atomic<std::uint64_t> repeated_frames{0};  // sent again for a screen that had not changed
  // Slots the loop let pass without a frame while the screen had changed: the PC falling behind.
  std::atomic<std::uint64_t> frames_behind{0};
  std::atomic<std::uint64_t> last_encode_us{0};
  std::atomic<std::uint64_t> new_images{0};
  std::atomic<std::uint64_t> cursor_only_frames{0};
  std::atomic<std::uint64_t> screen_snapshots{0};
  std::atomic<std::uint64_t> datagrams_dropped{0};

  // In effect, as the loop applied them.
  std::atomic<std::uint32_t> bitrate_kbps;
  std::atomic<std::uint32_t> encoder_kbps{0};
  std::atomic<std::uint32_t> fps;
  std::atomic<std::uint32_t> tuning_preset{0};
  std::atomic<std::uint32_t> tuning_two_pass{0};
  std::atomic<std::uint32_t> tuning_aq{0};
  std::atomic<std::uint32_t> tuning_vbv_percent{0};
  std::atomic<std::uint32_t> tuning_min_qp{0};
};

// Where one stream is in its life. A value a flag announces sits beside it and is written before
// the flag is raised.
struct StreamLifecycle {
  StreamLifecycle() = default;
  StreamLifecycle(const StreamLifecycle&) = delete;
  StreamLifecycle& operator=(const StreamLifecycle&) = delete;

  SharedSlot<std::optional<PointerGeometry>> pointer_geometry;
  std::atomic<std::uint8_t> setup_done{0};  // the capture is set up; its pointer geometry is out
  SharedSlot<HdrMetadata> hdr_metadata;
  std::atomic<std::uint8_t> hdr_metadata_ready{0};  // an encoder that writes the metadata is open
  std::atomic<std::uint8_t> hdr_notice_done{0};     // the client has heard of HDR (or the loop gave up)
  std::atomic<std::uint8_t> rate_hold_said{0};      // the log has said the frame bound holds the rate
  std::atomic<std::uint8_t> paused{0};
  std::atomic<std::uint8_t> stop{0};
  std::atomic<std::uint8_t> failed{0};
};

// One stream's shared state: the client's requests, the loops' counters and the lifecycle, each
// handed on its own to the code that needs only that part. Flags and counters are atomics.
struct StreamShared {
  StreamShared(std::uint32_t bitrate_kbps, std::uint32_t fps)
      : requests(bitrate_kbps, fps), counters(bitrate_kbps, fps) {}
  StreamShared(const StreamShared&) = delete;
  StreamShared& operator=(const StreamShared&) = delete;

  StreamRequests requests;
  StreamCounters counters;
  StreamLifecycle lifecycle;
};

// Stores the address when it differs from the stored one and then asks for a key frame.
void set_media_peer_address(StreamRequests& requests, const asio::ip::udp::endpoint& address);

// A pending range widens to cover the new one; otherwise the new range becomes pending. A reversed
// range names no frame and is dropped.
void add_invalidation(StreamRequests& requests, std::uint32_t first_frame, std::uint32_t last_frame);

// Copies the values into the stream's lifecycle, then raises hdr_metadata_ready (the control channel
// then tells the client). Only once the encoder that writes them is open.
void publish_hdr_metadata(StreamLifecycle& lifecycle, const HdrMetadata& metadata);

// Raises the key-frame flag and keeps the time of the first unanswered request.
void request_key_frame(StreamRequests& requests, std::chrono::steady_clock::time_point now);

// Repair percentages the host accepts: 1..5 become 5, anything above 60 becomes 60.
constexpr std::uint32_t clamp_repair_percent(std::uint32_t percent) {
  return percent < 5 ? 5 : (percent > 60 ? 60 : percent);
}

// A quality change from the host side; zero fields leave their value as it was.
void apply_quality_change(StreamRequests& requests, std::uint32_t bitrate_kbps, std::uint32_t fps,
                          std::uint32_t repair_percent);

// The per-second figures, taken by exchange so no frame is lost or counted twice.
struct SecondFigures {
  std::uint64_t gap_sum_us = 0;
  std::uint64_t encode_sum_us = 0;
  std::uint64_t payload_bytes = 0;
  std::uint64_t sent_bytes = 0;
  std::uint32_t gap_min_us = 0xFFFFFFFF;
  std::uint32_t gap_max_us = 0;
  std::uint32_t gap_count = 0;
  std::uint32_t late_gaps = 0;
  std::uint32_t encode_max_us = 0;
  std::uint32_t encode_count = 0;
  std::uint32_t send_max_us = 0;
  std::uint32_t frames_timed = 0;
  std::uint32_t frames_encoded = 0;
  std::uint32_t frames_sent = 0;
};
SecondFigures take_second_figures(StreamCounters& counters);

// The speaker-test tone request: channel + 1 (0 = none), then the tone's length twice, in 5 ms units.
struct ToneRequest {
  std::uint32_t channel_plus_one = 0;
  std::uint32_t length = 0;
  std::uint32_t remaining = 0;

  bool operator==(const ToneRequest&) const = default;
};

// The audio thread's record.
struct AudioShared {
  AudioShared() = default;
  AudioShared(const AudioShared&) = delete;
  AudioShared& operator=(const AudioShared&) = delete;

  std::atomic<std::uint64_t> frames_sent{0};       // one per send call
  std::atomic<std::uint64_t> bytes_sent_total{0};  // what those calls report sent
  std::atomic<std::uint64_t> silent_frames{0};     // frames of the silence path
  std::atomic<std::uint64_t> datagrams_dropped{0};
  std::atomic<std::uint64_t> samples_dropped{0};  // thrown away because the capture queue was full
  WatchedSlot<std::optional<asio::ip::udp::endpoint>> client_audio_addr;  // where the packets go
  SharedSlot<ToneRequest> tone_request;
  std::atomic<std::uint8_t> stop{0};
  std::atomic<std::uint8_t> failed{0};  // the audio thread ended with an error
};

// Stores the address when it moved; a new audio address raises nothing.
void set_audio_peer_address(AudioShared& shared, const asio::ip::udp::endpoint& address);

}  // namespace larkspool::stream_contract
