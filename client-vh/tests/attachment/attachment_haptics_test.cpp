// Rumble on the attached pad against a real loopback link: the executor's level and pattern
// commands and their coalescing, the server's vibration requests with their reports, the phone's
// remote-control actions, and the latency task's probes and reports. The test plays the phone and
// the server pump (it answers each GIP command on the completions broadcast); time is a fake
// clock that moves when the test says so.
#include <gtest/gtest.h>

#include "client-vh/attachment/async_mutex.h"
#include "client-vh/attachment/attachment_supervisor.h"
#include "client-vh/attachment/haptics/haptics_executor.h"
#include "client-vh/attachment/haptics/server_haptic.h"
#include "client-vh/attachment/haptics/vibration_control.h"
#include "client-vh/attachment/link_latency.h"
#include "client-vh/tests/attachment_test_support.h"
#include "client-vh/tests/test_bridge_context.h"
#include "core/log/log.h"
#include "testkit/log/captured_log.h"
#include "testkit/manual_clock.h"

namespace larkspool::client_vh {
namespace {

using namespace test_support;

constexpr std::uint32_t token = 0xC0DE01;

// Sleeps shorter than a second (pattern steps, probe spacing) pass at once; the completion waits
// and the statistics tick wait for the test to move the clock.
std::shared_ptr<testkit::ManualClock> test_clock() {
  auto clock = std::make_shared<testkit::ManualClock>(testkit::ManualClock::Sleeps::run);
  clock->on_sleep = [](core::AwaitingClock::duration d, std::size_t) { return d < std::chrono::seconds(1); };
  return clock;
}

class HapticsRig : public ::testing::Test {
 protected:
  void SetUp() override { events_.emplace(context_.events.subscribe()); }
  void TearDown() override {
    io_.cancel_all();
    // A task that failed has failed the test as it did; here they only unwind.
    for (auto& task : tasks_) task.wait_for(testkit::wait_guard);
  }

  HapticLinks links() { return HapticLinks{writer_, pending_, token, context_.events, clock_, log_.log()}; }

  // Reads the next GIP command from the link and answers it; its 13 bytes.
  Bytes answer_next_gip(std::optional<std::int32_t> status = 0) {
    auto request = link_.phone->next_of(0x12);
    EXPECT_TRUE(request);
    if (!request) return {};
    EXPECT_EQ(le_at(*request, 25, 4), token);
    EXPECT_EQ(le_at(*request, 33, 4), 1u);    // endpoint 1
    EXPECT_EQ(le_at(*request, 37, 4), 258u);  // OUT
    auto our_seq = static_cast<std::uint32_t>(le_at(*request, 17, 8));
    if (status) completions_.send(UrbCompletion{our_seq, *status});
    return Bytes(request->begin() + 46, request->end());
  }
  // Waits for the clock's nth sleep to start, then moves time past it.
  void pass_sleep(std::size_t index, core::AwaitingClock::duration d) {
    ASSERT_TRUE(eventually([&] { return clock_->sleeps().size() > index; }));
    clock_->advance(d);
  }
  // Runs out a completion wait of length d that starts after sleep `from`: called once the
  // command it waits for has been read, so the wait is the latest sleep once it shows.
  void time_out_wait(std::size_t from, core::AwaitingClock::duration d) {
    ASSERT_TRUE(eventually([&] {
      auto sleeps = clock_->sleeps();
      return sleeps.size() > from && sleeps.back() == d;
    }));
    clock_->advance(d);
  }
  // Once the PC's runtime has settled, whatever it sent is at the phone: nothing beyond what the
  // test has read.
  void expect_nothing_more_sent() {
    io_.settle();
    EXPECT_TRUE(link_.phone->nothing_waiting());
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::vector<std::pair<std::string, std::string>> out;
    while (auto item = events_->try_recv())
      if (auto* e = std::get_if<UiEvent>(&*item)) out.emplace_back(e->name, e->payload);
    return out;
  }
  struct Report {
    std::uint32_t request_id;
    std::int32_t status;
    LevelQuad levels;
    int step;
    bool last;
  };
  Report next_report() {
    auto m = link_.phone->next_of(0x42);
    EXPECT_TRUE(m);
    if (!m) return {};
    EXPECT_EQ(m->size(), 48u);
    return Report{static_cast<std::uint32_t>(le_at(*m, 33, 4)), static_cast<std::int32_t>(le_at(*m, 37, 4)),
                  LevelQuad{(*m)[41], (*m)[42], (*m)[43], (*m)[44]}, (*m)[46], (*m)[47] == 1};
  }
  std::pair<std::uint32_t, std::string> next_note() {
    auto m = link_.phone->next_of(0x48);
    EXPECT_TRUE(m);
    if (!m) return {};
    EXPECT_EQ(le_at(*m, 25, 4), token);
    auto length = le_at(*m, 37, 2);
    return {static_cast<std::uint32_t>(le_at(*m, 33, 4)), std::string(m->begin() + 39, m->begin() + 39 + length)};
  }

