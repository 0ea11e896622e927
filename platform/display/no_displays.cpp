// No X display with RandR 1.5: there are no displays to list, and every change is refused with the
// reason, so the log and the page say why instead of acting on something that is not there.
#include <fmt/format.h>

#include "platform/display/detail/no_displays.h"

namespace larkspool::platform::detail {

namespace {

class NoDisplays final : public DisplaySystem {
 public:
  explicit NoDisplays(std::string why) : why_(std::move(why)) {}

  core::Result<std::vector<DisplayInfo>> list_displays() override { return std::vector<DisplayInfo>{}; }
  core::Result<std::vector<DisplayMode>> list_modes(std::string_view) override { return std::vector<DisplayMode>{}; }
  core::Result<std::vector<MonitorEntry>> list_monitors() override { return std::vector<MonitorEntry>{}; }

  core::Result<ModeSet> set_mode(std::string_view, std::uint32_t, std::uint32_t, std::uint32_t) override {
    return refused();
  }
  core::Result<void> put_mode_back(std::string_view, const std::optional<DisplayMode>&) override { return refused(); }
  core::Result<std::uint32_t> switch_monitor(std::string_view, bool) override { return refused(); }
  core::Result<void> switch_display_off(std::string_view) override { return refused(); }
  core::Result<void> switch_virtual_display(bool, const DisplayMode&) override { return refused(); }
  core::Result<void> virtual_display_place() override { return refused(); }
  core::Result<void> make_primary(std::string_view) override { return refused(); }

  // Nothing was changed that could be put back.
  core::Result<std::vector<std::string>> restore_kept_modes() override { return std::vector<std::string>{}; }
  core::Result<std::optional<std::string>> first_captured_display() override { return std::optional<std::string>{}; }

  core::Result<VirtualDisplayChange> prepare_virtual_display() override {
    return core::fail(core::Errc::unavailable, fmt::format("pantalla virtual: no se ha instalado nada: {}", why_));
  }

 private:
  std::unexpected<core::Error> refused() const { return std::unexpected(core::Error{core::Errc::unavailable, why_}); }

  std::string why_;
};

}  // namespace

std::unique_ptr<DisplaySystem> open_no_displays(std::string why) {
  return std::make_unique<NoDisplays>(std::move(why));
}

}  // namespace larkspool::platform::detail
