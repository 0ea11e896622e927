// The synthetic outputs: described by a test, played step by step.
#include "platform/capture/capture_synthetic.h"

#include <chrono>
#include <cstring>

namespace larkspool::platform {

namespace {

// Plays scripted outputs to the capture code without a real screen. The source keeps a queue of
// steps, pictures and counters per device name, all behind one mutex. A test fills them, and
// duplicate_output and start_graphics_capture hand out objects that share ownership of the source
// and take one step from it per poll. Pixels are looked up only when a frame is copied, so the
// image set at that moment is the one delivered. Two objects open on the same device draw from the
// same queue, so a step reaches just one of them.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Mid-grey in the format: what an output shows when the test gave it no picture.
std::vector<std::byte> grey_image(std::uint32_t width, std::uint32_t height, std::uint32_t format) {
  std::uint32_t bytes = capture_format_bytes(format);
  // The vector starts zeroed, so a format that matches none of the branches below stays all zero.
  std::vector<std::byte> pixels(std::size_t{width} * height * bytes);
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    std::byte* p = pixels.data() + i * bytes;
    if (format == capture_format::bgra8) {
      const std::uint8_t px[4] = {0x80, 0x80, 0x80, 0xFF};
      std::memcpy(p, px, 4);
    } else if (format == capture_format::rgba16_float) {
      const std::uint16_t px[4] = {0x3800, 0x3800, 0x3800, 0x3C00};  // 0.5, alpha 1.0
      std::memcpy(p, px, 8);
    } else if (format == capture_format::rgb10a2) {
      // Ten bits per colour from the lowest bit up, then two bits of alpha: 512 of 1023 is about
      // half and 3 is full alpha, which packs to 0xE0080200.
      const std::uint32_t px = 512u | (512u << 10) | (512u << 20) | (3u << 30);
      std::memcpy(p, &px, 4);
    }
  }
  return pixels;
}

// Copies a tightly packed image into rows that start `pitch` bytes apart, leaving any padding
// untouched. The image must hold width * height pixels of the format, which is what image_of
// returns.
CaptureResult<void> copy_rows(const std::vector<std::byte>& image, std::uint32_t width, std::uint32_t height,
                              std::uint32_t format, std::span<std::byte> destination, std::size_t pitch) {
  std::size_t row = std::size_t{width} * capture_format_bytes(format);
  // Must come before the size check, where height - 1 would wrap around for zero.
  if (height == 0) return {};
  // The last row needs no padding after it: 2x3 pixels of 4 bytes with a pitch of 16 need 16 * 2 +
  // 8 = 40 bytes, not 48.
  if (pitch < row || destination.size() < pitch * (height - 1) + row)
    return std::unexpected(capture_status::invalid_arg);
  for (std::uint32_t y = 0; y < height; ++y) std::memcpy(destination.data() + y * pitch, image.data() + y * row, row);
  return {};
}

// One open duplication of an output. Its description is a copy made at opening, so after set_mode
// it still reports and copies the old size and format; only a new duplication sees the new mode.
class SyntheticDuplication final : public OutputDuplication {
 public:
  SyntheticDuplication(std::shared_ptr<SyntheticCaptureSource> source, std::string device, DuplicationDesc desc)
      : source_(std::move(source)), device_(std::move(device)), desc_(desc) {}

  DuplicationDesc desc() const override { return desc_; }

  CaptureResult<DuplicatedFrame> acquire_next_frame() override {
    auto step = source_->next_step(device_);
    DuplicatedFrame frame;
    switch (step.kind) {
      case SyntheticStep::Kind::Failure: return std::unexpected(step.failure);
      case SyntheticStep::Kind::Image: frame.last_present_time = now_ns(); break;
      // last_present_time keeps its default here, which sets a pointer-only frame apart from one
      // with a new image.
      case SyntheticStep::Kind::PointerOnly: break;
      // Nothing, WrongSize and ItemClosed all look like a timeout to a duplication, and the step
      // is used up all the same.
      default: return std::unexpected(capture_status::wait_timeout);
    }
    // A shape belongs to the frame that brought it, so each acquired frame drops the previous one.
    // A failure or timeout returns earlier and leaves it in place.
    shape_ = {};
    if (step.pointer) {
      frame.last_mouse_update_time = now_ns();
      frame.pointer_x = step.pointer->x;
      frame.pointer_y = step.pointer->y;
      frame.pointer_visible = step.pointer->visible;
      if (step.pointer->shape) {
        shape_ = *step.pointer->shape;
        // The step is this call's own copy, so its bytes can be moved out without touching the
        // script.
        shape_bytes_ = std::move(step.pointer->shape_bytes);
        frame.pointer_shape_size = static_cast<std::uint32_t>(shape_bytes_.size());
      }
    }
    return frame;
  }

