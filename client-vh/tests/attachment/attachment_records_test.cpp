// The attachment's records and pure rules: the pending-URB table, completion decoding, clock offset and latency
// statistics, pad reports and their JSON, GIP rumble and the server's vibration steps, the phone's settings texts, the
// microphone numbering, the announce kick.
#include <gtest/gtest.h>

#include "client-vh/attachment/announce_replay.h"
#include "client-vh/attachment/gip_report_state.h"
#include "client-vh/attachment/haptics/gip_rumble.h"
#include "client-vh/attachment/haptics/server_haptic.h"
#include "client-vh/attachment/haptics/vibration_control.h"
#include "client-vh/attachment/link_latency.h"
#include "client-vh/attachment/mic_sequence.h"
#include "client-vh/attachment/pad_report_view.h"
#include "client-vh/attachment/pending_urbs.h"
#include "client-vh/attachment/server_pump.h"
#include "client-vh/attachment/urb_relay.h"
#include "client-vh/runtime/bridge_parts.h"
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
  PendingUrb first{0x54524C4B00000007, 41, 7, 64, 1};
  ASSERT_TRUE(insert_pending_urb(table, first));
  auto duplicate = insert_pending_urb(table, PendingUrb{0x54524C4B00000008, 41, 8, 0, 0});
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(describe_pending_error(duplicate.error()), "DuplicateSeqnum(41)");
  EXPECT_EQ(table.by_ours.size(), 1u);  // nothing changed

  EXPECT_FALSE(take_pending_urb(table, 0x54524C4B00000009));
  auto taken = take_pending_urb(table, 0x54524C4B00000007);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, first);
  EXPECT_TRUE(table.by_seqnum.empty());
  EXPECT_FALSE(take_pending_urb(table, 0x54524C4B00000007));  // answered once only
}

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
  table.next_injected = 0xFFFFFFFF;
  EXPECT_EQ(next_injected_seqnum(table), 0xFFFFFFFFu);
  EXPECT_EQ(next_injected_seqnum(table), 0xF0000000u);  // wrapped past the top
  EXPECT_TRUE(is_injected_seqnum(0xF0000000));
  EXPECT_FALSE(is_injected_seqnum(0xEFFFFFFF));
}

// ---- link completions ----

Bytes completion_message(std::uint8_t type, std::size_t size) {
  Bytes m(size, 0);
  m[0] = type;
  m[17] = 0x2A;
  return m;
}

TEST(UrbCompletions, DecodeTable) {
  // 0x13 reporting 100 bytes in a 60-byte message: the 23 bytes it holds.
  Bytes cut = completion_message(0x13, 60);
  cut[33] = 100;
  auto c = decode_urb_completion(cut);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->our_pointer, 0x2Au);
  EXPECT_EQ(c->status, 0);
  EXPECT_EQ(c->reported_length, 100u);
  EXPECT_EQ(c->data.size(), 23u);

  Bytes failed = completion_message(0x13, 37);
  failed[33] = 0xE0, failed[34] = 0xFF, failed[35] = 0xFF, failed[36] = 0xFF;
  c = decode_urb_completion(failed);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, -32);
  EXPECT_TRUE(c->data.empty());

  // 0x0E whose length runs past the message: no data, status as received.
  Bytes truncated = completion_message(0x0E, 52);
  truncated[41] = 0xF9, truncated[42] = 0xFF, truncated[43] = 0xFF, truncated[44] = 0xFF;
  truncated[45] = 8;
  c = decode_urb_completion(truncated);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, -7);
  EXPECT_TRUE(c->data.empty());

  EXPECT_FALSE(decode_urb_completion(completion_message(0x0E, 48)));
  EXPECT_FALSE(decode_urb_completion(completion_message(0x13, 36)));
  EXPECT_FALSE(decode_urb_completion(completion_message(0x41, 60)));
}

// ---- clock offset and latency ----

