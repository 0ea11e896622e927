// The session's display jobs.
#include "stream-host/display/session_jobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/files/private_files.h"
#include "stream-contract/display_enumeration.h"
#include "stream-host/display/host_displays.h"
#include "stream-host/display/restore_roads.h"
#include "stream-host/state/virtual_display_file.h"

namespace larkspool::stream_host {

namespace {

using std::chrono::milliseconds;

// Does the blocking display work of a session: finds or lights the virtual display, parks the PC's
// monitors, moves the primary, and changes modes and HDR. Jobs share no state in memory; what must
// survive a crash goes into a witness file, written before the change it describes. Jobs whose
// change may outlive the process open a watched display system, so that a guardian can undo it.
// Since a change may show late, several jobs then look at the displays again for a limited time,
// and some report what they saw rather than what the call answered.
bool physical(const platform::DisplayInfo& display) { return !display.virtual_display; }

// Matches the whole device name and returns a copy, active or not; empty when the system does not
// list it.
std::optional<platform::DisplayInfo> display_named(const DisplayParts& parts, const std::string& device) {
  for (auto& display : stream_contract::enumerate_displays(parts.platform))
    if (display.device == device) return display;
  return std::nullopt;
}

// The refresh is left out on purpose of the test's result: 1920×1080 at 60 satisfies a request for
// 1920×1080 at 120. A dark display does not count, whatever size it reports.
bool shown_at(const DisplayParts& parts, const std::string& device, std::uint32_t width, std::uint32_t height) {
  auto display = display_named(parts, device);
  return display && display->active && display->width == width && display->height == height;
}

// Up to 20 looks, 100 ms apart, for the display active at that size.
bool look_for_size(const DisplayParts& parts, const std::string& device, std::uint32_t width, std::uint32_t height) {
  // Looks come before pauses, so a size already there costs no wait. The last look falls after 1.9
  // s of pauses, and the answer is false after 2 s.
  for (int look = 0; look < 20; ++look) {
    if (shown_at(parts, device, width, height)) return true;
    parts.pause(milliseconds(100));
  }
  return false;
}

// What counts as a change for wait_displays_settled_job: the defaulted comparison covers every
// field, so a field added here also makes the wait longer whenever it moves.
struct SnapshotEntry {
  std::string device;
  bool primary = false;
  std::uint32_t width = 0, height = 0, refresh = 0;
  bool hdr_on = false;
  bool operator==(const SnapshotEntry&) const = default;
};

// Dark displays are left out, so attaching or detaching one alters the list. HDR that cannot be
// read counts as off. Entries compare by position, so a new order is a change as well.
std::vector<SnapshotEntry> snapshot(const DisplayParts& parts) {
  std::vector<SnapshotEntry> entries;
  for (const auto& display : stream_contract::enumerate_displays(parts.platform)) {
    if (!display.active) continue;
    auto hdr = stream_contract::read_display_hdr_state(display.device, parts.platform);
    entries.push_back(
        {display.device, display.primary, display.width, display.height, display.refresh, hdr && hdr->enabled});
  }
  return entries;
}

}  // namespace

// Adds the size first, so it is in place before the virtual display is switched on or its driver
// reloads. An absent display is switched on and then examined; one already present needs at most a
// reload. The `was_present` flag tells the caller which of the two sets of fields was filled in.
VirtualDisplayPrep reload_virtual_display_job(const DisplayParts& parts, std::uint32_t width, std::uint32_t height,
                                              std::uint32_t refresh) {
  VirtualDisplayPrep prep;
  prep.resolution_added = add_virtual_display_resolution(parts.platform, width, height);
  prep.was_present = stream_contract::virtual_monitor_present(parts.platform);
  if (!prep.was_present) {
    // Watched: where the lit virtual display outlives this process, a guardian switches it off.
    auto on = open_host_displays(parts, true)->switch_virtual_display(true, {width, height, refresh, 32});
    prep.switched_on = on.has_value();
    if (!on) prep.why = std::move(on.error().detail);
    // The displays are read even after a failed switch. If several virtual ones are lit, the last
    // listed is kept; with none lit, `shown` stays empty and `size_listed` false.
    for (auto& display : stream_contract::enumerate_displays(parts.platform))
      if (display.active && display.virtual_display) prep.shown = std::move(display);
    if (prep.shown)
      for (const auto& mode : stream_contract::list_display_modes(prep.shown->device, parts.platform))
        prep.size_listed = prep.size_listed || (mode.width == width && mode.height == height);
    return prep;
  }
  // With no size added there is nothing new to load, so `reloaded` and `sizes_on_demand` both stay
  // false here.
  if (!prep.resolution_added) return prep;
  auto displays = open_host_displays(parts);
  // Without a driver the system makes the size when the mode is asked: there is no list to reload.
  auto* driver = displays->virtual_display_driver();
  prep.sizes_on_demand = driver == nullptr;
  // The null test must stand first: without a driver, `reloaded` is false and `sizes_on_demand` is
  // true, which is not a failed reload.
  prep.reloaded = driver != nullptr && driver->reload().has_value();
  return prep;
}

// Returns only the names whose attach changed at least one path, so monitors that were already
// active or that refused are not reported as attached by this session.
std::vector<std::string> attach_virtual_displays_job(const DisplayParts& parts) {
  std::vector<std::string> attached;
  // Watched: where the lit virtual display outlives this process, a guardian switches it off.
  auto displays = open_host_displays(parts, true);
  for (const auto& monitor : stream_contract::list_monitors(parts.platform)) {
    if (monitor.active || !monitor.virtual_display) continue;
    auto changed = set_display_active(*displays, monitor.friendly_name, true);
    if (changed && *changed > 0) attached.push_back(monitor.friendly_name);
  }
  if (attached.empty()) return attached;
  // Waits up to 30 × 50 ms, 1.5 s, for one lit virtual display. Running out is no error: the names
  // are returned either way.
  for (int look = 0; look < 30; ++look) {
    // This list hides the display system of the same name, which stays open until the job returns.
    auto displays = stream_contract::enumerate_displays(parts.platform);
    if (std::any_of(displays.begin(), displays.end(),
                    [](const platform::DisplayInfo& d) { return d.active && d.virtual_display; }))
      break;
    parts.pause(milliseconds(50));
  }
  return attached;
}

// Prefers the configured device, then a lit virtual display that is not the primary, then a dark
// one. The second value is true when the caller still has to attach it.
std::optional<std::pair<std::string, bool>> find_virtual_display_job(const DisplayParts& parts,
                                                                     const std::string& configured) {
  auto displays = stream_contract::enumerate_displays(parts.platform);
  // A configured name is final: if it is not listed the answer is empty, with no falling back to
  // another display. It is matched by name alone, not by being virtual.
  if (!configured.empty()) {
    for (const auto& display : displays)
      if (display.device == configured) return std::pair{display.device, !display.active};
    return std::nullopt;
  }
  for (const auto& display : displays)
    if (display.active && !display.primary && display.virtual_display) return std::pair{display.device, false};
  // A dark display must list at least one mode to be chosen.
  for (const auto& display : displays)
    if (!display.active && display.virtual_display &&
        !stream_contract::list_display_modes(display.device, parts.platform).empty())
      return std::pair{display.device, true};
  return std::nullopt;
}

// Tries out, before any display is touched, what writing the witness will need: a private folder,
// no foreign object under its name, and a file that can be opened there.
core::Result<void> witness_writable_job(const std::filesystem::path& witness) {
  if (auto made = core::make_private_folder(witness.parent_path()); !made) return made;
  std::error_code ec;
  // The witness is renamed into place, which no folder standing there lets happen.
  if (std::filesystem::exists(witness, ec) && !std::filesystem::is_regular_file(witness, ec))
    return core::fail(core::Errc::exists, witness.string() + ": not a file");
  // The probe lies beside the witness, "name" giving "name.probe", so the test uses the same
  // folder without touching a witness an earlier session left.
  auto probe = std::filesystem::path(witness).concat(".probe");
  int fd = core::open_private_for_writing(probe, O_TRUNC);
  if (fd < 0) return core::fail_errno(core::Errc::io, probe.string());
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

// The order protects the monitors: witness, next-logon entry and guardian all come before the
// first detach, so a death midway leaves a road back. Afterwards the monitors are read again and
// the witness is cut down to those that really went. The result lists just these.
core::Result<std::vector<ParkedDisplay>> write_runonce_restore_job(const DisplayParts& parts,
                                                                   const std::filesystem::path& witness,
                                                                   const std::string& virtual_device) {
  std::vector<platform::DisplayInfo> sources;
  for (auto& display : stream_contract::enumerate_displays(parts.platform))
    if (display.active && physical(display)) sources.push_back(std::move(display));
  std::vector<ParkedDisplay> parked;
  for (const auto& monitor : stream_contract::list_monitors(parts.platform)) {
    if (!monitor.active || monitor.virtual_display) continue;
    ParkedDisplay entry{monitor.friendly_name};
    // Monitors and displays are paired by position among the active physical ones. With monitors A
    // and B but one display at 2560×1440, A records that mode and B keeps the default values of
    // its entry.
    if (parked.size() < sources.size()) {
      const auto& source = sources[parked.size()];
      entry.width = source.width;
      entry.height = source.height;
      entry.refresh = source.refresh;
    }
    parked.push_back(std::move(entry));
  }
  // With no monitor to park, the job ends before it writes a witness or an entry or starts a
  // guardian.
  if (parked.empty()) return parked;
  // The witness names the session's display, so the roads back can read the parked lines.
  auto earlier = parse_attach_witness(witness);
  // The file is written anew, so what it already says is carried over; otherwise the primary
  // recorded by set_virtual_primary_job in the same witness would be lost.
  std::string display = earlier ? earlier->display : virtual_device;
  std::optional<std::string> primary = earlier ? earlier->primary : std::nullopt;
  // An error returns here, while all the monitors are still attached.
  if (auto written = write_attach_witness(witness, display, primary, parked); !written)
    return std::unexpected(std::move(written.error()));
  write_restore_entry(parts);
  spawn_guardian(parts);
  for (const auto& entry : parked) (void)set_display_active(parts, entry.name, false);
  // Only what really went is parked: a display system may refuse (X never switches off the output
  // that shows the screen), and the session must not say a monitor went when it did not.
  std::vector<ParkedDisplay> gone;
  auto now = stream_contract::list_monitors(parts.platform);
  // The fresh list decides, not the answers of the detach calls. A monitor that is no longer
  // listed counts as gone, the same as one listed but inactive.
  for (const auto& entry : parked) {
    bool still_on = std::any_of(now.begin(), now.end(), [&](const platform::MonitorEntry& m) {
      return m.active && m.friendly_name == entry.name;
    });
    if (!still_on) gone.push_back(entry);
  }
  // If A and B were to be parked and B is still active, `gone` holds A alone and the witness is
  // rewritten to name only A.
  if (gone.size() != parked.size()) {
    (void)write_attach_witness(witness, display, primary, gone);
    if (gone.empty()) reattach_parked_displays(parts, {});  // takes the next-logon entry away again
  }
  return gone;
}

// Ends as soon as fewer than two displays are active, which includes none at all. After 30 looks,
// about 1.5 s, it returns just the same, and the caller is not told which case it was.
void wait_single_display_job(const DisplayParts& parts) {
  for (int look = 0; look < 30; ++look) {
    auto displays = stream_contract::enumerate_displays(parts.platform);
    if (std::count_if(displays.begin(), displays.end(), [](const platform::DisplayInfo& d) { return d.active; }) < 2)
      return;
    parts.pause(milliseconds(50));
  }
}

// Takes the first active virtual display listed; `fallback` comes back unchanged when none is lit.
std::string active_virtual_device_job(const DisplayParts& parts, const std::string& fallback) {
  for (const auto& display : stream_contract::enumerate_displays(parts.platform))
    if (display.active && display.virtual_display) return display.device;
  return fallback;
}

// An empty value covers three cases: `device` already is the primary, there was no primary, or the
// move failed. Only a witness that cannot be written is an error, and then nothing has been moved.
core::Result<std::optional<std::string>> set_virtual_primary_job(const DisplayParts& parts, const std::string& device,
                                                                 const std::filesystem::path& witness) {
  std::optional<std::string> previous;
  for (const auto& display : stream_contract::enumerate_displays(parts.platform)) {
    if (display.primary && display.device != device) {
      previous = display.device;
      break;
    }
  }
  if (!previous) return std::nullopt;
  if (auto written = write_attach_witness(witness, device, previous, {}); !written)
    return std::unexpected(std::move(written.error()));
  // Watched: where the primary stays moved after the host dies, a guardian gives it back.
  if (set_primary_display(*open_host_displays(parts, true), device)) return previous;
  // Unchanged: a witness still naming the old primary only gives back what is already there.
  (void)write_attach_witness(witness, device, std::nullopt, {});
  return std::nullopt;
}

// Looks at one display only and ignores refresh. If it shows 1920×1080 and also lists 2560×1440,
// asking for 2560×1440 gives {false, true}. Without an active physical primary both values are
// false.
std::pair<bool, bool> check_own_display_mode_job(const DisplayParts& parts, std::uint32_t width, std::uint32_t height) {
  for (const auto& display : stream_contract::enumerate_displays(parts.platform)) {
    if (!display.active || !display.primary || !physical(display)) continue;
    bool already = display.width == width && display.height == height;
    auto modes = stream_contract::list_display_modes(display.device, parts.platform);
    bool offered = std::any_of(modes.begin(), modes.end(),
                               [&](const platform::DisplayMode& m) { return m.width == width && m.height == height; });
    return {already, offered};
  }
  return {false, false};
}

// Returns two separate facts: what the mode call answered, and what the display shows afterwards.
// The look runs whatever the call answered, so a refused mode can cost the full 2 s of looking.
std::pair<stream_contract::ModeChange, ShownSize> change_display_mode_job(const DisplayParts& parts,
                                                                          const std::string& device,
                                                                          std::uint32_t width, std::uint32_t height,
                                                                          std::uint32_t refresh) {
  // Watched: where the mode outlives this process, a guardian puts it back.
  auto outcome = apply_display_mode(*open_host_displays(parts, true), device, width, height, refresh);
  (void)look_for_size(parts, device, width, height);
  // Stays empty only when the device is no longer listed; a listed display gives its size even if
  // it is not the one asked.
  ShownSize shown;
  if (auto display = display_named(parts, device)) shown = ShownMode{display->width, display->height, display->refresh};
  return {outcome, shown};
}

// Unlike change_display_mode_job it does not wait for the size to appear, so the display may still
// be changing when this returns.
stream_contract::ModeChange apply_display_mode_job(const DisplayParts& parts, const std::string& device,
                                                   std::uint32_t width, std::uint32_t height, std::uint32_t refresh) {
  // Watched: a display system that keeps the mode after the host dies has the guardian put it back.
  return apply_display_mode(*open_host_displays(parts, true), device, width, height, refresh);
}

// Drops refresh from each mode, which turns modes of one size into equal pairs, then sorts by area
// and keeps the six largest.
std::vector<std::pair<std::uint32_t, std::uint32_t>> largest_display_modes_job(const DisplayParts& parts,
                                                                               const std::string& device) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  for (const auto& mode : stream_contract::list_display_modes(device, parts.platform))
    sizes.emplace_back(mode.width, mode.height);
  // Areas are multiplied in 64 bits, as two 32-bit sides can overflow 32 bits. 1920×1080 is
  // 2,073,600 pixels and goes before 1680×1050 with 1,764,000.
  std::stable_sort(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) {
    return std::uint64_t(a.first) * a.second > std::uint64_t(b.first) * b.second;
  });
  // Removes neighbouring repeats only, so it depends on the sort before it.
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  if (sizes.size() > 6) sizes.resize(6);
  return sizes;
}