  CaptureResult<void> copy_frame(std::span<std::byte> destination, std::size_t pitch) override {
    auto image = source_->image_of(device_, desc_.width, desc_.height, desc_.format);
    return copy_rows(image, desc_.width, desc_.height, desc_.format, destination, pitch);
  }

  CaptureResult<PointerShapeInfo> frame_pointer_shape(std::span<std::byte> buffer) override {
    if (!shape_) return std::unexpected(capture_status::invalid_arg);
    // Copies no more than the buffer holds; pointer_shape_size of the frame tells the caller how
    // much room the whole shape takes.
    std::memcpy(buffer.data(), shape_bytes_.data(), std::min(buffer.size(), shape_bytes_.size()));
    return *shape_;
  }

  // No resource is held between acquiring and releasing, so there is nothing to give back.
  CaptureResult<void> release_frame() override { return {}; }

 private:
  std::shared_ptr<SyntheticCaptureSource> source_;
  std::string device_;
  DuplicationDesc desc_;
  std::optional<PointerShapeInfo> shape_;
  std::vector<std::byte> shape_bytes_;
};

// One running graphics capture, with size and format fixed at its start. pending_ is set by a poll
// that brings a picture and cleared by copying or closing, so a frame can be copied once and a
// second copy_frame gives invalid_arg.
class SyntheticGraphicsCapture final : public GraphicsCapture {
 public:
  SyntheticGraphicsCapture(std::shared_ptr<SyntheticCaptureSource> source, std::string device, std::uint32_t width,
                           std::uint32_t height, std::uint32_t format)
      : source_(std::move(source)), device_(std::move(device)), width_(width), height_(height), format_(format) {}

  bool closed() const override {
    // Asking can consume a step, so closed_ is mutable and remembers the answer: once closed, the
    // capture stays closed and takes no further ItemClosed steps here.
    if (!closed_ && source_->take_item_closed(device_)) closed_ = true;
    return closed_;
  }

  CaptureResult<std::optional<std::pair<std::uint32_t, std::uint32_t>>> try_get_next_frame() override {
    auto step = source_->next_step(device_);
    switch (step.kind) {
      case SyntheticStep::Kind::Failure: return std::unexpected(step.failure);
      case SyntheticStep::Kind::Image: pending_ = true; return std::pair{width_, height_};
      // Only the reported size differs; copy_frame still delivers width_ by height_ pixels.
      case SyntheticStep::Kind::WrongSize: pending_ = true; return std::pair{step.width, step.height};
      case SyntheticStep::Kind::ItemClosed: closed_ = true; return std::nullopt;
      default: return std::nullopt;
    }
  }

  CaptureResult<void> copy_frame(std::span<std::byte> destination, std::size_t pitch) override {
    if (!pending_) return std::unexpected(capture_status::invalid_arg);
    pending_ = false;
    auto image = source_->image_of(device_, width_, height_, format_);
    return copy_rows(image, width_, height_, format_, destination, pitch);
  }

  void close_frame() override { pending_ = false; }

 private:
  std::shared_ptr<SyntheticCaptureSource> source_;
  std::string device_;
  std::uint32_t width_, height_, format_;
  bool pending_ = false;
  mutable bool closed_ = false;
};

}  // namespace

// Gives each described output an empty script. State is keyed by device name alone, so outputs
// with the same name would share one script and one set of counters.
SyntheticCaptureSource::SyntheticCaptureSource(std::vector<SyntheticAdapter> adapters)
    : adapters_(std::move(adapters)) {
  for (const auto& adapter : adapters_)
    for (const auto& output : adapter.outputs) states_[output.device_name];
}

// The caller must hold mutex_, which is not recursive, so the private helpers do not lock. An
// unknown name gets a fresh entry rather than an error.
SyntheticOutputState& SyntheticCaptureSource::state(const std::string& device) { return states_[device]; }

// Needs mutex_ held. Null for an unknown name, in which case set_mode and set_attached change
// nothing.
SyntheticOutput* SyntheticCaptureSource::find_output(const std::string& device) {
  for (auto& adapter : adapters_)
    for (auto& output : adapter.outputs)
      if (output.device_name == device) return &output;
  return nullptr;
}

// Needs mutex_ held. The adapter index is checked first because the output check indexes with it.
const SyntheticOutput* SyntheticCaptureSource::output_at(std::uint32_t adapter, std::uint32_t output) const {
  if (adapter >= adapters_.size() || output >= adapters_[adapter].outputs.size()) return nullptr;
  return &adapters_[adapter].outputs[output];
}

