// The attachment's records: the pending-URB table, completion decoding, clock offset and latency
// statistics.
#include <gtest/gtest.h>

#include "client-vh/attachment/announce_replay.h"
#include "client-vh/attachment/haptics/gip_rumble.h"
#include "client-vh/attachment/haptics/server_haptic.h"
#include "client-vh/attachment/haptics/vibration_control.h"
#include "client-vh/attachment/link_latency.h"
#include "client-vh/attachment/mic_sequence.h"
#include "client-vh/attachment/pad/gip_report_state.h"
#include "client-vh/attachment/pad/pad_report_view.h"
#include "client-vh/attachment/pending_urbs.h"
#include "client-vh/attachment/server_pump.h"
#include "client-vh/attachment/urb_relay.h"
#include "client-vh/tests/attachment_test_support.h"
#include "client-vh/tests/test_bridge_context.h"
#include "core/log/log.h"
#include "core/tests/temp_data_env.h"
#include "stream-host/state/running/host_handle.h"
#include "testkit/log/captured_log.h"

namespace larkspool::client_vh {
namespace {

using test_support::has_log_line;
using test_support::literal;

// ---- pending URBs ----

TEST(PendingUrbs, RefusesADuplicateSeqnumAndTakesByCorrelation) {
  PendingUrbs table;
  // The first number is our correlation id, the key of by_ours; the second is the driver's
  // sequence number, the key of by_seqnum. Both maps must hold the same requests.
  PendingUrb first{0x54524C4B00000007, 41, 7, 64, 1};
  ASSERT_TRUE(insert_pending_urb(table, first));
  // The correlation id is new and the sequence number 41 is taken. The insert must refuse before
  // it writes to either map, or by_ours would keep an entry that by_seqnum does not match.
  auto duplicate = insert_pending_urb(table, PendingUrb{0x54524C4B00000008, 41, 8, 0, 0});
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(describe_pending_error(duplicate.error()), "DuplicateSeqnum(41)");
  EXPECT_EQ(table.by_ours.size(), 1u);  // nothing changed

  // An unknown correlation id takes nothing and leaves the waiting request in place.
  EXPECT_FALSE(take_pending_urb(table, 0x54524C4B00000009));
  // Taking by correlation id also clears the sequence number's entry, which is what frees that
  // number for the driver.
  auto taken = take_pending_urb(table, 0x54524C4B00000007);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, first);
  EXPECT_TRUE(table.by_seqnum.empty());
  EXPECT_FALSE(take_pending_urb(table, 0x54524C4B00000007));  // answered once only
}

// Unlinking finds the request by the driver's number and removes it from both maps. The late
// completion arrives under the correlation id and must find nothing there, or the driver would get
// a second answer for number 12.
TEST(PendingUrbs, AnUnlinkedRequestIsNeverAnsweredLater) {
  PendingUrbs table;
  ASSERT_TRUE(insert_pending_urb(table, PendingUrb{0x54524C4B00000003, 12, 3, 64, 1}));
  EXPECT_TRUE(unlink_pending_urb(table, 12));
  EXPECT_FALSE(unlink_pending_urb(table, 12));                // already gone: the reply says so
  EXPECT_FALSE(take_pending_urb(table, 0x54524C4B00000003));  // the late completion finds nothing
  // The driver may reuse the number for a new request.
  EXPECT_TRUE(insert_pending_urb(table, PendingUrb{0x54524C4B00000004, 12, 4, 64, 1}));
}

TEST(InjectedSeqnum, StartsTheRangeAndWrapsBackIntoIt) {
  PendingUrbs table;
  EXPECT_EQ(next_injected_seqnum(table), 0xF0000000u);
  EXPECT_EQ(next_injected_seqnum(table), 0xF0000001u);
  // The top value is still handed out. The next one goes back to 0xF0000000 and not to 0, since
  // low numbers belong to the driver's own requests.
  table.next_injected = 0xFFFFFFFF;
  EXPECT_EQ(next_injected_seqnum(table), 0xFFFFFFFFu);
  EXPECT_EQ(next_injected_seqnum(table), 0xF0000000u);  // wrapped past the top
  EXPECT_TRUE(is_injected_seqnum(0xF0000000));
  // One below the start of the range already counts as the driver's number.
  EXPECT_FALSE(is_injected_seqnum(0xEFFFFFFF));
}

// ---- link completions ----

Bytes completion_message(std::uint8_t type, std::size_t size) {
  Bytes m(size, 0);
  m[0] = type;
  // The correlation id starts at offset 17, low byte first, so this one byte makes it 0x2A.
  m[17] = 0x2A;
  return m;
}

TEST(UrbCompletions, DecodeTable) {
  // 0x13 reporting 100 bytes in a 60-byte message: the 23 bytes it holds.
  Bytes cut = completion_message(0x13, 60);
  // In a 0x13 message the signed number at offset 33 is a length when positive and a status when
  // negative. The data starts at 37, so a 60-byte message holds 60 - 37 = 23 bytes whatever it
  // reports.
  cut[33] = 100;
  auto c = decode_urb_completion(cut);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->our_pointer, 0x2Au);
  EXPECT_EQ(c->status, 0);
  EXPECT_EQ(c->reported_length, 100u);
  EXPECT_EQ(c->data.size(), 23u);

