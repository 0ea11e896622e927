// Bounds on what the rendezvous server may make this host hold or do. The server is an outside
// party on a plain TCP link: none of its amounts is taken on trust.
#pragma once

#include <chrono>
#include <cstddef>

namespace larkspool::stream_host {

// A longer line is dropped like one that does not decode (a full relay block is about 22 KB).
constexpr std::size_t rendezvous_max_line_bytes = 1 << 20;
// Relay channels open at once in one rendezvous session; a further open is answered with close.
constexpr std::size_t rendezvous_max_channels = 64;
// Bytes of the phone's data waiting for a slow service, per channel; past it the channel ends
// with close.
constexpr std::size_t relay_max_queued_bytes = 4 << 20;
// Addresses of one knock that are punched toward (one candidate each, the first that names it);
// the rest are left out. Each gets the same fixed number of probes per run.
constexpr std::size_t punch_max_candidates = 8;
// Punching tasks at once; a further knock is answered, its punching skipped.
constexpr int punch_max_tasks = 4;
// Punching runs started within one window; a further knock is answered, its punching skipped, so
// knocks cannot keep the host sending. A phone calls far less often.
constexpr std::size_t punch_max_starts = 8;
constexpr auto punch_start_window = std::chrono::seconds(60);

constexpr auto rendezvous_connect_limit = std::chrono::seconds(10);
constexpr auto rendezvous_beat_period = std::chrono::seconds(30);
constexpr auto rendezvous_first_delay = std::chrono::seconds(5);
constexpr auto rendezvous_max_delay = std::chrono::seconds(300);
constexpr auto punch_period = std::chrono::milliseconds(200);
constexpr auto punch_duration = std::chrono::seconds(5);
constexpr std::size_t relay_read_buffer = 16384;

}  // namespace larkspool::stream_host