  IoThread io_;
  asio::io_context far_io_;
  LinkRig link_{io_.io(), far_io_};
  std::shared_ptr<SharedLinkWriter> writer_ = std::make_shared<SharedLinkWriter>(link_.link.writer);
  std::shared_ptr<PendingTable> pending_ = std::make_shared<PendingTable>();
  CompletionSender completions_ = core::broadcast_channel<UrbCompletion>(completions_capacity).first;
  std::shared_ptr<testkit::ManualClock> clock_ = test_clock();
  testkit::CapturedLog log_;
  BridgeContext context_ = test_bridge_context(false, log_.log());
  std::optional<UiEventReceiver> events_;
  std::vector<std::future<void>> tasks_;
};

class Executor : public HapticsRig {
 protected:
  void SetUp() override {
    HapticsRig::SetUp();
    auto [commands, command_rx] = core::mpsc_channel<HapticCommand>();
    auto [requests, request_rx] = core::mpsc_channel<HapticRequest>();
    commands_.emplace(std::move(commands));
    requests_.emplace(std::move(requests));
    tasks_.push_back(io_.spawn_cancellable(
        haptics_executor_task(std::move(command_rx), std::move(request_rx), completions_.subscribe(), links())));
  }
  std::future<std::optional<HapticReply>> command(std::optional<LevelQuad> levels, std::string motor = "",
                                                  std::string pattern = "") {
    auto [reply, answer] = core::oneshot_channel<HapticReply>();
    commands_->send(HapticCommand{std::move(motor), std::move(pattern), std::move(reply), levels});
    return io_.spawn([](core::OneshotReceiver<HapticReply> rx) -> asio::awaitable<std::optional<HapticReply>> {
      co_return co_await rx.recv();
    }(std::move(answer)));
  }
  static HapticRequest request(std::uint8_t mode, std::uint32_t id, std::uint8_t repeat = 2, std::uint32_t to = token) {
    return HapticRequest{to, id, 0x03, LevelQuad{0, 0, 80, 80}, 150, 50, repeat, mode};
  }
  std::optional<HapticCommandSender> commands_;
  std::optional<HapticRequestSender> requests_;
};

TEST_F(Executor, LevelCommandSendsTheQuadAsIs) {
  auto reply = command(LevelQuad{0, 0, 40, 0});
  EXPECT_EQ(answer_next_gip(), (Bytes{0x09, 0x00, 0x01, 0x09, 0x00, 0x0F, 0x00, 0x00, 0x28, 0x00, 0xFF, 0x00, 0xEB}));
  EXPECT_EQ(wait_result(reply), std::optional<HapticReply>("niveles"));
  auto seen = events();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (std::pair<std::string, std::string>{"haptic", R"({"lt":0,"rt":0,"lm":40,"rm":0})"}));

