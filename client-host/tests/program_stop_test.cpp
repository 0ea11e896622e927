#include "client-host/program_stop.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <regex>

#include <gtest/gtest.h>

#include "testkit/eventually.h"
#include "testkit/log/captured_log.h"

namespace larkspool::client_host {
namespace {

using namespace std::chrono_literals;

class ProgramStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the program does before its first thread; the old mask comes back for the next test.
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_BLOCK, &none, &saved_);
    ProgramStop::block_stop_signals();
  }
  void TearDown() override {
    // A signal left pending would reach the runner once unblocked.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGTERM) || sigismember(&pending, SIGINT));
    ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  bool has_line(const std::regex& pattern) const {
    for (const auto& line : log_.lines())
      if (std::regex_search(line, pattern)) return true;
    return false;
  }
  sigset_t saved_;
  testkit::CapturedLog log_;
};

// Each signal, sent to the whole process, reaches the signal thread alone: the stop is asked once
// with its name, its wake-up runs once, and the second signal changes nothing.
TEST_F(ProgramStopTest, EachStopSignalAsksTheStopOnce) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    log_.clear();
    std::atomic<int> wakes{0};
    {
      ProgramStop stop(log_.log(), 1h, [] { ADD_FAILURE() << "the limit passed"; });
      ASSERT_TRUE(stop.listen_for_signals());
      stop.set_wake([&] { ++wakes; });
      ASSERT_EQ(::kill(::getpid(), signal), 0);
      stop.wait();
      EXPECT_TRUE(stop.requested());
      int other = signal == SIGTERM ? SIGINT : SIGTERM;
      ASSERT_EQ(::kill(::getpid(), other), 0);
      std::string name = signal == SIGTERM ? "SIGTERM" : "SIGINT";
      std::string other_name = signal == SIGTERM ? "SIGINT" : "SIGTERM";
      // The second one reaches the signal thread; wait for it before ending that thread.
      ASSERT_TRUE(testkit::eventually([&] { return stop.requests() == 2; }));
      EXPECT_TRUE(has_line(std::regex("parada: " + name + "; el programa termina en orden")));
      EXPECT_TRUE(has_line(std::regex("parada: " + other_name + " llega con la parada ya en marcha")));
      stop.finished();
    }
    EXPECT_EQ(wakes.load(), 1);
  }
}

// A wake-up set after the stop was asked runs at once; Quit asks the same stop.
TEST_F(ProgramStopTest, AWakeSetAfterTheRequestRunsAtOnce) {
  ProgramStop stop(log_.log(), 1h, [] { ADD_FAILURE() << "the limit passed"; });
  stop.request("Salir");
  bool woken = false;
  stop.set_wake([&] { woken = true; });
  EXPECT_TRUE(woken);
  stop.finished();
}

// A stop that outlives its limit names the step it was in before the last resort; a finished one
// never reaches it.
TEST_F(ProgramStopTest, ALateStopSaysWhatItWaitedFor) {
  {
    std::promise<void> resorted;
    ProgramStop stop(log_.log(), 1ms, [&] { resorted.set_value(); });
    stop.waiting_for("el hilo del puente");
    stop.request("SIGTERM");
    resorted.get_future().get();
    EXPECT_TRUE(has_line(
        std::regex("parada: no terminó en 0 s; seguía esperando a el hilo del puente; el programa sale igualmente")));
  }
  log_.clear();
  // The bridge stopping beside a main thread still making the window: the line names both, and a
  // thread done beside names nothing more.
  for (bool beside_done : {false, true}) {
    std::promise<void> resorted;
    ProgramStop stop(log_.log(), 1ms, [&] { resorted.set_value(); });
    stop.waiting_for("la ventana");
    stop.waiting_beside("el host de streaming");
    if (beside_done) stop.waiting_beside({});
    stop.request("SIGTERM");
    resorted.get_future().get();
    EXPECT_TRUE(
        has_line(std::regex(beside_done ? "seguía esperando a la ventana; el programa"
                                        : "seguía esperando a la ventana y a el host de streaming; el programa")))
        << beside_done;
    log_.clear();
  }
  {
    ProgramStop stop(log_.log(), 1ms, [] { ADD_FAILURE() << "a finished stop reached its last resort"; });
    stop.finished();
    stop.request("SIGTERM");
  }
  EXPECT_FALSE(has_line(std::regex("no terminó")));
}

}  // namespace
}  // namespace larkspool::client_host
