// The capture system: the X display's adapter first, then the synthetic source's adapters.
#include <optional>

#include "platform/capture/capture.h"
#include "platform/capture/capture_synthetic.h"
#include "platform/capture/detail/capture_x11.h"

namespace larkspool::platform {

std::uint32_t capture_format_bytes(std::uint32_t format) {
  switch (format) {
    case capture_format::bgra8:
    case capture_format::rgb10a2: return 4;
    case capture_format::rgba16_float: return 8;
    default: return 0;
  }
}

namespace {

class CombinedCaptureSystem final : public CaptureSystem {
 public:
  CombinedCaptureSystem(std::unique_ptr<detail::X11CaptureAdapter> x11,
                        std::shared_ptr<SyntheticCaptureSource> synthetic)
      : x11_(std::move(x11)), synthetic_(std::move(synthetic)) {}

  std::uint32_t adapter_count() override { return (x11_ ? 1u : 0u) + (synthetic_ ? synthetic_->adapter_count() : 0u); }

  CaptureResult<AdapterDesc> adapter_desc(std::uint32_t adapter) override {
    if (auto s = synthetic_index(adapter)) return synthetic_->adapter_desc(*s);
    if (x11_ && adapter == 0) return x11_->desc();
    return std::unexpected(capture_status::not_found);
  }

  std::uint32_t output_count(std::uint32_t adapter) override {
    if (auto s = synthetic_index(adapter)) return synthetic_->output_count(*s);
    return x11_ && adapter == 0 ? x11_->output_count() : 0;
  }

  CaptureResult<OutputDesc> output_desc(std::uint32_t adapter, std::uint32_t output) override {
    if (auto s = synthetic_index(adapter)) return synthetic_->output_desc(*s, output);
    if (x11_ && adapter == 0) return x11_->output_desc(output);
    return std::unexpected(capture_status::not_found);
  }

  CaptureResult<OutputColourDesc> output_colour(std::uint32_t adapter, std::uint32_t output) override {
    if (auto s = synthetic_index(adapter)) return synthetic_->output_colour(*s, output);
    if (x11_ && adapter == 0) return x11_->output_colour(output);
    return std::unexpected(capture_status::not_found);
  }

  CaptureResult<std::unique_ptr<OutputDuplication>> duplicate_output(std::uint32_t adapter,
                                                                     std::uint32_t output) override {
    if (auto s = synthetic_index(adapter)) return synthetic_->duplicate_output(*s, output);
    if (x11_ && adapter == 0) return x11_->duplicate(output);
    return std::unexpected(capture_status::not_found);
  }

  // X screens are always 8-bit, so only synthetic outputs are ever captured this way.
  CaptureResult<std::unique_ptr<GraphicsCapture>> start_graphics_capture(std::uint64_t monitor, std::uint32_t width,
                                                                         std::uint32_t height) override {
    if (synthetic_) return synthetic_->start_graphics_capture(monitor, width, height);
    return std::unexpected(capture_status::not_found);
  }

  std::optional<std::vector<std::byte>> screen_snapshot(const DesktopRect& area) override {
    if (x11_) {
      if (auto pixels = x11_->snapshot(area)) return pixels;
    }
    if (synthetic_) return synthetic_->screen_snapshot(area);
    return std::nullopt;
  }

  void request_repaint() override {
    if (x11_) x11_->repaint();
    if (synthetic_) synthetic_->request_repaint();
  }

 private:
  std::optional<std::uint32_t> synthetic_index(std::uint32_t adapter) const {
    std::uint32_t first = x11_ ? 1 : 0;
    if (!synthetic_ || adapter < first) return std::nullopt;
    return adapter - first;
  }

  std::unique_ptr<detail::X11CaptureAdapter> x11_;
  std::shared_ptr<SyntheticCaptureSource> synthetic_;
};

}  // namespace

std::shared_ptr<CaptureSystem> open_capture_system(const CaptureSystemOptions& options) {
  std::unique_ptr<detail::X11CaptureAdapter> x11;
  if (options.x_display) x11 = detail::X11CaptureAdapter::open(*options.x_display, options.displays);
  return std::make_shared<CombinedCaptureSystem>(std::move(x11), options.synthetic);
}

bool capture_delivers_hdr(const CaptureSystemOptions& options) { return options.synthetic != nullptr; }

}  // namespace larkspool::platform
