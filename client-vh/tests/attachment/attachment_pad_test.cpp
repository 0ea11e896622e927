// The attachment's pad reports: the page's JSON of a pad, and input reports tracked into pad frames
// and log lines.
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

// ---- the pad report for the page ----

TEST(PadReportJson, RestingPadAndScales) {
  // A resting pad prints ly and ry as -0.000, because the report negates both vertical axes before
  // formatting them. Battery -1 stands until a status message supplies a level.
  PadReportView rest;
  EXPECT_EQ(pad_report_json(rest),
            R"({"mode":"mute","lx":0.000,"ly":-0.000,"rx":0.000,"ry":-0.000,"lt":0.000,"rt":0.000,"battery":-1,)"
            R"("pressed":[],"n":0,"hb":0,"buttons":0,"raw":[0,0,0,0,0,0],"hex":""})");

  PadReportView v;
  // The pad's most negative y becomes +1.000 for the page, so up is positive there. At three
  // decimals 32767 also rounds to a full 1.000.
  v.lx = -32768;
  v.ly = -32768;
  v.rx = 16384;
  v.ry = 32767;
  v.lt = 1023;
  // A trigger past full scale is clamped in the scaled field, so 4000 prints as rt 1.000, while
  // "raw" keeps the 4000 as it came.
  v.rt = 4000;
  // 0x1010 holds two named bits, 0x0010 for a and 0x1000 for lb, and prints as 4112. Share and
  // guide come from their own flags and follow the named buttons.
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
  // Bit 0x0001 has no name. It still takes a place in "pressed" as an empty string instead of
  // being left out.
  unnamed.buttons = 0x0001;
  unnamed.mode = 1;
  EXPECT_NE(pad_report_json(unnamed).find(R"("mode":"announcing")"), std::string::npos);
  EXPECT_NE(pad_report_json(unnamed).find(R"("pressed":[""])"), std::string::npos);

  // A length of zero yields no text at all, which differs from an empty string. A shorter length
  // cuts the hex after that many bytes.
  EXPECT_FALSE(report_hex_text(v.raw, 0));
  EXPECT_EQ(report_hex_text(v.raw, 2), std::optional<std::string>("20 00"));
}

// ---- pad report tracking ----

class PadTracking : public ::testing::Test {
 protected:
  // Subscribing before the first report lets pad_events see the frames from the start of the test.
  void SetUp() override { events_.emplace(context_.events.subscribe()); }
  void track(const Bytes& report) { track_pad_report(state_, report, sinks_); }
  // Drains what is queued without waiting and skips other events, so a call returns the frames
  // published since the previous call.
  std::vector<std::string> pad_events() {
    std::vector<std::string> out;
    while (auto item = events_->try_recv())
      if (auto* e = std::get_if<UiEvent>(&*item); e && std::string(e->name) == "pad") out.push_back(e->payload);
    return out;
  }
  // Lays the values out little-endian: buttons at 4 and 5, lt at 6 and 7, lx at 10 and 11. A 19th
  // byte, at index 18, is where the share button is read.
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
  // The sinks refer to the context, the log and the pad-mouse state, so those members must stay
  // declared above this one.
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
  // The end anchor matters: it proves that no share suffix follows the button list.
  EXPECT_TRUE(has_log_line(log_, literal("mando: botones 0x0010 (a)") + "$"));
  EXPECT_EQ(pad_mouse_.snapshot.get()->buttons, 0x0010);

  // Releasing writes no line; the next press (with share, from a longer report) does.
  track(input(0));
  // One byte beyond the usual 18 gives extra_input_length 1, and the value 1 in that byte sets
  // share.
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
  // Frames of the reports above are still queued; without this drain they would fail the empty
  // check below.
  pad_events();
  track(input(0));
  EXPECT_TRUE(pad_events().empty());  // a hidden window gets no frames
}

// The announce state goes from 1 at an announce to 2 at the first input report, and back to 1 at a
// later announce. A published frame marks a change, and an empty queue marks a report that changed
// nothing.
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
  // Removes the frame of the guide press, so that the next check sees just the repeated report.
  // The repeat differs in its third byte, which does not count as a change.
  pad_events();
  track(Bytes{0x07, 0x30, 0x02, 0x02, 0x01, 0x5B});  // the same guide state: nothing
  EXPECT_TRUE(pad_events().empty());

  // The first byte says input report, but four bytes cannot hold the fields. It is counted as
  // unknown and logged whole with that count.
  track(Bytes{0x20, 0x00, 0x07, 0x0E});  // too short for an input report
  EXPECT_EQ(state_.unknown_reports, 1u);
  EXPECT_TRUE(has_log_line(log_, literal("mando: informe SIN INTERPRETAR (nº 1): 20 00 07 0e") + "$"));
}

}  // namespace
}  // namespace larkspool::client_vh