  Bytes failed = completion_message(0x13, 37);
  // E0 FF FF FF is -32 in little-endian two's complement, so it becomes the status and there is no
  // data.
  failed[33] = 0xE0, failed[34] = 0xFF, failed[35] = 0xFF, failed[36] = 0xFF;
  c = decode_urb_completion(failed);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, -32);
  EXPECT_TRUE(c->data.empty());

  // 0x0E whose length runs past the message: no data, status as received.
  Bytes truncated = completion_message(0x0E, 52);
  // A 0x0E message has its status at 41, its length at 45 and its data from 49. This one claims 8
  // bytes and holds 52 - 49 = 3. Unlike 0x13, it gives no partial data.
  truncated[41] = 0xF9, truncated[42] = 0xFF, truncated[43] = 0xFF, truncated[44] = 0xFF;
  truncated[45] = 8;
  c = decode_urb_completion(truncated);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, -7);
  EXPECT_TRUE(c->data.empty());

  // Both sizes are one byte short of the fixed part, 49 bytes for 0x0E and 37 for 0x13. The third
  // message is long enough but has a type that is no completion.
  EXPECT_FALSE(decode_urb_completion(completion_message(0x0E, 48)));
  EXPECT_FALSE(decode_urb_completion(completion_message(0x13, 36)));
  EXPECT_FALSE(decode_urb_completion(completion_message(0x41, 60)));
}

// ---- clock offset and latency ----

