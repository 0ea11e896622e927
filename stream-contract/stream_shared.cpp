// Operations on a stream's shared records.
#include "stream-contract/stream_shared.h"

#include <netinet/in.h>

#include <algorithm>

namespace larkspool::stream_contract {

// Puts peer addresses, key-frame wishes, invalid frame ranges and quality settings into a stream's
// shared records, and drains the per-second counters from them. Single values travel as atomics
// and compound ones in locked slots, so each field is consistent by itself, but a call that
// touches several does not change them as one step. Both address setters go through
// store_if_moved, which needs same_socket_address to tell a move from a repeat.
bool same_socket_address(const asio::ip::udp::endpoint& a, const asio::ip::udp::endpoint& b) {
  if (a.protocol() != b.protocol() || a.address() != b.address() || a.port() != b.port()) return false;
  // The protocols matched above, so both raw addresses can be read as sockaddr_in6.
  if (a.address().is_v6()) {
    // asio compares neither flow information nor, for an endpoint, the raw scope; the socket
    // address does.
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a.data());
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b.data());
    return x->sin6_flowinfo == y->sin6_flowinfo && x->sin6_scope_id == y->sin6_scope_id;
  }
  return true;
}

namespace {

// Every ping repeats the address: only a move is stored and counted, so the senders' copies stay
// unlocked. `on_move` runs under the slot's lock, before a reader can see the new address.
template <class F>
void store_if_moved(WatchedSlot<std::optional<asio::ip::udp::endpoint>>& slot, const asio::ip::udp::endpoint& address,
                    F&& on_move) {
  slot.change([&](std::optional<asio::ip::udp::endpoint>& stored) {
    // An empty slot counts as a move. Returning false leaves the change count alone, so readers
    // keep their copy.
    if (stored && same_socket_address(*stored, address)) return false;
    stored = address;
    on_move();
    return true;
  });
}

}  // namespace

StreamRequests::StreamRequests(std::uint32_t bitrate, std::uint32_t frame_rate)
    : bitrate_kbps(bitrate), fps(frame_rate) {}

// StreamShared passes the same two values to StreamRequests, so the requested and effective rates
// start out equal.
StreamCounters::StreamCounters(std::uint32_t bitrate, std::uint32_t frame_rate)
    : bitrate_kbps(bitrate), fps(frame_rate) {}

void publish_hdr_metadata(StreamLifecycle& lifecycle, const HdrMetadata& metadata) {
  lifecycle.hdr_metadata.set(metadata);
  // Stored after the metadata, so a thread that sees 1 here also finds the values.
  lifecycle.hdr_metadata_ready.store(1);
}

void set_media_peer_address(StreamRequests& requests, const asio::ip::udp::endpoint& address) {
  // Only the flag is raised; key_frame_asked_at stays as it was.
  store_if_moved(requests.client_video_addr, address, [&] { requests.key_frame_wanted.exchange(1); });
}

void add_invalidation(StreamRequests& requests, std::uint32_t first_frame, std::uint32_t last_frame) {
  if (first_frame > last_frame) return;  // no frames: merged, it would widen a real range
  requests.invalidation.with([&](Invalidation& slot) {
    // The merged range also covers the gap between the two: 10..12 pending plus 20..21 becomes
    // 10..21.
    if (slot.pending != 0) {
      slot.first_frame = std::min(slot.first_frame, first_frame);
      slot.last_frame = std::max(slot.last_frame, last_frame);
    } else {
      slot.first_frame = first_frame;
      slot.last_frame = last_frame;
    }
    slot.pending = 1;
  });
}

void request_key_frame(StreamRequests& requests, std::chrono::steady_clock::time_point now) {
  requests.key_frame_wanted.exchange(1);
  requests.key_frame_asked_at.with([&](std::optional<std::chrono::steady_clock::time_point>& asked) {
    if (!asked) asked = now;
  });
}

void apply_quality_change(StreamRequests& requests, std::uint32_t bitrate_kbps, std::uint32_t fps,
                          std::uint32_t repair_percent) {
  if (bitrate_kbps != 0) requests.bitrate_kbps.store(bitrate_kbps);
  if (fps != 0) requests.fps.store(fps);
  // Zero is tested before the clamp, which would turn it into 5.
  if (repair_percent != 0) requests.repair_percent.store(clamp_repair_percent(repair_percent));
}

SecondFigures take_second_figures(StreamCounters& counters) {
  SecondFigures figures;
  // Each exchange is atomic alone: a frame counted midway can leave its gap sum for the next
  // second and its gap count in this one.
  figures.gap_sum_us = counters.gap_sum_us.exchange(0);
  figures.encode_sum_us = counters.encode_sum_us.exchange(0);
  figures.payload_bytes = counters.payload_bytes.exchange(0);
  figures.sent_bytes = counters.sent_bytes.exchange(0);
  // The minimum restarts at the top value so that a real gap can lower it.
  figures.gap_min_us = counters.gap_min_us.exchange(0xFFFFFFFF);
  figures.gap_max_us = counters.gap_max_us.exchange(0);
  figures.gap_count = counters.gap_count.exchange(0);
  figures.late_gaps = counters.late_gaps.exchange(0);
  figures.encode_max_us = counters.encode_max_us.exchange(0);
  figures.encode_count = counters.encode_count.exchange(0);
  figures.send_max_us = counters.send_max_us.exchange(0);
  figures.frames_timed = counters.frames_timed.exchange(0);
  figures.frames_encoded = counters.frames_encoded.exchange(0);
  figures.frames_sent = counters.frames_sent.exchange(0);
  return figures;
}

void set_audio_peer_address(AudioShared& shared, const asio::ip::udp::endpoint& address) {
  store_if_moved(shared.client_audio_addr, address, [] {});
}

}  // namespace larkspool::stream_contract
