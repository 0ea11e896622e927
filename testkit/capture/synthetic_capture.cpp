// The described outputs, played step by step.
#include "testkit/capture/synthetic_capture.h"

#include <cerrno>
#include <chrono>
#include <cstring>

namespace larkspool::testkit {

namespace {

using platform::CaptureFailure;
using platform::CaptureResult;

// Plays scripted screen output: a test queues steps, pictures, modes and open failures on a
// SyntheticCapture, and the code under test draws on them through the OutputCapture objects that
// open_output hands out. Such an object holds its source by shared_ptr and its output by name, so
// next_change and copy_image reach the shared state under the source's mutex. Its layout is fixed
// at the open, so a set_mode shows only in captures opened later. The SyntheticCapture must itself
// be owned by a shared_ptr, since open_output calls shared_from_this.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Rows are packed without padding: 2 by 1 gives the eight bytes 80 80 80 FF 80 80 80 FF. Widening
// to size_t first keeps the product from wrapping at 32 bits.
std::vector<std::byte> grey(std::uint32_t width, std::uint32_t height) {
  std::vector<std::byte> pixels(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    const std::uint8_t px[4] = {0x80, 0x80, 0x80, 0xFF};
    std::memcpy(pixels.data() + i * 4, px, 4);
  }
  return pixels;
}

class SyntheticOutputCapture final : public platform::OutputCapture {
 public:
  SyntheticOutputCapture(std::shared_ptr<SyntheticCapture> source, std::string output, platform::ImageLayout layout)
      : source_(std::move(source)), output_(std::move(output)), layout_(layout) {}

  platform::ImageLayout layout() const override { return layout_; }

  // Takes one step off the output's queue and never waits: an empty queue gives a Nothing step,
  // returned as an empty optional.
  CaptureResult<std::optional<platform::ScreenChange>> next_change() override {
    auto step = source_->next_step(output_);
    platform::ScreenChange change;
    switch (step.kind) {
      case SyntheticStep::Kind::Failure: return std::unexpected(step.failure);
      case SyntheticStep::Kind::Image: change.damage_at = now_ns(); break;
      case SyntheticStep::Kind::CursorOnly: break;
      case SyntheticStep::Kind::Nothing: return std::optional<platform::ScreenChange>{};
    }
    // Only Image and CursorOnly steps get here, so a cursor set on a Failure or Nothing step is
    // ignored.
    if (step.cursor) {
      change.cursor_changed = true;
      change.cursor = step.cursor->place;
      // Without a new image only the place changes, and cursor_image() keeps giving the earlier
      // one. The step is this call's own copy, so moving the image out leaves other queued copies
      // whole.
      if (step.cursor->image) {
        cursor_image_ = std::move(*step.cursor->image);
        change.new_cursor_image = true;
      }
    }
    return change;
  }

  CaptureResult<void> copy_image(std::span<std::byte> destination, std::size_t pitch) override {
    // As X: only a B, G, R, x screen is read.
    if (!layout_.format.bgrx) return std::unexpected(CaptureFailure::of(CaptureFailure::Kind::Unsupported));
    std::size_t row = std::size_t{layout_.width} * 4;
    // The last row needs its full pitch too: 100 by 10 at pitch 512 has rows of 400 bytes but
    // needs a destination of 5120.
    if (pitch < row || destination.size() < pitch * layout_.height)
      return std::unexpected(CaptureFailure::system(CaptureFailure::Kind::Refused, EINVAL));
    // A copy of exactly width * height * 4 bytes, so the row loop stays inside it and a set_image
    // meanwhile cannot mix two pictures.
    auto image = source_->image_of(output_, layout_.width, layout_.height);
    for (std::uint32_t y = 0; y < layout_.height; ++y)
      std::memcpy(destination.data() + y * pitch, image.data() + y * row, row);
    return {};
  }

  const platform::CursorImage& cursor_image() const override { return cursor_image_; }

 private:
  std::shared_ptr<SyntheticCapture> source_;
  std::string output_;
  platform::ImageLayout layout_;
  platform::CursorImage cursor_image_;
};

}  // namespace

SyntheticCapture::SyntheticCapture(std::vector<SyntheticOutput> outputs) : outputs_(std::move(outputs)) {
  for (const auto& output : outputs_) states_[output.name];
}

// A name that is not among the outputs gets a state here, but opening it is still Gone, because
// open_output goes by outputs_.
void SyntheticCapture::push(const std::string& output, SyntheticStep step, std::size_t times) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < times; ++i) states_[output].steps.push_back(step);
}