TEST(ClockOffset, LowerRoundTripWinsAndAnEstimateAgesOut) {
  // The arguments are the PC's send time, the server's clock and the PC's receive time, in
  // microseconds. Half the round trip is taken as the moment the server read its clock.
  ClockState s;
  clock_offset_sample(s, 1000, 50'000, 1400);  // rtt 400, offset 1000 + 200 - 50000
  ASSERT_TRUE(s.estimate);
  EXPECT_EQ(s.estimate->rtt_us, 400u);
  EXPECT_EQ(s.estimate->offset_us, -48'800);
  clock_offset_sample(s, 2000, 60'000, 2500);  // rtt 500: higher, ignored
  EXPECT_EQ(s.estimate->rtt_us, 400u);
  clock_offset_sample(s, 3000, 70'000, 3300);  // rtt 300: replaces at once
  EXPECT_EQ(s.estimate->rtt_us, 300u);
  EXPECT_EQ(s.estimate->taken_at_us, 3300u);
  // The estimate was taken at 3300, so its age here is 59'999'999, one microsecond under the
  // limit, and the worse round trip of 999 loses.
  clock_offset_sample(s, 3300 + 59'999'000, 1, 3300 + 59'999'999);  // 999 > 300, still young
  EXPECT_EQ(s.estimate->rtt_us, 300u);
  // At an age of exactly 60'000'000 the comparison of round trips no longer applies, and 900
  // replaces 300.
  clock_offset_sample(s, 3300 + 60'000'000 - 900, 1, 3300 + 60'000'000);  // 60 s old: any echo replaces
  EXPECT_EQ(s.estimate->rtt_us, 900u);
  // The receive time 5 lies before the send time. The difference has no meaning as a round trip,
  // so the sample is dropped and the estimate stays.
  clock_offset_sample(s, 10'000'000'000, 1, 5);  // an echo from the future
  EXPECT_EQ(s.estimate->rtt_us, 900u);
}

TEST(LatencySamples, MatchPendingArrivalsAndClampAtZero) {
  ClockState s;
  // The arrival is stored under its key by the PC's clock. The server's later message for the key
  // brings the send time by the server's clock, and the offset makes the two comparable.
  note_completion_arrival(s, 77, 10'000);
  record_latency_sample(s, 77, 1, 10'500);  // no estimate yet: ignored
  EXPECT_TRUE(s.samples.empty());
  s.estimate = ClockEstimate{0, 100, 2000};     // PC = server + 2000
  record_latency_sample(s, 77, 7'000, 10'500);  // 10000 - 9000
  record_latency_sample(s, 77, 7'000, 10'600);  // a second 0x46 for the key: a second sample
  // 9'000 + 2'000 is 11'000, later than the arrival at 10'000. The result is held at 0 because the
  // unsigned latency would otherwise wrap to a huge value.
  record_latency_sample(s, 77, 9'000, 10'700);  // sent "after" it arrived: 0
  record_latency_sample(s, 78, 1, 10'800);      // no such key
  ASSERT_EQ(s.samples.size(), 3u);
  EXPECT_EQ(s.samples[0].latency_us, 1000u);
  EXPECT_EQ(s.samples[1].latency_us, 1000u);
  EXPECT_EQ(s.samples[2].latency_us, 0u);
  // Three samples came from one arrival, and they count as one delivery.
  EXPECT_EQ(s.delivered, 1u);

  // Keys 100 to 115 are 16 arrivals, and with key 77 still stored the table would hold 17. Its
  // limit is 16, so a late message for 77 adds no sample.
  for (std::uint64_t key = 100; key < 116; ++key) note_completion_arrival(s, key, 20'000);
  EXPECT_EQ(s.pending.size(), 16u);  // the 17th noted dropped the oldest (key 77)
  record_latency_sample(s, 77, 7'000, 20'100);
  EXPECT_EQ(s.samples.size(), 3u);
}

struct StatsCase {
  std::vector<std::uint32_t> latencies;
  std::uint32_t median, p95, max;
};

TEST(LatencyStatistics, NearestIndexRounding) {
  // The values run downwards, so the pass has to sort them before it picks by index. For 20 values
  // the median index is 19 * 0.5 = 9.5, rounded to 10, where the sorted list holds 11.
  std::vector<std::uint32_t> twenty;
  for (std::uint32_t i = 20; i >= 1; --i) twenty.push_back(i);
  const StatsCase cases[] = {
      {{1200}, 1200, 1200, 1200},
      {{400, 100, 300, 200}, 300, 400, 400},  // 1.5 -> 2, 2.85 -> 3
      {{5, 9}, 9, 9, 9},                      // n = 2: index 1 for both
      {twenty, 11, 19, 20},                   // 9.5 -> 10, 18.05 -> 18
  };
  for (const auto& c : cases) {
    ClockState s;
    // This round trip is 2^32, one more than the 32-bit field can carry, so it must be capped and
    // not wrap to 0.
    s.estimate = ClockEstimate{0, 0x1'0000'0000ull, -5};
    // The samples carry the same time as the pass, so the window drops none of them.
    for (auto v : c.latencies) s.samples.push_back({1'000'000, v});
    s.delivered = 3;
    auto stats = latency_statistics_pass(s, 1'000'000);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->median_us, c.median);
    EXPECT_EQ(stats->p95_us, c.p95);
    EXPECT_EQ(stats->max_us, c.max);
    EXPECT_EQ(stats->sample_count, c.latencies.size());
    EXPECT_EQ(stats->rtt_min_us, 0xFFFFFFFFu);  // capped
    EXPECT_EQ(stats->offset_us, -5);
    EXPECT_EQ(stats->delivered, 3u);
    EXPECT_EQ(s.delivered, 0u);
  }
}

TEST(LatencyStatistics, WindowEdgesAndTheDeliveredCount) {
  ClockState s;
  s.delivered = 4;
  // Without an estimate the pass returns before it touches the delivered count, so those
  // deliveries are reported by a later pass.
  EXPECT_FALSE(latency_statistics_pass(s, 10'000'000));  // no estimate: nothing taken
  EXPECT_EQ(s.delivered, 4u);
  s.estimate = ClockEstimate{0, 10, 0};
  // At 10'000'000 the window begins at 5'000'000. The first sample lies one microsecond outside
  // and the second exactly on the edge.
  s.samples = {{4'999'999, 7}, {5'000'000, 8}};
  auto stats = latency_statistics_pass(s, 10'000'000);  // exactly 5 s old stays, older goes
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->sample_count, 1u);
  EXPECT_EQ(stats->max_us, 8u);
  EXPECT_EQ(stats->delivered, 4u);
  s.delivered = 2;
  // One microsecond later the window begins at 5'000'001, and the remaining sample falls out too.
  EXPECT_FALSE(latency_statistics_pass(s, 10'000'001));  // no recent sample: nothing sent...
  EXPECT_EQ(s.delivered, 0u);                            // ...but the count starts again
}

TEST(LatencyReport, MessageBytesAndEventText) {
  // In order: sample count, median, 95th percentile, maximum, lowest round trip, offset and
  // delivered count. The different values make a swapped field show up below.
  LatencyStats stats{3, 1200, 1500, 1800, 640, -2, 9};
  Bytes m = build_latency_report(0xC0DE01, stats);
  // The 33-byte header is followed by a payload of 32, and the length field at offset 29 carries
  // that 32.
  ASSERT_EQ(m.size(), 65u);
  EXPECT_EQ(m[0], 0x45);
  for (std::size_t i = 1; i < 25; ++i) EXPECT_EQ(m[i], 0) << i;
  using test_support::le_at;
  EXPECT_EQ(le_at(m, 25, 4), 0xC0DE01u);
  EXPECT_EQ(le_at(m, 29, 4), 32u);
  EXPECT_EQ(le_at(m, 33, 2), 5000u);
  EXPECT_EQ(le_at(m, 35, 2), 3u);
  EXPECT_EQ(le_at(m, 37, 4), 1200u);
  EXPECT_EQ(le_at(m, 41, 4), 1500u);
  EXPECT_EQ(le_at(m, 45, 4), 1800u);
  EXPECT_EQ(le_at(m, 49, 4), 640u);
  // The offset is signed and takes eight bytes, so the value read back needs the cast before it
  // compares equal to -2.
  EXPECT_EQ(static_cast<std::int64_t>(le_at(m, 53, 8)), -2);
  EXPECT_EQ(le_at(m, 61, 4), 9u);
  EXPECT_EQ(latency_event_json(stats),
            R"({"medianUs":1200,"p95Us":1500,"maxUs":1800,"rttMinUs":640,"samples":3,"windowMs":5000})");
}

}  // namespace
}  // namespace larkspool::client_vh