  auto rejected = command(LevelQuad{0, 0, 0, 10});
  answer_next_gip(-71);
  EXPECT_EQ(wait_result(rejected),
            std::optional<HapticReply>(std::unexpected(HapticFailure::said("el mando rechazó el 0x09 (status -71)"))));

  auto base = clock_->sleeps().size();
  auto lost = command(LevelQuad{0, 0, 0, 20});
  answer_next_gip(std::nullopt);
  time_out_wait(base, std::chrono::seconds(1));
  EXPECT_EQ(wait_result(lost),
            std::optional<HapticReply>(std::unexpected(HapticFailure::said("sin completion del servidor en 1 s"))));
}

TEST_F(Executor, LevelCommandsQueuedBehindAPatternCollapseToTheNewest) {
  auto pattern = command(std::nullopt, "lm", "fuerte");
  auto first = answer_next_gip(std::nullopt);  // held while three level commands queue up
  EXPECT_EQ(first[5], 0x02);
  EXPECT_EQ(first[8], 100);
  auto a = command(LevelQuad{10, 0, 0, 0});
  auto b = command(LevelQuad{20, 0, 0, 0});
  auto c = command(LevelQuad{30, 0, 0, 0});
  // The executor's inbox has taken all three before the pattern ends.
  io_.settle();
  completions_.send(UrbCompletion{static_cast<std::uint32_t>(1), 0});  // link request 1 was the first command
  auto stop = answer_next_gip();
  EXPECT_EQ(stop[8], 0);
  EXPECT_EQ(wait_result(pattern), std::optional<HapticReply>("GIP 0x09, bit 0x02"));
  EXPECT_TRUE(has_log_line(
      log_, literal("háptica por el puente: motor lm (bit de máscara 0x02), patrón fuerte: enviado") + "$"));

  auto sent = answer_next_gip();
  EXPECT_EQ(sent[6], 30);
  EXPECT_EQ(wait_result(a), std::optional<HapticReply>("sustituido"));
  EXPECT_EQ(wait_result(b), std::optional<HapticReply>("sustituido"));
  EXPECT_EQ(wait_result(c), std::optional<HapticReply>("niveles"));
  expect_nothing_more_sent();  // only the newest was sent
}

TEST_F(Executor, LevelAheadOfAPatternThenThePatternAndItsFailures) {
  // Held back by a pattern so both queue up: a level command, then a pattern command.
  auto base = clock_->sleeps().size();
  auto blocker = command(std::nullopt, "rm", "rafaga");
  answer_next_gip(std::nullopt);
  auto level = command(LevelQuad{0, 0, 5, 5});
  auto pulse = command(std::nullopt, "rm", "pulso");
  io_.settle();  // all of them in the executor's inbox
  completions_.send(UrbCompletion{1, 0});
  answer_next_gip();  // the blocker's stop step
  EXPECT_TRUE(wait_result(blocker).value());

  answer_next_gip(std::nullopt);  // the level command, never completed
  time_out_wait(base, std::chrono::seconds(1));
  EXPECT_EQ(wait_result(level), std::optional<HapticReply>(std::unexpected(HapticFailure::said("sin completion"))));

  std::vector<int> right_main;
  for (int i = 0; i < 8; ++i) {
    auto gip = answer_next_gip();
    EXPECT_EQ(gip[5], 0x01);
    right_main.push_back(gip[9]);
  }
  EXPECT_EQ(right_main, (std::vector<int>{100, 0, 100, 0, 100, 0, 100, 0}));
  EXPECT_EQ(wait_result(pulse), std::optional<HapticReply>("GIP 0x09, bit 0x01"));
  EXPECT_TRUE(has_log_line(log_, literal("patrón pulso: enviado") + "$"));

  // A second step without completion: no stop step, the failure answered and logged.
  base = clock_->sleeps().size();
  auto broken = command(std::nullopt, "lt", "pulso");
  answer_next_gip();
  answer_next_gip(std::nullopt);
  time_out_wait(base, std::chrono::seconds(2));
  EXPECT_EQ(wait_result(broken),
            std::optional<HapticReply>(std::unexpected(HapticFailure::said("sin completion del servidor en 2 s"))));
  EXPECT_TRUE(has_log_line(log_, literal("patrón pulso: falló: sin completion del servidor en 2 s") + "$"));
  expect_nothing_more_sent();

  auto unknown_motor = command(std::nullopt, "xx", "pulso");
  EXPECT_EQ(wait_result(unknown_motor),
            std::optional<HapticReply>(std::unexpected(HapticFailure::said("motor desconocido: xx"))));
  auto unknown_pattern = command(std::nullopt, "lm", "vals");
  EXPECT_EQ(wait_result(unknown_pattern),
            std::optional<HapticReply>(std::unexpected(HapticFailure::said("patrón desconocido: vals"))));
}

TEST_F(Executor, ServerRequestPulsesAndReportsEveryStep) {
  requests_->send(request(0, 9));
  std::vector<int> left_main;
  for (int step = 1; step <= 6; ++step) {
    auto gip = answer_next_gip();
    EXPECT_EQ(gip[5], 0x03);
    left_main.push_back(gip[8]);
    auto report = next_report();
    EXPECT_EQ(report.request_id, 9u);
    EXPECT_EQ(report.status, 0);
    EXPECT_EQ(report.step, step);
    EXPECT_EQ(report.last, step == 6);
  }
  EXPECT_EQ(left_main, (std::vector<int>{80, 0, 80, 0, 80, 0}));
  io_.settle();  // the request has run to its end
  EXPECT_TRUE(has_log_line(log_, literal("háptica remota #9: enviada") + "$"));
  EXPECT_TRUE(has_log_line(
      log_, literal("vibración pedida por el servidor (#9, modo 0, máscara 0x03, niveles [0, 0, 80, 80])") + "$"));
  // The sleeps between steps: 150, 50, 150, 50, 150 ms.
  std::vector<long long> step_sleeps;
  for (auto d : clock_->sleeps())
    if (d < std::chrono::seconds(1))
      step_sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  EXPECT_EQ(step_sleeps, (std::vector<long long>{150, 50, 150, 50, 150}));
}

TEST_F(Executor, ServerRequestFailuresAndOtherTokens) {
  requests_->send(request(0, 4, 2, 0xBEEF));
  auto refused = next_report();
  EXPECT_EQ(refused.status, -1);
  EXPECT_EQ(refused.step, 0);
  EXPECT_TRUE(refused.last);
  EXPECT_TRUE(
      has_log_line(log_, literal("0x41 #4 para el token 0xbeef, pero el reclamado es 0xc0de01: sin camino") + "$"));

  auto base = clock_->sleeps().size();
  requests_->send(request(0, 5));
  answer_next_gip();
  EXPECT_EQ(next_report().status, 0);
  answer_next_gip();
  EXPECT_EQ(next_report().status, 0);
  answer_next_gip(std::nullopt);
  time_out_wait(base, std::chrono::seconds(2));
  auto failed = next_report();
  EXPECT_EQ(failed.status, -3);
  EXPECT_EQ(failed.step, 3);
  EXPECT_TRUE(failed.last);
  io_.settle();
  EXPECT_TRUE(has_log_line(log_, literal("háptica remota #5: falló (status -3)") + "$"));
  expect_nothing_more_sent();  // no stop command
}

TEST_F(Executor, OneShotServerRequestsCollapseToTheNewest) {
  auto blocker = command(std::nullopt, "lm", "rafaga");
  answer_next_gip(std::nullopt);
  requests_->send(request(1, 21));
  requests_->send(request(1, 22));
  requests_->send(request(1, 23));
  io_.settle();  // all of them in the executor's inbox
  completions_.send(UrbCompletion{1, 0});
  answer_next_gip();
  EXPECT_TRUE(wait_result(blocker).value());

  auto replaced = next_report();
  EXPECT_EQ(replaced.request_id, 21u);
  EXPECT_EQ(replaced.status, 1);
  EXPECT_EQ(replaced.step, 0);
  EXPECT_TRUE(replaced.last);
  EXPECT_EQ(next_report().request_id, 22u);
  auto gip = answer_next_gip();
  EXPECT_EQ(gip, (Bytes{0x09, 0x00, 0x03, 0x09, 0x00, 0x03, 0x00, 0x00, 0x50, 0x50, 0xFF, 0x00, 0xEB}));
  auto ran = next_report();
  EXPECT_EQ(ran.request_id, 23u);
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.step, 1);
  EXPECT_TRUE(ran.last);
  expect_nothing_more_sent();
}