// The size is not checked here: image_of compares it at each read and gives grey when it does not
// fit.
void SyntheticCapture::set_image(const std::string& output, std::vector<std::byte> pixels) {
  std::lock_guard lock(mutex_);
  states_[output].image = std::move(pixels);
}

void SyntheticCapture::set_snapshot(const std::string& output, std::vector<std::byte> bgra) {
  std::lock_guard lock(mutex_);
  states_[output].snapshot = std::move(bgra);
}

// The top left corner stays and the other edges move: left 1920 with width 1280 puts right at
// 3200. Other outputs are not shifted, and a stored picture of the old size gives way to grey.
void SyntheticCapture::set_mode(const std::string& output, std::uint32_t width, std::uint32_t height,
                                platform::ScreenFormat format) {
  std::lock_guard lock(mutex_);
  for (auto& o : outputs_) {
    if (o.name != output) continue;
    o.rect.right = o.rect.left + static_cast<std::int32_t>(width);
    o.rect.bottom = o.rect.top + static_cast<std::int32_t>(height);
    o.format = format;
  }
}

// Replaces what was left of an earlier count rather than adding to it; a count of 0 lets opens
// succeed again.
void SyntheticCapture::fail_opens(const std::string& output, std::size_t count, platform::CaptureFailure failure) {
  std::lock_guard lock(mutex_);
  states_[output].open_failures = count;
  states_[output].open_failure = failure;
}

std::size_t SyntheticCapture::snapshots_taken() const {
  std::lock_guard lock(mutex_);
  return snapshots_;
}

std::size_t SyntheticCapture::captures_opened(const std::string& output) const {
  std::lock_guard lock(mutex_);
  auto it = states_.find(output);
  return it == states_.end() ? 0 : it->second.opened;
}

// After fail_opens with a count of 2 and three tries, this gives 3 and captures_opened gives 1.
std::size_t SyntheticCapture::open_requests(const std::string& output) const {
  std::lock_guard lock(mutex_);
  auto it = states_.find(output);
  return it == states_.end() ? 0 : it->second.open_requests;
}

CaptureResult<std::vector<platform::CaptureOutput>> SyntheticCapture::outputs() {
  std::lock_guard lock(mutex_);
  std::vector<platform::CaptureOutput> listed;
  for (const auto& o : outputs_) listed.push_back({o.name, o.rect});
  return listed;
}

CaptureResult<std::unique_ptr<platform::OutputCapture>> SyntheticCapture::open_output(std::string_view output) {
  std::lock_guard lock(mutex_);
  for (const auto& o : outputs_) {
    if (o.name != output) continue;
    auto& s = states_[o.name];
    ++s.open_requests;
    if (s.open_failures > 0) {
      --s.open_failures;
      return std::unexpected(s.open_failure);
    }
    ++s.opened;
    platform::ImageLayout layout{static_cast<std::uint32_t>(o.rect.width()),
                                 static_cast<std::uint32_t>(o.rect.height()), o.format};
    // Made while the mutex is held, so the constructor must not call back into the source: the
    // mutex is not recursive.
    return std::unique_ptr<platform::OutputCapture>(
        std::make_unique<SyntheticOutputCapture>(shared_from_this(), o.name, layout));
  }
  return std::unexpected(CaptureFailure::of(CaptureFailure::Kind::Gone));
}

// The area must equal an output's rectangle exactly; a part of one, or a span over two, gives
// nullopt. Only snapshots that return pixels are counted.
std::optional<std::vector<std::byte>> SyntheticCapture::snapshot(const platform::DesktopRect& area) {
  std::lock_guard lock(mutex_);
  for (const auto& o : outputs_) {
    if (!(o.rect == area)) continue;
    if (!o.format.bgrx) return std::nullopt;
    ++snapshots_;
    const auto& s = states_[o.name];
    if (s.snapshot.size() == std::size_t(area.width()) * area.height() * 4) return s.snapshot;
    return grey(area.width(), area.height());
  }
  return std::nullopt;
}

SyntheticStep SyntheticCapture::next_step(const std::string& output) {
  std::lock_guard lock(mutex_);
  auto& steps = states_[output].steps;
  if (steps.empty()) return {};
  // Copied out, so the caller works on the step after the lock is gone.
  auto step = steps.front();
  steps.pop_front();
  return step;
}

std::vector<std::byte> SyntheticCapture::image_of(const std::string& output, std::uint32_t width,
                                                  std::uint32_t height) {
  std::lock_guard lock(mutex_);
  const auto& image = states_[output].image;
  if (image.size() == std::size_t{width} * height * 4) return image;
  return grey(width, height);
}

}  // namespace larkspool::testkit
