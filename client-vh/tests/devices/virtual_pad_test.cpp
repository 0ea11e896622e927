// The phone's touch gamepad on the in-process pad bus: reports of both kinds, back and guide, the
// notes to the phone, the watchdog and the bus missing.
#include "client-vh/devices/virtual_pad.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "client-vh/attachment/phone_devices.h"
#include "client-vh/tests/devices/devices_test_support.h"
#include "client-vh/tests/test_bridge_context.h"
#include "core/tests/temp_data_env.h"
#include "testkit/eventually.h"
#include "testkit/log/captured_log.h"
#include "testkit/manual_clock.h"
#include "testkit/pad/emulated_pad_bus.h"

namespace larkspool::client_vh {
namespace {

using namespace std::chrono_literals;
using platform::Ds4Report;
using platform::XusbReport;
namespace bus = testkit::emulated_pad_bus;
using test_support::take_notes;

// Converts the phone's state, laid out as buttons, two triggers, left stick and right stick, to a
// DualShock 4 report. The vertical axes are turned over: a left y of 32767 becomes 0 and a right y
// of -32768 becomes 255. This is why a resting stick reads 128 across but 127 down.
TEST(PadReports, DualShockTable) {
  struct Case {
    const char* name;
    // Fields left out of a row are zero, so `{0x0005}` is two buttons with sticks and triggers at
    // rest.
    PhonePadState state;
    // Left x and y, right x and y, the button word, the special buttons, then both triggers. The
    // low four bits of the button word are the direction pad as one number, with 8 for none, so
    // opposite directions that cancel also give 8.
    Ds4Report want;
  };
  const Case cases[] = {
      {"neutral", {}, {128, 127, 128, 127, 0x0008, 0, 0, 0}},
      {"sticks at the ends", {0, 0, 0, -32768, 32767, 32767, -32768}, {0, 0, 255, 255, 0x0008, 0, 0, 0}},
      {"up and left: north-west", {0x0005}, {128, 127, 128, 127, 0x0007, 0, 0, 0}},
      {"up and down cancel", {0x0003}, {128, 127, 128, 127, 0x0008, 0, 0, 0}},
      {"down and right: south-east", {0x000A}, {128, 127, 128, 127, 0x0003, 0, 0, 0}},
      {"face buttons", {0xF000}, {128, 127, 128, 127, 0x00F8, 0, 0, 0}},
      {"back share, start options", {0x0030}, {128, 127, 128, 127, 0x3008, 0, 0, 0}},
      {"shoulders and clicks", {0x03C0}, {128, 127, 128, 127, 0xC308, 0, 0, 0}},
      {"triggers set their bits", {0, 1, 255}, {128, 127, 128, 127, 0x0C08, 0, 1, 255}},
      {"guide and touchpad", {0x0C00}, {128, 127, 128, 127, 0x0008, 0x03, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ds4_report(c.state), c.want);
  }
}

TEST(PadReports, XboxReportIsTheStateAndGipWordMovesEveryButton) {
  // Each field has a different value, so two fields swapped in the copy would fail the comparison.
  PhonePadState s{0xFFFF, 7, 9, -1, 2, -3, 4};
  EXPECT_EQ(xusb_report(s), (XusbReport{0xFFFF, 7, 9, -1, 2, -3, 4}));
  struct Case {
    std::uint16_t xusb, gip;
  };
  // The face buttons move down 8 bits, the direction pad and stick clicks up 8, the shoulders up
  // 4, and start and back down 2. For example, 0x0100 becomes 0x1000. The last row shows that
  // guide and touchpad have no place in this word and are dropped.
  const Case cases[] = {{0x1000, 0x0010}, {0x2000, 0x0020}, {0x4000, 0x0040}, {0x8000, 0x0080}, {0x0001, 0x0100},
                        {0x0002, 0x0200}, {0x0004, 0x0400}, {0x0008, 0x0800}, {0x0100, 0x1000}, {0x0200, 0x2000},
                        {0x0040, 0x4000}, {0x0080, 0x8000}, {0x0010, 0x0004}, {0x0020, 0x0008}, {0x0C00, 0x0000}};
  for (const auto& c : cases) EXPECT_EQ(gip_buttons(c.xusb), c.gip) << std::hex << c.xusb;
}

// Gives each slot the emulated bus and a clock moved by hand, so that holds, frame intervals and
// silence are measured without real waiting.
class VirtualPadSlot : public ::testing::Test {
 protected:
  void SetUp() override {
    bus::reset();
    handles_.open_bus = testkit::open_emulated_pad_bus;
    handles_.bus_name = testkit::emulated_pad_bus_name;
    handles_.clock = clock_;
    // The kind is asked for through a callback, so a test sets `pad_kind_` before the slot
    // presents its pad.
    handles_.pad_kind = [this] { return pad_kind_; };
    handles_.watchdog_period = 5ms;
  }
  void TearDown() override { bus::reset(); }

  std::vector<std::variant<XusbReport, Ds4Report>> reports(std::size_t pad = 0) {
    auto pads = bus::pads();
    // `decltype` names the type without evaluating `pads[0]`, so a pad that is not there gives an
    // empty list instead of an access out of range.
    return pad < pads.size() ? pads[pad].reports : decltype(pads[0].reports){};
  }

  core::test_support::TempPlaces env_;
  std::shared_ptr<testkit::ManualClock> clock_ = std::make_shared<testkit::ManualClock>(
      testkit::ManualClock::Sleeps::run);
  std::uint32_t pad_kind_ = 0;
  testkit::CapturedLog log_;
  // Members are initialised in the order they are declared, so this must stay below `env_` and
  // `log_`, which its initialiser uses.
  BridgeContext context_ = test_bridge_context(false, env_, log_.log());
  PadOptions handles_;
};

TEST_F(VirtualPadSlot, KindSettingChoosesThePadAndThePhoneIsTold) {
  struct Case {
    std::uint32_t setting;
    std::uint16_t vendor, product;
    const char* type_note;
    const char* text;
  };
  const Case cases[] = {
      {0, 0x045E, 0x028E, "pad.type=xbox",
       "mando del móvil: presentado en el sistema (el bus emulado de la prueba) como mando de Xbox"},
      {2, 0x045E, 0x028E, "pad.type=xbox",
       "mando del móvil: presentado en el sistema (el bus emulado de la prueba) como mando de Xbox"},
      {1, 0x054C, 0x05C4, "pad.type=playstation",
       "mando del móvil: presentado en el sistema (el bus emulado de la prueba) como mando de PlayStation (sin vibración: con el mando de PlayStation "
       "emulado no hay camino de vuelta; usa el de Xbox si la quieres)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    bus::reset();
    pad_kind_ = c.setting;
    PadSlot slot(DeviceParts(context_), handles_);
    auto text = slot.present(PhonePadState{});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
    EXPECT_TRUE(slot.has_pad());
    // The announcement comes with the plugging. The second state goes to the pad already there,
    // which is why the bus still shows one pad below.
    EXPECT_EQ(slot.present(PhonePadState{}), std::nullopt) << "said once";
    auto pads = bus::pads();
    ASSERT_EQ(pads.size(), 1u);
    EXPECT_EQ(pads[0].vendor, c.vendor);
    EXPECT_EQ(pads[0].product, c.product);
    // Taking the notes also empties the queue. All rows share the context, so notes left behind
    // would turn up in the next row.
    EXPECT_EQ(take_notes(*context_.notes_to_phone), std::vector<std::string>{c.type_note});
  }
}

TEST_F(VirtualPadSlot, EachStateBecomesOneReportOfThePadsKind) {
  pad_kind_ = 1;
  PadSlot slot(DeviceParts(context_), handles_);
  slot.present(PhonePadState{});
  slot.present(PhonePadState{0x1001, 255, 0, 0, 32767, 0, 0});
  auto got = reports();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<Ds4Report>(got[0]), (Ds4Report{128, 127, 128, 127, 0x0008, 0, 0, 0}));
  // 0x1001 is A with up. In the report, 0x0020 is A's bit, 0x0400 marks the left trigger as
  // pressed, and the low four bits are 0 for north, giving 0x0420. The stick pushed fully up reads
  // 0.
  EXPECT_EQ(std::get<Ds4Report>(got[1]), (Ds4Report{128, 0, 128, 127, 0x0420, 0, 255, 0}));
  // The view has its own scale and layout: the trigger's 255 becomes 1023, and the buttons use the
  // GIP word, with 0x0010 for A and 0x0100 for up.
  EXPECT_EQ(slot.view().lt, 1023);
  EXPECT_EQ(slot.view().buttons, 0x0110);
  EXPECT_EQ(slot.view().mode, 2);
}

// While back is down the slot cannot know whether it is a tap or a hold, so the first two reports
// leave it out. The release after 300 ms settles it as a tap and makes two reports from one state:
// back pressed, then back released. Three states therefore give four reports.
TEST_F(VirtualPadSlot, BackTappedIsOneReportWithBackThenOneWithout) {
  PadSlot slot(DeviceParts(context_), handles_);
  slot.present(PhonePadState{0x0020});
  clock_->advance(300ms);
  slot.present(PhonePadState{0x0020});
  slot.present(PhonePadState{0x0000});
  std::vector<std::uint16_t> words;
  for (const auto& r : reports()) words.push_back(std::get<XusbReport>(r).buttons);
  EXPECT_EQ(words, (std::vector<std::uint16_t>{0x0000, 0x0000, 0x0020, 0x0000}));
}

TEST_F(VirtualPadSlot, BackHeldBecomesGuideFromSixHundredMillisecondsAndBackIsNeverSeen) {
  PadSlot slot(DeviceParts(context_), handles_);
  // Eight states at 0, 100, ... 700 ms. The first six carry A alone (0x1000); those at 600 and 700
  // ms add guide (0x0400), giving 0x1400.
  for (int ms = 0; ms <= 700; ms += 100) {
    slot.present(PhonePadState{0x1020});  // back with A
    clock_->advance(100ms);
  }
  // Letting go after a hold clears guide and sends no back press, unlike the release of a tap.
  slot.present(PhonePadState{0x1000});
  slot.present(PhonePadState{0x0020});  // a new press starts over
  std::vector<std::uint16_t> words;
  for (const auto& r : reports()) words.push_back(std::get<XusbReport>(r).buttons);
  EXPECT_EQ(words, (std::vector<std::uint16_t>{0x1000, 0x1000, 0x1000, 0x1000, 0x1000, 0x1000, 0x1400, 0x1400, 0x1000,
                                               0x0000}));
}

TEST_F(VirtualPadSlot, PadMouseModeHidesThePadButTheViewMoves) {
  PadSlot slot(DeviceParts(context_), handles_);
  slot.present(PhonePadState{});
  // Sets the shared flag directly, so no pad-as-mouse loop has to run for this test.
  slot.pad_mouse()->mode_on.store(true);
  slot.present(PhonePadState{0x1000, 0, 0, 20000, 0, 0, 0});
  // A game must not see A or the stick while they drive the pointer, so the pad gets a neutral
  // report. The view and the shared snapshot still carry the real state.
  EXPECT_EQ(std::get<XusbReport>(reports().back()), XusbReport{});
  EXPECT_EQ(slot.view().lx, 20000);
  EXPECT_EQ(slot.pad_mouse()->snapshot.get()->buttons, 0x0010);
}

TEST_F(VirtualPadSlot, FramesGoToThePageOnlyWhileTheWindowShowsAndAtMostEvery33Ms) {
  // Subscribed before the first state, so that its frame is counted too.
  auto receiver = context_.events.subscribe();
  PadSlot slot(DeviceParts(context_), handles_);
  slot.present(PhonePadState{});
  slot.present(PhonePadState{});  // same instant: no second frame
  clock_->advance(33ms);
  context_.window_shown->store(false);
  slot.present(PhonePadState{});
  // Still the same instant as the state just hidden. That this one makes a frame shows that a
  // state not shown does not use up the 33 ms interval.
  context_.window_shown->store(true);
  slot.present(PhonePadState{0x1000});
  std::vector<std::string> frames;
  // Other events may share this channel, so just those named "pad" are collected.
  while (auto item = receiver.try_recv()) {
    if (auto* e = std::get_if<UiEvent>(&*item); e && std::string(e->name) == "pad") frames.push_back(e->payload);
  }
  ASSERT_EQ(frames.size(), 2u);
  // The second frame must come from the last state, the one with A pressed.
  EXPECT_NE(frames[1].find("\"pressed\":[\"a\"]"), std::string::npos) << frames[1];
  EXPECT_NE(frames[1].find("\"mode\":\"live\""), std::string::npos);
}

TEST_F(VirtualPadSlot, SilenceTakesThePadOutAndTheNextStatePlugsItAgain) {
  PadSlot slot(DeviceParts(context_), handles_);
  ASSERT_TRUE(slot.present(PhonePadState{}));
  // Clears the note about the pad's kind, so that what is taken later comes from the watchdog.
  take_notes(*context_.notes_to_phone);
  // The two steps add up to 4000 ms without a state from the phone.
  clock_->advance(3999ms);
  clock_->advance(1ms);
  // The watchdog takes the pad out, then tells the phone: the note is the last thing it does.
  std::vector<std::string> notes;
  ASSERT_TRUE(testkit::eventually([&] {
    for (auto& n : take_notes(*context_.notes_to_phone)) notes.push_back(n);
    return !notes.empty();
  }));
  EXPECT_EQ(notes, std::vector<std::string>{"pad.virtual=0"});
  EXPECT_FALSE(slot.has_pad());
  EXPECT_TRUE(log_.contains("mando del móvil: sin señal; se retira del sistema (se vuelve a poner solo si reaparece)"));
  auto pads = bus::pads();
  // The bus keeps a pad in its list after it is unplugged, with `plugged` false, so the new pad
  // makes two at the end.
  ASSERT_EQ(pads.size(), 1u);
  EXPECT_FALSE(pads[0].plugged);
  // A button or stick left set in the last report could seem held to a game, so the neutral one
  // must come before the pad goes.
  EXPECT_EQ(std::get<XusbReport>(pads[0].reports.back()), XusbReport{}) << "neutral before unplugging";

  // The text is returned again: a pad plugged anew is announced anew.
  ASSERT_TRUE(slot.present(PhonePadState{}));
  EXPECT_TRUE(slot.has_pad());
  EXPECT_EQ(bus::pads().size(), 2u);
}

TEST_F(VirtualPadSlot, ABusThatIsMissingOrRefusesFailsTheSlotForGood) {
  struct Case {
    const char* name;
    bool missing;
    const char* text;
  };
  const Case cases[] = {
      {"missing", true,
       "mando del móvil: no se ha podido presentar en el sistema (el bus emulado de la prueba) — sin bus — hace "
       "falta poder escribir en "
       "/dev/uinput: una vez, «sudo modprobe uinput» y la regla de udev del README (grupo input)"},
      {"refusing", false,
       "mando del móvil: no se ha podido presentar en el sistema (el bus emulado de la prueba) — el bus emulado de "
       "la prueba no aceptó el mando (el bus emulado rechaza el mando)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus::reset();
    // A copy, so that the failing `open_bus` of the first row does not carry over to the second.
    auto handles = handles_;
    if (c.missing) {
      handles.open_bus = []() -> core::Result<std::unique_ptr<platform::PadBus>> {
        return core::fail(core::Errc::unavailable, "sin bus");
      };
    } else {
      // Here the bus opens and it is the plugging that fails, which gives a different text.
      bus::refuse_plugs(true);
    }
    PadSlot slot(DeviceParts(context_), handles);
    EXPECT_EQ(slot.present(PhonePadState{}), std::optional<std::string>(c.text));
    EXPECT_FALSE(slot.has_pad());
    // The bus would now take a pad, but the slot remembers its failure: it neither tries again nor
    // repeats the text, and the bus stays empty.
    bus::refuse_plugs(false);
    EXPECT_EQ(slot.present(PhonePadState{}), std::nullopt);
    EXPECT_TRUE(bus::pads().empty());
  }
}

TEST_F(VirtualPadSlot, WithoutUinputTheRealBusTextNamesIt) {
  // Without an `open_bus` of its own the slot goes to the platform's bus, so the text comes from a
  // real failure to open the device.
  handles_.open_bus = nullptr;
  handles_.bus_name = "uinput";
  // On a machine where the device opens there is no failure to read, so the test is skipped.
  if (platform::open_pad_bus(context_.places.platform.uinput)) GTEST_SKIP() << "/dev/uinput opens here";
  PadSlot slot(DeviceParts(context_), handles_);
  auto text = slot.present(PhonePadState{});
  ASSERT_TRUE(text);
  // The check stops at the colon, since the system's reason after it can differ from one machine
  // to another.
  EXPECT_TRUE(text->starts_with(
      "mando del móvil: no se ha podido presentar en el sistema (uinput) — no se puede abrir /dev/uinput: "));
  EXPECT_NE(text->find("la regla de udev del README"), std::string::npos);
  EXPECT_NE(text->find("/dev/uinput"), std::string::npos);
}

}  // namespace
}  // namespace larkspool::client_vh