TEST(ClockOffset, LowerRoundTripWinsAndAnEstimateAgesOut) {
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
  clock_offset_sample(s, 3300 + 59'999'000, 1, 3300 + 59'999'999);  // 999 > 300, still young
  EXPECT_EQ(s.estimate->rtt_us, 300u);
  clock_offset_sample(s, 3300 + 60'000'000 - 900, 1, 3300 + 60'000'000);  // 60 s old: any echo replaces
  EXPECT_EQ(s.estimate->rtt_us, 900u);
  clock_offset_sample(s, 10'000'000'000, 1, 5);  // an echo from the future
  EXPECT_EQ(s.estimate->rtt_us, 900u);
}

TEST(LatencySamples, MatchPendingArrivalsAndClampAtZero) {
  ClockState s;
  note_completion_arrival(s, 77, 10'000);
  record_latency_sample(s, 77, 1, 10'500);  // no estimate yet: ignored
  EXPECT_TRUE(s.samples.empty());
  s.estimate = ClockEstimate{0, 100, 2000};     // PC = server + 2000
  record_latency_sample(s, 77, 7'000, 10'500);  // 10000 - 9000
  record_latency_sample(s, 77, 7'000, 10'600);  // a second 0x46 for the key: a second sample
  record_latency_sample(s, 77, 9'000, 10'700);  // sent "after" it arrived: 0
  record_latency_sample(s, 78, 1, 10'800);      // no such key
  ASSERT_EQ(s.samples.size(), 3u);
  EXPECT_EQ(s.samples[0].latency_us, 1000u);
  EXPECT_EQ(s.samples[1].latency_us, 1000u);
  EXPECT_EQ(s.samples[2].latency_us, 0u);
  EXPECT_EQ(s.delivered, 1u);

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
    s.estimate = ClockEstimate{0, 0x1'0000'0000ull, -5};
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
  EXPECT_FALSE(latency_statistics_pass(s, 10'000'000));  // no estimate: nothing taken
  EXPECT_EQ(s.delivered, 4u);
  s.estimate = ClockEstimate{0, 10, 0};
  s.samples = {{4'999'999, 7}, {5'000'000, 8}};
  auto stats = latency_statistics_pass(s, 10'000'000);  // exactly 5 s old stays, older goes
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->sample_count, 1u);
  EXPECT_EQ(stats->max_us, 8u);
  EXPECT_EQ(stats->delivered, 4u);
  s.delivered = 2;
  EXPECT_FALSE(latency_statistics_pass(s, 10'000'001));  // no recent sample: nothing sent...
  EXPECT_EQ(s.delivered, 0u);                            // ...but the count starts again
}

TEST(LatencyReport, MessageBytesAndEventText) {
  LatencyStats stats{3, 1200, 1500, 1800, 640, -2, 9};
  Bytes m = build_latency_report(0xC0DE01, stats);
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
  EXPECT_EQ(static_cast<std::int64_t>(le_at(m, 53, 8)), -2);
  EXPECT_EQ(le_at(m, 61, 4), 9u);
  EXPECT_EQ(latency_event_json(stats),
            R"({"medianUs":1200,"p95Us":1500,"maxUs":1800,"rttMinUs":640,"samples":3,"windowMs":5000})");
}

// ---- the pad report for the page ----

TEST(PadReportJson, RestingPadAndScales) {
  PadReportView rest;
  EXPECT_EQ(pad_report_json(rest),
            R"({"mode":"mute","lx":0.000,"ly":-0.000,"rx":0.000,"ry":-0.000,"lt":0.000,"rt":0.000,"battery":-1,)"
            R"("pressed":[],"n":0,"hb":0,"buttons":0,"raw":[0,0,0,0,0,0],"hex":""})");

  PadReportView v;
  v.lx = -32768;
  v.ly = -32768;
  v.rx = 16384;
  v.ry = 32767;
  v.lt = 1023;
  v.rt = 4000;
  v.buttons = 0x1010;
  v.share = true;
  v.guide = true;
  v.battery = 2;
  v.mode = 2;
  v.n = 7;
  v.hb = 3;
  v.raw = {0x20, 0x00, 0x07, 0x0E};
  v.raw_length = 4;
  EXPECT_EQ(
      pad_report_json(v),
      R"({"mode":"live","lx":-1.000,"ly":1.000,"rx":0.500,"ry":-1.000,"lt":1.000,"rt":1.000,"battery":2,)"
      R"("pressed":["a","lb","share","guide"],"n":7,"hb":3,"buttons":4112,"raw":[-32768,-32768,16384,32767,1023,4000],)"
      R"("hex":"20 00 07 0e"})");

  PadReportView unnamed;
  unnamed.buttons = 0x0001;
  unnamed.mode = 1;
  EXPECT_NE(pad_report_json(unnamed).find(R"("mode":"announcing")"), std::string::npos);
  EXPECT_NE(pad_report_json(unnamed).find(R"("pressed":[""])"), std::string::npos);

  EXPECT_FALSE(report_hex_text(v.raw, 0));
  EXPECT_EQ(report_hex_text(v.raw, 2), std::optional<std::string>("20 00"));
}

// ---- pad report tracking ----

class PadTracking : public ::testing::Test {
 protected:
  void SetUp() override { events_.emplace(context_.events.subscribe()); }
  void track(const Bytes& report) { track_pad_report(state_, report, sinks_); }
  std::vector<std::string> pad_events() {
    std::vector<std::string> out;
    while (auto item = events_->try_recv())
      if (auto* e = std::get_if<UiEvent>(&*item); e && std::string(e->name) == "pad") out.push_back(e->payload);
    return out;
  }
  static Bytes input(std::uint16_t buttons, std::uint16_t lt = 0, std::int16_t lx = 0, std::size_t size = 18) {
    Bytes r(size, 0);
    r[0] = 0x20;
    r[4] = static_cast<std::uint8_t>(buttons);
    r[5] = static_cast<std::uint8_t>(buttons >> 8);
    r[6] = static_cast<std::uint8_t>(lt);
    r[7] = static_cast<std::uint8_t>(lt >> 8);
    r[10] = static_cast<std::uint8_t>(lx);
    r[11] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(lx) >> 8);
    return r;
  }

  BridgeContext context_ = test_bridge_context(false, core::program_log());
  testkit::CapturedLog log_;
  PadMouseShared pad_mouse_;
  GipReportState state_;
  PadReportSinks sinks_{
      .events = context_.events, .window_shown = *context_.window_shown, .pad_mouse = &pad_mouse_, .log = log_.log()};
  std::optional<UiEventReceiver> events_;
};

TEST_F(PadTracking, InputReportsBecomePadFramesAndLogLines) {
  track(input(0x0010, 0, 0));
  auto frames = pad_events();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0],
            R"({"mode":"live","lx":0.000,"ly":-0.000,"rx":0.000,"ry":-0.000,"lt":0.000,"rt":0.000,"battery":-1,)"
            R"("pressed":["a"],"n":1,"hb":0,"buttons":16,"raw":[0,0,0,0,0,0],)"
            R"("hex":"20 00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00"})");
  EXPECT_TRUE(has_log_line(log_, literal("mando: primer informe de entrada, 18 bytes: 20 00 00 00 10 00")));
  EXPECT_TRUE(has_log_line(log_, literal("mando: botones 0x0010 (a)") + "$"));
  EXPECT_EQ(pad_mouse_.snapshot.get()->buttons, 0x0010);

  // Releasing writes no line; the next press (with share, from a longer report) does.
  track(input(0));
  Bytes with_share = input(0x0001, 0, 0, 19);
  with_share[18] = 0x01;
  track(with_share);
  EXPECT_TRUE(has_log_line(log_, literal("mando: botones 0x0001 (ninguno con nombre conocido) +COMPARTIR") + "$"));
  EXPECT_EQ(state_.share, 1);
  EXPECT_EQ(state_.extra_input_length, 1);
  EXPECT_EQ(pad_mouse_.snapshot.get()->share, 1);

  // A status message: battery and the heartbeat count.
  track(Bytes{0x03, 0x20, 0x01, 0x04, 0x8E});
  EXPECT_EQ(state_.battery, 2);
  EXPECT_EQ(state_.status_messages, 1u);

  context_.window_shown->store(false);
  pad_events();
  track(input(0));
  EXPECT_TRUE(pad_events().empty());  // a hidden window gets no frames
}

