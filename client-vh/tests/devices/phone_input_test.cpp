// Phone input: the switches, the conversion, lateness and merged moves, and what is let go.
#include "client-vh/devices/phone_input.h"

#include <gtest/gtest.h>

#include <mutex>

namespace larkspool::client_vh {
namespace {

using namespace std::chrono_literals;
using stream_contract::InputEvent;

// Every event made here carries stamp 0. Sequence 0 is good enough where a test does not look at
// lateness.
PhoneEvent event(PhoneEventKind kind, std::uint16_t seq = 0) { return PhoneEvent{std::move(kind), 0, seq}; }

TEST(InputFlagsCache, ReadsTheSettingsAtMostEvery2Seconds) {
  InputFlagsCache cache;
  int loads = 0;
  core::UserSettings settings;
  // The loader captures by reference, so it returns whatever `settings` holds at the moment of the
  // call, and `loads` tells a fresh reading from a kept one.
  auto load = [&] {
    ++loads;
    return settings;
  };
  InputFlagsCache::Clock::time_point t{1h};
  EXPECT_EQ(cache.flags(t, load), input_enable::mouse | input_enable::keyboard | input_enable::gamepad);
  settings.host_input_mouse = false;
  // The mouse was switched off just above, yet 1999 ms after the first reading the cache answers
  // without calling the loader.
  EXPECT_EQ(cache.flags(t + 1999ms, load) & input_enable::mouse, input_enable::mouse);  // still the old reading
  EXPECT_EQ(cache.flags(t - 5s, load) & input_enable::mouse, input_enable::mouse);      // a clock gone back
  EXPECT_EQ(loads, 1);
  // At exactly 2 s the reading has expired: the loader runs a second time and the mouse bit goes,
  // while the other two bits stay.
  EXPECT_EQ(cache.flags(t + 2s, load), input_enable::keyboard | input_enable::gamepad);
  EXPECT_EQ(loads, 2);
}

TEST(PhoneEventToInput, ByKindAndSwitch) {
  constexpr auto all = input_enable::mouse | input_enable::keyboard;
  struct Case {
    const char* name;
    PhoneEventKind kind;
    std::uint32_t flags;
    // `std::nullopt` means the event must produce no input under those flags.
    std::optional<InputEvent> want;
  };
  const Case cases[] = {
      {"move", phone_event::RelativeMove{-5, 9}, all, stream_contract::relative_move_event(-5, 9)},
      {"button 1 is left", phone_event::PointerButton{1, true}, all, stream_contract::mouse_button_event(0, true)},
      {"button 5", phone_event::PointerButton{5, false}, all, stream_contract::mouse_button_event(4, false)},
      {"button 6 is none", phone_event::PointerButton{6, true}, all, std::nullopt},
      {"button 0 is none", phone_event::PointerButton{0, true}, all, std::nullopt},
      {"wheel", phone_event::Wheel{120, -60}, all, stream_contract::wheel_event(120, -60)},
      {"absolute", phone_event::AbsolutePointer{65535, 7}, all, stream_contract::absolute_scaled_event(65535, 7)},
      {"key", phone_event::Key{0x41, true}, all, stream_contract::key_event(0x41, true)},
      {"pointer off", phone_event::RelativeMove{1, 1}, input_enable::keyboard, std::nullopt},
      {"keys on without the pointer", phone_event::Key{0x0D, false}, input_enable::keyboard,
       stream_contract::key_event(0x0D, false)},
      {"keys off", phone_event::Key{0x41, true}, input_enable::mouse, std::nullopt},
      {"a flag is no input", phone_event::Flag{true}, all, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = phone_event_to_input(PhoneEvent{c.kind, 77, 5}, c.flags);
    // The presence check is fatal because the lines after it dereference both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->event, *c.want);
    // Stamp and sequence must come through the conversion unchanged; the values 77 and 5 differ so
    // that a swap would show.
    EXPECT_EQ(got->stamp, 77u);
    EXPECT_EQ(got->seq, 5u);
  }
}

// Lateness is the distance behind the newest sequence the queue has seen, counted modulo 65536.
// After 65530 and 5, the newest is 5: 65500 is 41 behind and on time, while 65000 is 541 behind
// and late.
TEST(InputQueue, LatenessBySequence) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> seqs;
    std::vector<bool> on_time;
  };
  const Case cases[] = {
      {"120 is 280 behind 400", {100, 101, 400, 120}, {true, true, true, false}},
      {"250 behind is on time", {400, 150}, {true, true}},
      {"wrapping: 5 is newer than 65530", {65530, 5, 65500}, {true, true, true}},
      {"wrapping: then far behind", {65530, 5, 65000}, {true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The newest sequence lives in the queue, so each row needs a fresh one.
    InputQueue queue;
    for (std::size_t i = 0; i < c.seqs.size(); ++i)
      EXPECT_EQ(input_event_on_time(queue, PhoneInput{stream_contract::key_event(0x41, true), 0, c.seqs[i]}),
                c.on_time[i]);
    EXPECT_EQ(queue.events.size(), c.seqs.size());  // late input is queued all the same
  }
}

// The first two moves add up to (13, -3), and the button press closes that sum so that the click
// lands after the motion. The last two cancel out to (0, 0), and the flush injects nothing for
// them.
TEST(InputQueue, MovesMergeUntilSomethingElse) {
  InputQueue queue;
  input_event_on_time(queue, PhoneInput{stream_contract::relative_move_event(3, -4), 0, 1});
  input_event_on_time(queue, PhoneInput{stream_contract::relative_move_event(10, 1), 0, 2});
  input_event_on_time(queue, PhoneInput{stream_contract::mouse_button_event(0, true), 0, 3});
  input_event_on_time(queue, PhoneInput{stream_contract::relative_move_event(2, 0), 0, 4});
  input_event_on_time(queue, PhoneInput{stream_contract::relative_move_event(-2, 0), 0, 5});  // sums to nothing
  std::vector<InputEvent> injected;
  flush_input_events(queue, [&](const InputEvent& e) { injected.push_back(e); });
  EXPECT_EQ(injected, (std::vector<InputEvent>{stream_contract::relative_move_event(13, -3),
                                               stream_contract::mouse_button_event(0, true)}));
  EXPECT_TRUE(queue.events.empty());
  EXPECT_FALSE(queue.pending_move);
}

class Handler : public ::testing::Test {
 protected:
  PhoneInputOptions options() {
    PhoneInputOptions o;
    // The switches are read through a callback, so a test can change `flags_` while a handler is
    // alive.
    o.flags = [this] { return flags_; };
    o.inject = [this](const InputEvent& e) {
      // Injection can come from a thread other than the test's, so the list is written, and copied
      // out in `injected()`, under the same lock.
      std::lock_guard lock(mutex_);
      injected_.push_back(e);
    };
    return o;
  }
  std::vector<InputEvent> injected() {
    std::lock_guard lock(mutex_);
    return injected_;
  }

  std::uint32_t flags_ = input_enable::mouse | input_enable::keyboard;
  std::mutex mutex_;
  std::vector<InputEvent> injected_;
};

// The inner scope destroys the handler before the list is read, because the releases under test
// are sent by its destructor.
TEST_F(Handler, KeysAndButtonsStillDownAreLetGoAtTheEnd) {
  {
    PhoneInputHandler handler(options(), core::program_log());
    EXPECT_EQ(handler.handle(event(phone_event::Key{0x41, true}, 1)), (PhoneInputOutcome{true, false}));
    handler.handle(event(phone_event::Key{0x42, true}, 2));
    handler.handle(event(phone_event::Key{0x42, false}, 3));
    handler.handle(event(phone_event::PointerButton{2, true}, 4));
    EXPECT_EQ(handler.handle(event(phone_event::Key{0x43, true}, 400)), (PhoneInputOutcome{true, false}));
    // Sequence 100 is 300 behind 400, so this release is reported late. It still counts: C must
    // not be among the keys let go at the end.
    EXPECT_EQ(handler.handle(event(phone_event::Key{0x43, false}, 100)), (PhoneInputOutcome{true, true}));
    flags_ = input_enable::keyboard;
    // With the pointer switched off the move is refused, and the outcome is the default one, even
    // though sequence 0 is far behind 400.
    EXPECT_EQ(handler.handle(event(phone_event::RelativeMove{1, 1})), PhoneInputOutcome{});
  }
  auto got = injected();
  // Without two entries, `size() - 2` below would wrap round to a huge index.
  ASSERT_GE(got.size(), 2u);
  // The last two: A up and the right button up (repeats of A may come before them, never after).
  EXPECT_EQ(got[got.size() - 2], stream_contract::key_event(0x41, false));
  EXPECT_EQ(got.back(), stream_contract::mouse_button_event(1, false));
}

}  // namespace
}  // namespace larkspool::client_vh
