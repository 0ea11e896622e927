// Thread names, priority and precise sleeps (in place of MMCSS, thread priority and waitable timers).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/clocks/thread_clock.h"

namespace larkspool::platform {

// The program keeps the full name (log lines and panic texts use it); the kernel gets the first
// 15 bytes, cut on a UTF-8 character boundary. Names the calling thread.
void set_current_thread_name(std::string full_name);

// The calling thread's full name; "main" for the main thread and "?" for other threads never named.
std::string current_thread_name();

// Best effort: nice -10 for the calling thread. False when the system refused (no privilege); the
// thread then keeps its priority.
bool raise_current_thread_priority();
bool current_thread_priority_is_raised();

// The calling thread's scheduling, as the system has it: real time (FIFO or round robin), else by
// its nice value: -10 or lower high, below 0 above normal.
enum class ThreadClass { Normal, AboveNormal, High, Realtime };
ThreadClass current_thread_class();
// Best effort: the calling thread to High (nice -10), else to AboveNormal (nice -5); a thread that
// is already there is left alone, and real time is never asked for. The class it has afterwards.
// Threads it starts later inherit it.
ThreadClass raise_thread_class();
// The calling thread's nice value (0 when the system does not say).
int current_thread_nice();

// Sleeps until the monotonic deadline (steady_clock); a past deadline returns at once.
void sleep_until(std::chrono::steady_clock::time_point deadline);

// The calling thread's timer slack goes down to 1 µs, so its timed sleeps end when asked (a paced
// sender's). Best effort; false when the system refused.
bool tighten_timer_slack();

// Sleeps with the monotonic timer until `margin` before the deadline, then spins with a processor
// pause until it is reached. Returns the instant read at the end.
std::chrono::steady_clock::time_point sleep_then_spin_until(std::chrono::steady_clock::time_point deadline,
                                                            std::chrono::nanoseconds margin);

// The steady clock of a thread that must meet its times: a block until a time sleeps on the
// monotonic timer until `spin_margin` before it and spins the rest (sleep_then_spin_until); a block
// for a length is a plain sleep on the timer.
class PacingClock final : public core::ThreadClock {
 public:
  explicit PacingClock(std::chrono::nanoseconds spin_margin) : spin_margin_(spin_margin) {}
  time_point now() override;
  void block_until(time_point when) override;
  void block_for(duration length) override;

 private:
  std::chrono::nanoseconds spin_margin_;
};

// The first bytes of name that fit the kernel's 15, never splitting a UTF-8 character.
std::string kernel_thread_name(std::string_view name);

}  // namespace larkspool::platform