TEST_F(PadTracking, AnnounceGuideAndUnknownReports) {
  track(Bytes{0x02, 0x20, 0x01, 0x1C});
  EXPECT_EQ(state_.announce_state, 1);
  EXPECT_EQ(pad_events().size(), 1u);
  track(Bytes{0x02, 0x20, 0x02, 0x1C});  // a second announce in a row changes nothing
  EXPECT_TRUE(pad_events().empty());
  track(input(0));
  EXPECT_EQ(state_.announce_state, 2);
  track(Bytes{0x02, 0x20, 0x03, 0x1C});  // after input: back to 1, and the steps run
  EXPECT_EQ(state_.announce_state, 1);

  track(Bytes{0x07, 0x30, 0x01, 0x02, 0x01, 0x5B});
  EXPECT_EQ(state_.guide, 1);
  pad_events();
  track(Bytes{0x07, 0x30, 0x02, 0x02, 0x01, 0x5B});  // the same guide state: nothing
  EXPECT_TRUE(pad_events().empty());

  track(Bytes{0x20, 0x00, 0x07, 0x0E});  // too short for an input report
  EXPECT_EQ(state_.unknown_reports, 1u);
  EXPECT_TRUE(has_log_line(log_, literal("mando: informe SIN INTERPRETAR (nº 1): 20 00 07 0e") + "$"));
}

