// The attachment's pure rules: GIP rumble and the server's vibration steps, the phone's settings
// texts, the microphone numbering, the announce kick, what the pump hands elsewhere.
#include <gtest/gtest.h>

#include "client-vh/attachment/announce_replay.h"
#include "client-vh/attachment/attachment_parts.h"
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

// ---- GIP rumble and server vibration ----

TEST(GipRumble, CommandBytesAndPatterns) {
  // The levels stand in the order lt, rt, lm, rm. The 40 for lm therefore lands as 0x28 in the
  // third of the four level bytes, and the 7 goes into the third byte of the command.
  EXPECT_EQ(gip_rumble_command(7, all_motors_mask, LevelQuad{0, 0, 40, 0}),
            (GipRumbleCommand{0x09, 0x00, 7, 0x09, 0x00, 0x0F, 0x00, 0x00, 0x28, 0x00, 0xFF, 0x00, 0xEB}));
  auto slot = motor_slot("rm");
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->mask, 0x01);
  auto pulse = pattern_steps("pulso", *slot);
  ASSERT_TRUE(pulse);
  ASSERT_EQ(pulse->size(), 8u);
  std::vector<int> levels;
  // The slot for rm drives the last of the four levels, so index 3 shows the pattern.
  for (const auto& s : *pulse) levels.push_back(s.levels[3]);
  EXPECT_EQ(levels, (std::vector<int>{100, 0, 100, 0, 100, 0, 100, 0}));
  // The pattern ends on a silent step with no duration, which leaves the motor off.
  EXPECT_EQ(pulse->back().duration_ms, 0u);
  // Unknown pattern and motor names give no value instead of falling back to a default.
  EXPECT_FALSE(pattern_steps("tango", *slot));
  EXPECT_FALSE(motor_slot("xx"));
  EXPECT_EQ(haptic_event_json({0, 0, 100, 0}), R"({"lt":0,"rt":0,"lm":100,"rm":0})");
}

// Builds a request with the token at 25, the request id at 33, the four levels from 38, the on and
// off times at 42 and 44, the repeat at 46 and the mode at 47.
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
  // The last two bytes are written when the size leaves room for them, so a caller can ask for a
  // message that is cut short.
  if (size > 46) m[46] = repeat;
  if (size > 47) m[47] = mode;
  return m;
}

TEST(ServerHaptic, DecodeAndSteps) {
  // 47 bytes lack the mode byte, and a request without it is refused whole.
  EXPECT_FALSE(decode_haptic_request(haptic_request_message(0, 2, 150, 50, 47)));
  auto r = decode_haptic_request(haptic_request_message(0, 2, 150, 50));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->token, 0xC0DE01u);
  EXPECT_EQ(r->request_id, 9u);
  EXPECT_EQ(r->levels, (LevelQuad{0, 0, 60, 60}));
  // A repeat of 2 means two more pulses after the first, so three on phases with two gaps between
  // them. The last pulse is followed directly by the stop step of 0 ms, with no gap of 50 before
  // it.
  auto plan = server_haptic_steps(*r);
  std::vector<std::uint64_t> durations;
  for (const auto& s : plan.steps) durations.push_back(s.duration_ms);
  EXPECT_EQ(durations, (std::vector<std::uint64_t>{150, 50, 150, 50, 150, 0}));
  EXPECT_EQ(plan.steps[1].levels, LevelQuad{});
  EXPECT_EQ(plan.steps.back().levels, LevelQuad{});
  EXPECT_FALSE(plan.cut);

  // Mode 1 sets the levels once and adds no stop step; the repeat and the off time play no part.
  r->mode = 1;
  plan = server_haptic_steps(*r);
  ASSERT_EQ(plan.steps.size(), 1u);
  EXPECT_EQ(plan.steps[0].levels, (LevelQuad{0, 0, 60, 60}));
}