// Success is judged by the size seen, not by the answer of the mode call, which serves only as the
// text of NotSeen. A display already at the size is left alone, even if its refresh differs from
// the one asked.
ReapplyOutcome reapply_session_mode_job(const DisplayParts& parts, const std::string& device, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t refresh) {
  if (shown_at(parts, device, width, height)) return {ReapplyOutcome::AlreadyRight{}};
  auto outcome = apply_display_mode(parts, device, width, height, refresh);
  if (look_for_size(parts, device, width, height)) return {ReapplyOutcome::Reapplied{}};
  return {ReapplyOutcome::NotSeen{stream_contract::mode_change_text(outcome)}};
}

// The string alternative is the reason HDR was not turned on, in words for the user. `switched` is
// true only when this job made the change, so HDR that was already on is not taken for the
// session's own and gets no witness.
std::variant<HdrOnStatus, std::string> hdr_for_session_job(const DisplayParts& parts, const std::string& device,
                                                           const std::filesystem::path& witness) {
  auto displays = open_host_displays(parts);
  auto* control = displays->hdr_control();
  if (control == nullptr) return std::string(platform::no_hdr_control);
  auto state = control->hdr(device);
  if (!state) return std::string("el sistema de pantallas no dice si esa pantalla admite HDR");
  if (state->enabled) return HdrOnStatus{"ya estaba encendido", false};
  // Only here is HDR touched: witness first, then the switch, then the wait.
  if (state->supported && !state->forced_off) {
    // Without the witness a crash would leave HDR on with no road back: it stays off.
    if (auto written = write_hdr_witness(witness, device, true); !written)
      return fmt::format("no se pudo escribir el testigo que lo vuelve a apagar: {}",
                         core::describe_error(written.error()));
    if (auto switched = control->set_hdr(device, true); !switched) {
      std::error_code ec;
      // The switch failed, so there is nothing to undo and the witness goes. The error_code form
      // keeps a failed removal from throwing and hiding the real reason.
      std::filesystem::remove(witness, ec);
      return std::move(switched.error().detail);
    }
    // Gives the display up to 1.5 s to report HDR on. The status says it was switched even if that
    // is not seen in time, because the call itself succeeded.
    for (int look = 0; look < 30; ++look) {
      auto now = control->hdr(device);
      if (now && now->enabled) break;
      parts.pause(milliseconds(50));
    }
    return HdrOnStatus{"encendido para la sesión", true};
  }
  // Asked before the message about missing support, so a display that is both blocked and
  // unsupported is reported as blocked.
  if (state->forced_off) return std::string("el sistema de pantallas lo tiene bloqueado en esa pantalla");
  return std::string("esa pantalla no admite HDR (el sistema de pantallas no ofrece el HDR en ella)");
}

