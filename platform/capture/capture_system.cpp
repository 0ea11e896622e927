// The capture system: the X display's outputs, or none without one.
#include <optional>

#include "platform/capture/capture.h"
#include "platform/capture/detail/capture_x11.h"

namespace larkspool::platform {

namespace {

// Forwards each call to the X11 adapter when there is one. Without it the system still answers:
// the output list is empty, opening an output fails as Gone, and a snapshot gives none.
class XCaptureSystem final : public CaptureSystem {
 public:
  explicit XCaptureSystem(std::unique_ptr<detail::X11CaptureAdapter> x11) : x11_(std::move(x11)) {}

  CaptureResult<std::vector<CaptureOutput>> outputs() override {
    if (!x11_) return std::vector<CaptureOutput>{};
    return x11_->outputs();
  }

  CaptureResult<std::unique_ptr<OutputCapture>> open_output(std::string_view output) override {
    if (!x11_) return std::unexpected(CaptureFailure::of(CaptureFailure::Kind::Gone));
    return x11_->open_output(output);
  }

  std::optional<std::vector<std::byte>> snapshot(const DesktopRect& area) override {
    if (!x11_) return std::nullopt;
    return x11_->snapshot(area);
  }

 private:
  std::unique_ptr<detail::X11CaptureAdapter> x11_;
};

}  // namespace

std::shared_ptr<CaptureSystem> open_capture_system(const CaptureSystemOptions& options) {
  std::unique_ptr<detail::X11CaptureAdapter> x11;
  // open gives null when the display cannot be opened, so that case ends up the same as having no
  // x_display: the caller gets a working system with no outputs, not a null pointer.
  if (options.x_display) x11 = detail::X11CaptureAdapter::open(*options.x_display, options.displays);
  return std::make_shared<XCaptureSystem>(std::move(x11));
}

}  // namespace larkspool::platform
