// The switching primitives on the display system.
#include "stream-host/display/display_switching.h"

#include "stream-host/display/host_displays.h"

namespace larkspool::stream_host {

namespace {

// Carries single display changes to the platform's display system and turns its answers into the
// types the session and its clients use. Most functions come in pairs: one opens the display
// system from the parts for a single call, the other works on a system the caller already holds,
// so several changes can share it.
stream_contract::ModeChange::Changed::Mode session_mode(const platform::DisplayMode& mode) {
  return {mode.width, mode.height, mode.refresh};
}

// Visitor with one overload per outcome of the platform's answer. An outcome added there without
// an overload here stops the build.
struct ModeChangeOf {
  stream_contract::ModeChange operator()(const platform::ModeSet::AlreadyThere&) const {
    return {stream_contract::ModeChange::AlreadyThere{}};
  }
  stream_contract::ModeChange operator()(const platform::ModeSet::NoSuchMode&) const {
    return {stream_contract::ModeChange::NoSuchMode{}};
  }
  stream_contract::ModeChange operator()(const platform::ModeSet::Refused& refused) const {
    return {stream_contract::ModeChange::Refused{refused.why}};
  }
  stream_contract::ModeChange operator()(const platform::ModeSet::Changed& changed) const {
    stream_contract::ModeChange::Changed out{changed.mode.width, changed.mode.height, changed.mode.refresh,
                                             std::nullopt};
    // An unknown earlier mode stays empty, which later makes the session return to the saved mode.
    if (changed.previous) out.previous = session_mode(*changed.previous);
    return {out};
  }
};

}  // namespace

core::Expected<void, std::string> set_display_hdr(const DisplayParts& parts, std::string_view device, bool on) {
  auto displays = open_host_displays(parts);
  // The control is obtained from the display system, so that object is kept in a local until the
  // call is over.
  auto* control = displays->hdr_control();
  if (control == nullptr) return std::unexpected(std::string(platform::no_hdr_control));
  auto done = control->set_hdr(device, on);
  if (!done) return std::unexpected(std::move(done.error().detail));
  return {};
}

core::Expected<std::uint32_t, std::string> set_display_active(const DisplayParts& parts, std::string_view monitor,
                                                              bool attach) {
  // The opened system is a temporary that lives until the inner call has returned, and the result
  // holds its own values.
  return set_display_active(*open_host_displays(parts), monitor, attach);
}

core::Expected<std::uint32_t, std::string> set_display_active(platform::DisplaySystem& displays,
                                                              std::string_view monitor, bool attach) {
  auto changed = displays.switch_monitor(monitor, attach);
  if (!changed) return std::unexpected(std::move(changed.error().detail));
  return *changed;
}

bool set_primary_display(const DisplayParts& parts, std::string_view device) {
  return set_primary_display(*open_host_displays(parts), device);
}

bool set_primary_display(platform::DisplaySystem& displays, std::string_view device) {
  // Only success is reported; the reason for a failure is dropped.
  return displays.make_primary(device).has_value();
}

stream_contract::ModeChange apply_display_mode(const DisplayParts& parts, std::string_view device, std::uint32_t width,
                                               std::uint32_t height, std::uint32_t refresh) {
  return apply_display_mode(*open_host_displays(parts), device, width, height, refresh);
}

stream_contract::ModeChange apply_display_mode(platform::DisplaySystem& displays, std::string_view device,
                                               std::uint32_t width, std::uint32_t height, std::uint32_t refresh) {
  auto answer = displays.set_mode(device, width, height, refresh);
  // An error from the system itself is reported as NoSuchMode, without its text. A refusal is a
  // normal answer and keeps its reason through the visitor.
  if (!answer) return stream_contract::ModeChange{stream_contract::ModeChange::NoSuchMode{}};
  return std::visit(ModeChangeOf{}, answer->value);
}

}  // namespace larkspool::stream_host