class VibrationControl : public HapticsRig {
 protected:
  void SetUp() override {
    HapticsRig::SetUp();
    auto [items, items_rx] = core::mpsc_channel<PhoneNotesItem>();
    items_.emplace(std::move(items));
    tasks_.push_back(
        io_.spawn_cancellable(vibration_control_task(std::move(items_rx), completions_.subscribe(), links())));
  }
  std::optional<PhoneNotesSender> items_;
};

TEST_F(VibrationControl, MirrorsThePanelAndAnswersThePhone) {
  const std::string start =
      "vibration.motor=lm;vibration.mode=off;vibration.available=1;vibration.via=bridge;pad.mouse=0";
  EXPECT_EQ(next_note(), (std::pair<std::uint32_t, std::string>{0, start}));

  items_->send(UiStateText{"vibration.motor=rt;vibration.mode=trig;vibration.available=1;vibration.via=puente"});
  EXPECT_EQ(next_note().second,
            "vibration.motor=rt;vibration.mode=trig;vibration.available=1;vibration.via=puente;pad.mouse=0");
  items_->send(UiStateText{"keyboard.show=1;keyboard.seq=3"});
  EXPECT_EQ(next_note().second,
            "vibration.motor=rt;vibration.mode=trig;vibration.available=1;vibration.via=puente;pad.mouse=0");
  EXPECT_TRUE(events().empty());

  items_->send(PhoneActionItem{" vibration.mode = main ;vibration.motor=xx", 3});
  EXPECT_EQ(next_note(),
            (std::pair<std::uint32_t, std::string>{
                3, "vibration.motor=rt;vibration.mode=main;vibration.available=1;vibration.via=puente;pad.mouse=0"}));
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{{"action", R"({"mode":"main"})"}}));

  items_->send(PhoneActionItem{"vibration.motor=xx", 4});
  EXPECT_EQ(
      next_note().second,
      "vibration.motor=rt;vibration.mode=main;vibration.available=1;vibration.via=puente;pad.mouse=0;error=unknown-action");
  items_->send(PhoneActionItem{"sticks.reset", 5});
  next_note();
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{{"action", R"({"reset":true})"}}));
}