TEST(ServerHaptic, OneRequestIsBoundedInTime) {
  // 255 repeats of 65535 ms would hold the pad for hours.
  HapticRequest r;
  // These fields hold the largest values their message bytes can carry, so this is the longest
  // request a server can express.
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
  // The first on phase alone exceeds the bound, so it is shortened to the bound and the remaining
  // phases are left out.
  EXPECT_EQ(plan.steps[0].duration_ms, max_server_haptic_ms);
  EXPECT_EQ(plan.steps.back().levels, LevelQuad{});  // it always ends with the stop step
  EXPECT_EQ(plan.steps.back().duration_ms, 0u);

  // Shorter phases reach the bound later. On, off and on make 30'000 ms, and then the stop step
  // closes the plan although 255 repeats were asked for.
  r.on_ms = 10'000;
  r.off_ms = 10'000;
  plan = server_haptic_steps(r);
  std::vector<std::uint64_t> durations;
  for (const auto& s : plan.steps) durations.push_back(s.duration_ms);
  EXPECT_EQ(durations, (std::vector<std::uint64_t>{10'000, 10'000, 10'000, 0}));
}

TEST(ServerHaptic, ReportBytes) {
  // The arguments after the token are the request id, a signed status, the four levels and the two
  // closing bytes. The message is 33 header bytes and a payload of 15, which makes 48.
  Bytes report = build_haptic_report(0xC0DE01, 9, -3, LevelQuad{1, 2, 3, 4}, 6, true);
  ASSERT_EQ(report.size(), 48u);
  EXPECT_EQ(report[0], 0x42);
  for (std::size_t i = 1; i < 25; ++i) EXPECT_EQ(report[i], 0) << i;
  using test_support::le_at;
  EXPECT_EQ(le_at(report, 25, 4), 0xC0DE01u);
  EXPECT_EQ(le_at(report, 29, 4), 15u);
  EXPECT_EQ(le_at(report, 33, 4), 9u);
  // The status is read as unsigned bytes and needs the cast to compare equal to -3.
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
  // The rows fix the rules of the lookup. Spaces around key and value are trimmed, the first entry
  // with a value sign wins, and a bare key is passed over. Keys are compared with their case, and
  // the first equals sign splits, so "y=z" stays whole. An empty value counts as found and differs
  // from a missing key.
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
  // The whole text is compared, so a changed default or a changed order of the keys fails here.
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
  // The order of the rows matters, since the expected values depend on the number before. From 15
  // to 30 the numbers 16 to 29 are missing, which is 14 lost. From 30 to 4294967295 is 31 steps
  // back modulo 2^32 and not a huge step forward, so it reports a restart and no loss.
  const Step steps[] = {
      {10, 0, 0, false},                             // first packet
      {11, 0, 0, false},         {15, 3, 3, false},  // 12, 13, 14 missing
      {15, 0, 0, false},                             // the same number again
      {30, 14, 3, false},                            // concealment stops at 3
      {4294967295u, 0, 0, true},                     // backwards (a reset): no four thousand million losses
      {0, 0, 0, false},                              // the wrap is a step forward
      {2, 1, 1, false},          {1, 0, 0, true},    // an older packet
  };
  // One object runs through the whole table and keeps the last number between calls.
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
  // Exactly "1" turns the kick on; "1 " and "yes" do not. The current name decides when it is set,
  // so "0" beats an older "1". A current value that is not readable text, the \xFF row, counts as
  // unset and lets the older name decide.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false}, {"1", std::nullopt, true},   {"0", "1", false},
      {std::nullopt, "1", true},           {"1 ", std::nullopt, false}, {"\xFF", "1", true},
      {"yes", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // An unset name is passed as a null pointer, the form in which std::getenv reports one.
    const char* current = c.current ? c.current->c_str() : nullptr;
    const char* older = c.older ? c.older->c_str() : nullptr;
    EXPECT_EQ(announce_kick_from(current, older), c.on) << c.current.value_or("-") << " / " << c.older.value_or("-");
  }
}

// ---- what the pump hands elsewhere ----

TEST(PhoneQuality, ReachesTheRunningStreamOnly) {
  // With no running host there is nobody to tell, and the result says so instead of failing.
  EXPECT_FALSE(apply_phone_quality(nullptr, 8000, 60, 10));
  // The test keeps the receiving end, so it can read the command a quality request sends without a
  // session running.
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
  // The probe reports through this slot, so the slot must be filled before the first probe.
  context.phone_notes->set(items);
  auto next_text = [&] {
    std::optional<std::string> text;
    // The probe answers asynchronously, so the text is polled for. The value_or below keeps a
    // timeout from reading an empty optional.
    EXPECT_TRUE(test_support::eventually([&] {
      if (auto item = receiver.try_recv()) text = std::get<UiStateText>(*item).text;
      return text.has_value();
    }));
    return text.value_or("");
  };
  cursor_state_probe(CursorProbeParts(context), [] { return true; });
  // The first answer is awaited before the second probe starts. Two probes in quick succession
  // could be merged into one, and the count below would not hold.
  auto first_text = next_text();
  cursor_state_probe(CursorProbeParts(context), [] { return false; });
  auto second_text = next_text();
  std::uint32_t first = 0, second = 0;
  // sscanf returns 1 when the literal text before the number matched as well, so this checks the
  // show flag and reads the count in one step.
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
  // The callable copies both shared pointers, so the flag and the counter live as long as a probe
  // that still holds them.
  auto probe = [showing, probes] {
    ++*probes;
    return showing->load();
  };
  for (int click = 0; click < 5000; ++click) {
    cursor_state_probe(CursorProbeParts(context), probe);
    // Checked after each click, because a queue that grew for a while and drained again would not
    // show at the end.
    EXPECT_LE(context.signals->cursor_probes_waiting.load(), 1u);
  }
  *showing = true;
  // The flag was set before this call. If a probe is already waiting, it has not read the cursor
  // yet and will see the new value, so skipping this one loses nothing.
  cursor_state_probe(CursorProbeParts(context), probe);
  std::string last;
  // Earlier texts may still say show=0. The loop keeps the newest one and waits until that says 1.
  ASSERT_TRUE(test_support::eventually([&] {
    while (auto item = receiver.try_recv()) last = std::get<UiStateText>(*item).text;
    return last.starts_with("keyboard.show=1;");
  })) << last;
  // Fewer runs than clicks shows that clicks were merged into waiting probes.
  EXPECT_LT(probes->load(), 5000);
}

}  // namespace
}  // namespace larkspool::client_vh