// ---- GIP rumble and server vibration ----

TEST(GipRumble, CommandBytesAndPatterns) {
  EXPECT_EQ(gip_rumble_command(7, all_motors_mask, LevelQuad{0, 0, 40, 0}),
            (GipRumbleCommand{0x09, 0x00, 7, 0x09, 0x00, 0x0F, 0x00, 0x00, 0x28, 0x00, 0xFF, 0x00, 0xEB}));
  auto slot = motor_slot("rm");
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->mask, 0x01);
  auto pulse = pattern_steps("pulso", *slot);
  ASSERT_TRUE(pulse);
  ASSERT_EQ(pulse->size(), 8u);
  std::vector<int> levels;
  for (const auto& s : *pulse) levels.push_back(s.levels[3]);
  EXPECT_EQ(levels, (std::vector<int>{100, 0, 100, 0, 100, 0, 100, 0}));
  EXPECT_EQ(pulse->back().duration_ms, 0u);
  EXPECT_FALSE(pattern_steps("tango", *slot));
  EXPECT_FALSE(motor_slot("xx"));
  EXPECT_EQ(haptic_event_json({0, 0, 100, 0}), R"({"lt":0,"rt":0,"lm":100,"rm":0})");
}

Bytes haptic_request_message(std::uint8_t mode, std::uint8_t repeat, std::uint16_t on, std::uint16_t off,
                             std::size_t size = 48) {
  Bytes m(size, 0);
  m[0] = 0x41;
  m[25] = 0x01, m[26] = 0xDE, m[27] = 0xC0;  // token 0xC0DE01
  m[33] = 9;
  m[37] = 0xF3;
  m[38] = 0, m[39] = 0, m[40] = 60, m[41] = 60;
  m[42] = static_cast<std::uint8_t>(on), m[43] = static_cast<std::uint8_t>(on >> 8);
  m[44] = static_cast<std::uint8_t>(off), m[45] = static_cast<std::uint8_t>(off >> 8);
  if (size > 46) m[46] = repeat;
  if (size > 47) m[47] = mode;
  return m;
}

TEST(ServerHaptic, DecodeAndSteps) {
  EXPECT_FALSE(decode_haptic_request(haptic_request_message(0, 2, 150, 50, 47)));
  auto r = decode_haptic_request(haptic_request_message(0, 2, 150, 50));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->token, 0xC0DE01u);
  EXPECT_EQ(r->request_id, 9u);
  EXPECT_EQ(r->levels, (LevelQuad{0, 0, 60, 60}));
  auto plan = server_haptic_steps(*r);
  std::vector<std::uint64_t> durations;
  for (const auto& s : plan.steps) durations.push_back(s.duration_ms);
  EXPECT_EQ(durations, (std::vector<std::uint64_t>{150, 50, 150, 50, 150, 0}));
  EXPECT_EQ(plan.steps[1].levels, LevelQuad{});
  EXPECT_EQ(plan.steps.back().levels, LevelQuad{});
  EXPECT_FALSE(plan.cut);

  r->mode = 1;
  plan = server_haptic_steps(*r);
  ASSERT_EQ(plan.steps.size(), 1u);
  EXPECT_EQ(plan.steps[0].levels, (LevelQuad{0, 0, 60, 60}));
}

