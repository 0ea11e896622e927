// An owner's last steps run to their end, and a cancellation heard meanwhile is honoured after.
#include "core/async/last_steps.h"

#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "core/async/notify.h"
#include "testkit/eventually.h"

namespace larkspool::core {
namespace {

enum class Body { Returns, WaitsForever, Throws };
enum class Outcome { Value, Cancelled, BodysError };

struct LastStepsCase {
  const char* name;
  Body body;
  bool cancel_during_body;
  bool cancel_during_last;
  Outcome outcome;
};
constexpr LastStepsCase last_steps_cases[] = {
    {"left alone", Body::Returns, false, false, Outcome::Value},
    {"cancelled during the last steps", Body::Returns, false, true, Outcome::Cancelled},
    {"cancelled during the body, then again", Body::WaitsForever, true, true, Outcome::Cancelled},
    {"the body failed, then cancelled", Body::Throws, false, true, Outcome::BodysError},
};

// Two workers on `io`, stopped and joined however the case ends.
struct Workers {
  explicit Workers(asio::io_context& io) : io(io) {
    for (auto& thread : threads) thread = std::thread([&io] { io.run(); });
  }
  ~Workers() {
    guard.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
  }
  asio::io_context& io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread threads[2];
};

TEST(LastSteps, RunToTheirEndAndACancellationHeardMeanwhileIsHonouredAfter) {
  for (const auto& c : last_steps_cases) {
    SCOPED_TRACE(c.name);
    // What the tasks use is made before the runtime, so a frame it destroys unfinished finds it.
    std::promise<void> body_waits, last_started;
    NotifyOne never, release;
    bool last_ended = false;  // set on the strand, read once the caller has ended
    auto body = [&]() -> asio::awaitable<int> {
      if (c.body == Body::Throws) throw std::runtime_error("the body failed");
      if (c.body == Body::WaitsForever) {
        body_waits.set_value();
        co_await never.wait();
      }
      co_return 7;
    };
    auto last = [&]() -> asio::awaitable<void> {
      last_started.set_value();
      co_await release.wait();
      last_ended = true;
    };
    asio::cancellation_signal stop;
    asio::io_context io;
    auto strand = asio::make_strand(io);
    Workers workers(io);

    auto caller = asio::co_spawn(strand, with_last_steps(body(), last()),
                                 asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    // Posted to the strand the caller runs on, each lands while the caller is parked.
    if (c.cancel_during_body) {
      ASSERT_EQ(body_waits.get_future().wait_for(testkit::wait_guard), std::future_status::ready);
      asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
    }
    ASSERT_EQ(last_started.get_future().wait_for(testkit::wait_guard), std::future_status::ready);
    asio::post(strand, [&, cancel = c.cancel_during_last] {
      if (cancel) stop.emit(asio::cancellation_type::terminal);
      release.notify_one();
    });
    ASSERT_EQ(caller.wait_for(testkit::wait_guard), std::future_status::ready);
    EXPECT_TRUE(last_ended);
    switch (c.outcome) {
      case Outcome::Value: EXPECT_EQ(caller.get(), 7); break;
      case Outcome::Cancelled: EXPECT_THROW(caller.get(), asio::system_error); break;
      case Outcome::BodysError: EXPECT_THROW(caller.get(), std::runtime_error); break;
    }
  }
}

}  // namespace
}  // namespace larkspool::core