void SyntheticCaptureSource::push(const std::string& device, SyntheticStep step, std::size_t times) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < times; ++i) state(device).steps.push_back(step);
}

void SyntheticCaptureSource::set_image(const std::string& device, std::vector<std::byte> pixels) {
  std::lock_guard lock(mutex_);
  state(device).image = std::move(pixels);
}

void SyntheticCaptureSource::set_snapshot(const std::string& device, std::vector<std::byte> bgra) {
  std::lock_guard lock(mutex_);
  state(device).snapshot = std::move(bgra);
}

// Keeps the top-left corner and moves the other two edges: an output at left 1920 set to width
// 1280 ends at 3200. Neighbouring outputs are not shifted.
void SyntheticCaptureSource::set_mode(const std::string& device, std::uint32_t width, std::uint32_t height,
                                      std::uint32_t format) {
  std::lock_guard lock(mutex_);
  if (auto* output = find_output(device)) {
    output->rect.right = output->rect.left + static_cast<std::int32_t>(width);
    output->rect.bottom = output->rect.top + static_cast<std::int32_t>(height);
    output->format = format;
  }
}

void SyntheticCaptureSource::set_attached(const std::string& device, bool attached) {
  std::lock_guard lock(mutex_);
  if (auto* output = find_output(device)) output->attached = attached;
}

// Replaces any failures still outstanding instead of adding to them, so a count of 0 cancels them.
void SyntheticCaptureSource::fail_duplications(const std::string& device, std::size_t count, CaptureStatus status) {
  std::lock_guard lock(mutex_);
  state(device).duplication_failures = count;
  state(device).duplication_status = status;
}

void SyntheticCaptureSource::fail_graphics_starts(const std::string& device, std::size_t count, CaptureStatus status) {
  std::lock_guard lock(mutex_);
  state(device).graphics_failures = count;
  state(device).graphics_status = status;
}

std::size_t SyntheticCaptureSource::repaint_requests() const {
  std::lock_guard lock(mutex_);
  return repaints_;
}

std::size_t SyntheticCaptureSource::snapshots_taken() const {
  std::lock_guard lock(mutex_);
  return snapshots_;
}

std::size_t SyntheticCaptureSource::duplications_opened(const std::string& device) const {
  std::lock_guard lock(mutex_);
  // Uses find because operator[] would insert an entry, which a const method cannot do; an unknown
  // device counts as 0.
  auto it = states_.find(device);
  return it == states_.end() ? 0 : it->second.duplications;
}

std::size_t SyntheticCaptureSource::duplication_requests(const std::string& device) const {
  std::lock_guard lock(mutex_);
  auto it = states_.find(device);
  return it == states_.end() ? 0 : it->second.duplication_requests;
}

std::size_t SyntheticCaptureSource::graphics_captures_started(const std::string& device) const {
  std::lock_guard lock(mutex_);
  auto it = states_.find(device);
  return it == states_.end() ? 0 : it->second.graphics_starts;
}

std::uint32_t SyntheticCaptureSource::adapter_count() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::uint32_t>(adapters_.size());
}

CaptureResult<AdapterDesc> SyntheticCaptureSource::adapter_desc(std::uint32_t adapter) const {
  std::lock_guard lock(mutex_);
  if (adapter >= adapters_.size()) return std::unexpected(capture_status::not_found);
  const auto& a = adapters_[adapter];
  if (a.desc_failure) return std::unexpected(*a.desc_failure);
  return AdapterDesc{a.description, a.software};
}

std::uint32_t SyntheticCaptureSource::output_count(std::uint32_t adapter) const {
  std::lock_guard lock(mutex_);
  return adapter < adapters_.size() ? static_cast<std::uint32_t>(adapters_[adapter].outputs.size()) : 0;
}

CaptureResult<OutputDesc> SyntheticCaptureSource::output_desc(std::uint32_t adapter, std::uint32_t output) const {
  std::lock_guard lock(mutex_);
  const auto* o = output_at(adapter, output);
  if (o == nullptr) return std::unexpected(capture_status::not_found);
  if (o->desc_failure) return std::unexpected(*o->desc_failure);
  // Numbers outputs across all adapters in order: if adapter 0 has two outputs, the first of
  // adapter 1 is base + 2. start_graphics_capture counts the same way, so the two must change
  // together.
  std::uint64_t flat = 0;
  for (std::uint32_t a = 0; a < adapter; ++a) flat += adapters_[a].outputs.size();
  return OutputDesc{o->device_name, o->rect, o->attached, synthetic_monitor_base + flat + output};
}