// Finding HDR already off is a result, {false, 0}, and not an error. A string comes back only when
// the witness could not be written or the switch failed.
std::variant<HdrOffStatus, std::string> hdr_off_for_session_job(const DisplayParts& parts, const std::string& device,
                                                                const std::optional<std::filesystem::path>& witness) {
  auto displays = open_host_displays(parts);
  auto* control = displays->hdr_control();
  // Where HDR cannot be switched on, it is not on: there is nothing to switch off.
  if (control == nullptr) return HdrOffStatus{false, 0};
  auto state = control->hdr(device);
  // A state that cannot be read is treated like HDR that is off: nothing is switched and no
  // witness is written.
  if (!state || !state->enabled) return HdrOffStatus{false, 0};
  if (witness) {
    // Without the witness a crash would leave HDR off with no road back: it stays on.
    if (auto written = write_hdr_witness(*witness, device, false); !written)
      return fmt::format("no se pudo escribir el testigo que lo vuelve a encender: {}",
                         core::describe_error(written.error()));
  }
  if (auto switched = control->set_hdr(device, false); !switched) {
    // HDR is still as it was, so a witness would have a later restore undo a change that was not
    // made.
    if (witness) {
      std::error_code ec;
      std::filesystem::remove(*witness, ec);
    }
    return std::move(switched.error().detail);
  }
  // Counts pauses, not looks: HDR seen off at the third look gives 2. The value 30 means it was
  // not seen off in 1.5 s, though the switch is still reported as made.
  std::uint32_t pauses = 0;
  for (; pauses < 30; ++pauses) {
    auto now = control->hdr(device);
    if (now && !now->enabled) break;
    parts.pause(milliseconds(50));
  }
  return HdrOffStatus{true, pauses};
}

// Waits until the displays have looked the same for 400 ms, but no longer than about 2.5 s in all.
// Returns the time really spent, which can go past the limit because the pauses and readings are
// not cut short.
std::chrono::milliseconds wait_displays_settled_job(const DisplayParts& parts) {
  auto& clock = *parts.clock;
  auto start = clock.now();
  auto last_change = start;
  auto kept = snapshot(parts);
  for (;;) {
    auto now = clock.now();
    // With no change the wait ends after about 400 ms. A change noticed at 300 ms moves that end
    // to about 700 ms.
    if (now - start >= milliseconds(2500) || now - last_change >= milliseconds(400)) break;
    clock.block_for(milliseconds(50));
    auto fresh = snapshot(parts);
    if (fresh != kept) {
      // Each reading is compared with the latest one, not the first, so a display that changes and
      // then changes back restarts the quiet time twice.
      kept = std::move(fresh);
      last_change = clock.now();
    }
  }
  return std::chrono::duration_cast<milliseconds>(clock.now() - start);
}

// The refresh is left out of the text, even though the size carries it.
std::string shown_size_text(const ShownSize& size) {
  if (!size) return "ningún tamaño";
  return fmt::format("{}×{}", size->width, size->height);
}

}  // namespace larkspool::stream_host