TEST_F(VibrationControl, PhonePatternsPlayOnTheStoredMotor) {
  next_note();
  items_->send(UiStateText{"vibration.motor=xx"});  // the page may store anything: left main then
  next_note();
  items_->send(PhoneActionItem{"vibration.pattern=pulse", 7});
  for (int step = 1; step <= 8; ++step) {
    auto gip = answer_next_gip();
    EXPECT_EQ(gip[5], 0x02);
    EXPECT_EQ(gip[2], step);  // the task's own sequence byte
    auto report = next_report();
    EXPECT_EQ(report.request_id, 7u);
    EXPECT_EQ(report.step, step);
    EXPECT_EQ(report.last, step == 8);
  }
  auto answer = next_note();
  EXPECT_EQ(answer.first, 7u);
  EXPECT_EQ(answer.second,
            "vibration.motor=xx;vibration.mode=off;vibration.available=1;vibration.via=bridge;pad.mouse=0");
  auto seen = events();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), (std::pair<std::string, std::string>{"action", R"({"pattern":"pulso"})"}));
}

TEST_F(HapticsRig, LatencyTaskProbesReportsAndShowsWhileTheWindowIs) {
  context_.window_shown->store(false);
  auto state = std::make_shared<SharedClockState>();
  std::atomic<std::uint64_t> now{5'000'000};
  auto task = [](auto inner) -> asio::awaitable<void> { (void)co_await std::move(inner); };
  tasks_.push_back(io_.spawn_cancellable(task(latency_stats_task(
      writer_, state, LatencyTaskParts(context_), token, LatencyTaskOptions{clock_, [&] { return now.load(); }}))));
  for (int i = 0; i < 8; ++i) {
    auto probe = link_.phone->next();
    ASSERT_TRUE(probe);
    EXPECT_EQ((*probe)[0], 0x43);
    EXPECT_EQ(probe->size(), 41u);
    EXPECT_EQ(le_at(*probe, 29, 4), 8u);
    EXPECT_EQ(le_at(*probe, 33, 8), 5'000'000u);
  }
  // Tick 1 without an estimate: nothing sent.
  pass_sleep(8, std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return clock_->sleeps().size() > 9; }));
  expect_nothing_more_sent();

  state->with([&](ClockState& s) {
    clock_offset_sample(s, 4'999'000, 1'000'000, 5'000'000);  // rtt 1000
    note_completion_arrival(s, 42, 5'000'000);
    record_latency_sample(s, 42, 1'000'000 - 1'200, 5'000'000);
  });
  clock_->advance(std::chrono::seconds(1));  // tick 2, window hidden: the report only
  auto report = link_.phone->next();
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)[0], 0x45);
  EXPECT_EQ(le_at(*report, 35, 2), 1u);
  EXPECT_EQ(le_at(*report, 37, 4), 1700u);  // 5,000,000 - (998,800 + 3,999,500)
  EXPECT_EQ(le_at(*report, 49, 4), 1000u);
  EXPECT_EQ(le_at(*report, 61, 4), 1u);
  EXPECT_TRUE(events().empty());

  ASSERT_TRUE(eventually([&] { return clock_->sleeps().size() > 10; }));  // tick 2 is over
  EXPECT_TRUE(events().empty());
  context_.window_shown->store(true);
  for (int tick = 3; tick <= 5; ++tick) {
    pass_sleep(7 + tick, std::chrono::seconds(1));
    auto m = link_.phone->next();
    ASSERT_TRUE(m);
    if (tick == 5) {  // every fifth tick a probe goes first
      EXPECT_EQ((*m)[0], 0x43);
      m = link_.phone->next();
      ASSERT_TRUE(m);
    }
    EXPECT_EQ((*m)[0], 0x45);
    EXPECT_EQ(le_at(*m, 61, 4), 0u);  // nothing delivered since the last pass
  }
  std::vector<std::pair<std::string, std::string>> seen;
  ASSERT_TRUE(eventually([&] {
    for (auto& e : events()) seen.push_back(std::move(e));
    return seen.size() >= 3;
  }));
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(
      seen[0],
      (std::pair<std::string, std::string>{
          "latency", R"({"medianUs":1700,"p95Us":1700,"maxUs":1700,"rttMinUs":1000,"samples":1,"windowMs":5000})"}));
}

TEST(AsyncMutex, WaitersTakeTheLockInTurnAndACancelledOneNever) {
  IoThread io;
  AsyncMutex mutex;
  std::vector<int> order;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock());
  auto waiter = [&](int id) -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    order.push_back(id);
  };
  auto first = io.spawn(waiter(1));
  auto cancelled = io.spawn_cancellable(waiter(2));
  auto third = io.spawn(waiter(3));
  // Started in order: once a later job has run, all three wait for the lock.
  std::promise<void> queued;
  asio::post(io.io(), [&] { queued.set_value(); });
  queued.get_future().wait();
  io.cancel_all();
  EXPECT_THROW(wait_result(cancelled), std::exception);
  // Released from the test thread: the hold passes to the oldest waiter still there.
  asio::post(io.io(), [&] { held.reset(); });
  wait_result(first);
  wait_result(third);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace larkspool::client_vh