CaptureResult<OutputColourDesc> SyntheticCaptureSource::output_colour(std::uint32_t adapter,
                                                                      std::uint32_t output) const {
  std::lock_guard lock(mutex_);
  const auto* o = output_at(adapter, output);
  // A missing output and one without a colour description give the same answer.
  if (o == nullptr || !o->colour) return std::unexpected(capture_status::unsupported);
  return *o->colour;
}

CaptureResult<std::unique_ptr<OutputDuplication>> SyntheticCaptureSource::duplicate_output(std::uint32_t adapter,
                                                                                           std::uint32_t output) {
  std::lock_guard lock(mutex_);
  const auto* o = output_at(adapter, output);
  if (o == nullptr) return std::unexpected(capture_status::not_found);
  auto& s = state(o->device_name);
  // Counted before the scripted failures: after fail_duplications with a count of 2, three calls
  // add 3 requests but only 1 opened duplication.
  ++s.duplication_requests;
  if (s.duplication_failures > 0) {
    --s.duplication_failures;
    return std::unexpected(s.duplication_status);
  }
  ++s.duplications;
  DuplicationDesc desc{static_cast<std::uint32_t>(o->rect.width()), static_cast<std::uint32_t>(o->rect.height()),
                       o->format, true};
  // shared_from_this throws unless a shared_ptr already owns the source. Building the object under
  // the lock cannot deadlock, since its constructor does not call back into the source.
  return std::unique_ptr<OutputDuplication>(
      std::make_unique<SyntheticDuplication>(shared_from_this(), o->device_name, desc));
}

CaptureResult<std::unique_ptr<GraphicsCapture>> SyntheticCaptureSource::start_graphics_capture(std::uint64_t monitor,
                                                                                               std::uint32_t width,
                                                                                               std::uint32_t height) {
  std::lock_guard lock(mutex_);
  std::uint64_t flat = synthetic_monitor_base;
  for (const auto& adapter : adapters_) {
    for (const auto& o : adapter.outputs) {
      // The count advances for every output, matching or not, detached ones included, so it stays
      // in step with the numbers output_desc gives.
      if (flat++ != monitor) continue;
      auto& s = state(o.device_name);
      if (s.graphics_failures > 0) {
        --s.graphics_failures;
        return std::unexpected(s.graphics_status);
      }
      ++s.graphics_starts;
      return std::unique_ptr<GraphicsCapture>(
          std::make_unique<SyntheticGraphicsCapture>(shared_from_this(), o.device_name, width, height, o.format));
    }
  }
  return std::unexpected(capture_status::not_found);
}

// The area must equal an output's rectangle exactly; a part of one, or an area spanning two, gives
// none and is not counted.
std::optional<std::vector<std::byte>> SyntheticCaptureSource::screen_snapshot(const DesktopRect& area) {
  std::lock_guard lock(mutex_);
  for (const auto& adapter : adapters_) {
    for (const auto& o : adapter.outputs) {
      if (!(o.rect == area)) continue;
      ++snapshots_;
      const auto& s = state(o.device_name);
      std::size_t size = std::size_t(area.width()) * area.height() * 4;
      // A snapshot of any other size, such as one left from before set_mode, is passed over for
      // grey.
      if (s.snapshot.size() == size) return s.snapshot;
      return grey_image(area.width(), area.height(), capture_format::bgra8);
    }
  }
  return std::nullopt;
}

void SyntheticCaptureSource::request_repaint() {
  std::lock_guard lock(mutex_);
  ++repaints_;
}

// Returns the step by value, since it leaves the queue here. An empty queue gives a default step,
// whose kind is Nothing, so polling past the end of the script is harmless.
SyntheticStep SyntheticCaptureSource::next_step(const std::string& device) {
  std::lock_guard lock(mutex_);
  auto& steps = state(device).steps;
  SyntheticStep step;
  if (steps.empty()) return step;
  step = steps.front();
  steps.pop_front();
  return step;
}

bool SyntheticCaptureSource::take_item_closed(const std::string& device) {
  std::lock_guard lock(mutex_);
  auto& steps = state(device).steps;
  // Looks only at the front, so an ItemClosed queued behind an Image takes effect after that image
  // has been polled.
  if (steps.empty() || steps.front().kind != SyntheticStep::Kind::ItemClosed) return false;
  steps.pop_front();
  return true;
}

std::vector<std::byte> SyntheticCaptureSource::image_of(const std::string& device, std::uint32_t width,
                                                        std::uint32_t height, std::uint32_t format) {
  std::lock_guard lock(mutex_);
  const auto& image = state(device).image;
  // The stored image is used only if its byte count fits the requested size and format, which
  // keeps copy_rows within its bounds; otherwise a grey one is made.
  if (image.size() == std::size_t{width} * height * capture_format_bytes(format)) return image;
  return grey_image(width, height, format);
}

}  // namespace larkspool::platform