TEST(ServerHaptic, OneRequestIsBoundedInTime) {
  // 255 repeats of 65535 ms would hold the pad for hours.
  HapticRequest r;
  r.levels = {0, 0, 100, 100};
  r.on_ms = 65535;
  r.off_ms = 65535;
  r.repeat = 255;
  auto plan = server_haptic_steps(r);
  EXPECT_TRUE(plan.cut);
  std::uint64_t total = 0;
  for (const auto& s : plan.steps) total += s.duration_ms;
  EXPECT_LE(total, max_server_haptic_ms);
  ASSERT_EQ(plan.steps.size(), 2u);
  EXPECT_EQ(plan.steps[0].duration_ms, max_server_haptic_ms);
  EXPECT_EQ(plan.steps.back().levels, LevelQuad{});  // it always ends with the stop step
  EXPECT_EQ(plan.steps.back().duration_ms, 0u);

  r.on_ms = 10'000;
  r.off_ms = 10'000;
  plan = server_haptic_steps(r);
  std::vector<std::uint64_t> durations;
  for (const auto& s : plan.steps) durations.push_back(s.duration_ms);
  EXPECT_EQ(durations, (std::vector<std::uint64_t>{10'000, 10'000, 10'000, 0}));
}

TEST(ServerHaptic, ReportBytes) {
  Bytes report = build_haptic_report(0xC0DE01, 9, -3, LevelQuad{1, 2, 3, 4}, 6, true);
  ASSERT_EQ(report.size(), 48u);
  EXPECT_EQ(report[0], 0x42);
  for (std::size_t i = 1; i < 25; ++i) EXPECT_EQ(report[i], 0) << i;
  using test_support::le_at;
  EXPECT_EQ(le_at(report, 25, 4), 0xC0DE01u);
  EXPECT_EQ(le_at(report, 29, 4), 15u);
  EXPECT_EQ(le_at(report, 33, 4), 9u);
  EXPECT_EQ(static_cast<std::int32_t>(le_at(report, 37, 4)), -3);
  EXPECT_EQ((Bytes(report.begin() + 41, report.begin() + 45)), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(report[45], 0);
  EXPECT_EQ(report[46], 6);
  EXPECT_EQ(report[47], 1);
}

// ---- settings texts ----

TEST(SettingsLookup, Table) {
  struct Case {
    const char* text;
    const char* key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {" vibration.mode = main ", "vibration.mode", "main"},
      {"a=1;vibration.motor=rt;vibration.motor=lt", "vibration.motor", "rt"},
      {"vibration.motor;vibration.motor=", "vibration.motor", ""},
      {"Vibration.Motor=rt", "vibration.motor", std::nullopt},
      {"x=y=z", "x", "y=z"},
      {"", "x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(settings_value_lookup(c.text, c.key), c.want);
  }
  EXPECT_EQ(settings_line(VibrationSettings{}),
            "vibration.motor=lm;vibration.mode=off;vibration.available=1;vibration.via=bridge;pad.mouse=0");
}

// ---- microphone numbering ----

TEST(MicSequence, GapsWrapsAndBackwardJumps) {
  struct Step {
    std::uint32_t seq;
    std::uint32_t lost, conceal;
    bool restarted;
  };
  const Step steps[] = {
      {10, 0, 0, false},                             // first packet
      {11, 0, 0, false},         {15, 3, 3, false},  // 12, 13, 14 missing
      {15, 0, 0, false},                             // the same number again
      {30, 14, 3, false},                            // concealment stops at 3
      {4294967295u, 0, 0, true},                     // backwards (a reset): no four thousand million losses
      {0, 0, 0, false},                              // the wrap is a step forward
      {2, 1, 1, false},          {1, 0, 0, true},    // an older packet
  };
  MicSequence sequence;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.seq);
    auto gap = sequence.next(s.seq);
    EXPECT_EQ(gap.lost, s.lost);
    EXPECT_EQ(gap.conceal, s.conceal);
    EXPECT_EQ(gap.restarted, s.restarted);
  }
}

// ---- the announce kick ----

TEST(AnnounceKick, TwoNamesTable) {
  struct Case {
    std::optional<std::string> current, older;
    bool on;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false}, {"1", std::nullopt, true},   {"0", "1", false},
      {std::nullopt, "1", true},           {"1 ", std::nullopt, false}, {"\xFF", "1", true},
      {"yes", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const char* current = c.current ? c.current->c_str() : nullptr;
    const char* older = c.older ? c.older->c_str() : nullptr;
    EXPECT_EQ(announce_kick_from(current, older), c.on) << c.current.value_or("-") << " / " << c.older.value_or("-");
  }
}

// ---- what the pump hands elsewhere ----

TEST(PhoneQuality, ReachesTheRunningStreamOnly) {
  EXPECT_FALSE(apply_phone_quality(nullptr, 8000, 60, 10));
  auto [commands, receiver] = core::mpsc_channel<stream_host::SessionCommand>();
  // A handle on nothing but a session runtime's command channel.
  auto host = std::make_shared<stream_host::HostHandle>(
      stream_host::HandleParts{.launch = std::make_shared<stream_host::LaunchDesk>(std::move(commands))});
  EXPECT_TRUE(apply_phone_quality(host, 8000, 60, 10));
  auto sent = receiver.try_recv();
  ASSERT_TRUE(sent);
  auto* change = std::get_if<stream_host::SessionCommand::QualityChange>(&sent->value);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->bitrate_kbps, 8000u);
  EXPECT_EQ(change->fps, 60u);
  EXPECT_EQ(change->repair_percent, 10);
}

TEST(CursorStateProbe, TellsTheVibrationControlWhetherTheTextCursorShows) {
  BridgeContext context = test_bridge_context(false, core::program_log());
  auto [items, receiver] = core::mpsc_channel<PhoneNotesItem>();
  context.phone_notes->set(items);
  auto next_text = [&] {
    std::optional<std::string> text;
    EXPECT_TRUE(test_support::eventually([&] {
      if (auto item = receiver.try_recv()) text = std::get<UiStateText>(*item).text;
      return text.has_value();
    }));
    return text.value_or("");
  };
  cursor_state_probe(cursor_probe_parts(context), [] { return true; });
  auto first_text = next_text();
  cursor_state_probe(cursor_probe_parts(context), [] { return false; });
  auto second_text = next_text();
  std::uint32_t first = 0, second = 0;
  ASSERT_EQ(std::sscanf(first_text.c_str(), "keyboard.show=1;keyboard.seq=%u", &first), 1) << first_text;
  ASSERT_EQ(std::sscanf(second_text.c_str(), "keyboard.show=0;keyboard.seq=%u", &second), 1) << second_text;
  EXPECT_EQ(second, first + 1);  // one count for the context
}

// A flood of clicks keeps one probe waiting at a time, and the last probe still reads the cursor
// after the last click.
TEST(CursorStateProbe, AFloodOfClicksKeepsOneProbeWaiting) {
  BridgeContext context = test_bridge_context(false, core::program_log());
  auto [items, receiver] = core::mpsc_channel<PhoneNotesItem>();
  context.phone_notes->set(items);
  // Shared with the probes, which may still run after the test.
  auto showing = std::make_shared<std::atomic<bool>>(false);
  auto probes = std::make_shared<std::atomic<int>>(0);
  auto probe = [showing, probes] {
    ++*probes;
    return showing->load();
  };
  for (int click = 0; click < 5000; ++click) {
    cursor_state_probe(cursor_probe_parts(context), probe);
    EXPECT_LE(context.signals->cursor_probes_waiting.load(), 1u);
  }
  *showing = true;
  cursor_state_probe(cursor_probe_parts(context), probe);
  std::string last;
  ASSERT_TRUE(test_support::eventually([&] {
    while (auto item = receiver.try_recv()) last = std::get<UiStateText>(*item).text;
    return last.starts_with("keyboard.show=1;");
  })) << last;
  EXPECT_LT(probes->load(), 5000);
}

}  // namespace
}  // namespace larkspool::client_vh
