// Thread names, priority and monotonic sleeps on Linux.
#include "platform/process/thread.h"

#include <sys/prctl.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/log/panic.h"

namespace larkspool::platform {

namespace {

// The kernel keeps 16 bytes with the terminator; pthread_setname_np refuses a longer name outright
// instead of cutting it.
constexpr std::size_t kernel_name_bytes = 15;
constexpr int raised_nice = -10;
constexpr int above_normal_nice = -5;

// UTF-8 bytes of the form 10xxxxxx: in C3 A9, A9 matches and C3, which begins the character, does
// not.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string kernel_thread_name(std::string_view name) {
  if (name.size() <= kernel_name_bytes) return std::string(name);
  // name[cut] is the first byte dropped, so the loop backs up until that byte begins a character.
  // With 14 ASCII letters and a two-byte character, cut goes from 15 to 14 and the whole character
  // is dropped.
  std::size_t cut = kernel_name_bytes;
  while (cut > 0 && is_continuation_byte(name[cut])) --cut;
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string full_name) {
  pthread_setname_np(pthread_self(), kernel_thread_name(full_name).c_str());
  core::remember_thread_name(std::move(full_name));
}

std::string current_thread_name() { return core::thread_name(); }

bool raise_current_thread_priority() {
  // Linux keeps a nice value per thread, so this leaves the rest of the process alone.
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), raised_nice) == 0;
}

bool current_thread_priority_is_raised() {
  // -1 is also a valid nice value, so only errno, cleared beforehand, tells a failure apart.
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  return errno == 0 && nice < 0;
}

ThreadClass current_thread_class() {
  int policy = ::sched_getscheduler(0);
  // Checked first because the nice value has no effect under these policies.
  if (policy == SCHED_FIFO || policy == SCHED_RR) return ThreadClass::Realtime;
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (errno != 0 || nice >= 0) return ThreadClass::Normal;
  return nice <= raised_nice ? ThreadClass::High : ThreadClass::AboveNormal;
}

ThreadClass raise_thread_class() {
  auto id = static_cast<id_t>(::gettid());
  // The class is read again after a refusal so that a thread already at -7, say, is not lowered to
  // -5. Relies on ThreadClass ascending with priority.
  if (current_thread_class() < ThreadClass::High && ::setpriority(PRIO_PROCESS, id, raised_nice) != 0 &&
      current_thread_class() < ThreadClass::AboveNormal)
    (void)::setpriority(PRIO_PROCESS, id, above_normal_nice);
  return current_thread_class();
}

int current_thread_nice() {
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  return errno == 0 ? nice : 0;
}

void sleep_until(std::chrono::steady_clock::time_point deadline) {
  // steady_clock is CLOCK_MONOTONIC in libstdc++.
  auto since_epoch = deadline.time_since_epoch();
  // A negative tv_sec would be rejected, and such a deadline has passed anyway.
  if (since_epoch.count() < 0) return;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  timespec when{};
  when.tv_sec = static_cast<time_t>(seconds.count());
  when.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
  // The error is the return value, not errno. As the time is absolute, restarting after a signal
  // does not lengthen the sleep.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
  }
}

bool tighten_timer_slack() { return ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0) == 0; }

std::chrono::steady_clock::time_point sleep_then_spin_until(std::chrono::steady_clock::time_point deadline,
                                                            std::chrono::nanoseconds margin) {
  auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return now;
  // With 1 ms left and a 200 µs margin, this sleeps about 800 µs and spins the rest, absorbing a
  // late wake-up of up to the margin.
  if (deadline - now > margin) sleep_until(deadline - margin);
  while ((now = std::chrono::steady_clock::now()) < deadline) __builtin_ia32_pause();
  return now;
}

PacingClock::time_point PacingClock::now() { return std::chrono::steady_clock::now(); }

void PacingClock::block_until(time_point when) { sleep_then_spin_until(when, spin_margin_); }

// No spin here, so the wake-up may come late by the timer slack and scheduling delay.
void PacingClock::block_for(duration length) { sleep_until(std::chrono::steady_clock::now() + length); }

}  // namespace larkspool::platform
