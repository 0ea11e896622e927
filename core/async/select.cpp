// The select's random start and its loop side.
#include "core/async/select.h"

#include <random>

#include "core/async/task.h"

namespace larkspool::core {

namespace detail {

namespace {

// xorshift128+, one per thread: cheap enough to draw at every turn of a loop.
struct Xorshift {
  std::uint64_t a, b;
  Xorshift() {
    std::random_device device;
    a = (std::uint64_t{device()} << 32) | device();
    b = (std::uint64_t{device()} << 32) | device() | 1;
  }
  std::uint64_t next() {
    std::uint64_t t = a;
    const std::uint64_t s = b;
    a = s;
    t ^= t << 23;
    t ^= t >> 17;
    t ^= s ^ (s >> 26);
    b = t;
    return a + b;
  }
};

}  // namespace

std::size_t random_index(std::size_t count) {
  thread_local Xorshift generator;
  // The high half of a 64x64 product: uniform enough for any count, and never out of range.
  return static_cast<std::size_t>((static_cast<unsigned __int128>(generator.next()) * count) >> 64);
}

void source_ended(std::exception_ptr error, const Log& log) { log_unless_cancelled(error, log); }

}  // namespace detail

asio::awaitable<void> Select::handle_one() {
  for (;;) {
    if (auto branch = pick()) {
      co_await branch->handle();
      co_return;
    }
    co_await wake_->wait();
  }
}

void Select::stop() {
  if (std::exchange(stopped_, true)) return;
  for (auto& branch : branches_) branch->stop();
}

std::shared_ptr<detail::SelectBranch> Select::pick() {
  for (std::size_t i = 0; i < first_count_; ++i)
    if (branches_[i]->ready()) return branches_[i];
  const std::size_t count = branches_.size() - first_count_;
  if (count == 0) return nullptr;
  const std::size_t start = detail::random_index(count);
  for (std::size_t k = 0; k < count; ++k) {
    auto& branch = branches_[first_count_ + (start + k) % count];
    if (branch->ready()) return branch;
  }
  return nullptr;
}

}  // namespace larkspool::core
