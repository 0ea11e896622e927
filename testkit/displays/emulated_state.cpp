// The emulated display system's state file: lock, reading and writing, the journal, the virtual
// display driver's pending changes, and the seeds tests and the demo start from.
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files/paths.h"
#include "core/files/private_files.h"
#include "core/files/store_file.h"
#include "platform/desktop/autostart.h"
#include "platform/detail/config_folder.h"
#include "platform/options.h"
#include "testkit/displays/detail/displays_state.h"
#include "testkit/displays/display_calls.h"
#include "testkit/displays/emulated_displays.h"

namespace larkspool::testkit {

namespace fs = std::filesystem;
using nlohmann::json;

// A mode is stored as an array in this order, such as [1920, 1080, 60, 32]; reader and writer must
// keep the same positions.
void to_json(json& j, const EmulatedMode& m) { j = json{m.width, m.height, m.refresh, m.bits}; }
void from_json(const json& j, EmulatedMode& m) {
  m.width = j.at(0);
  m.height = j.at(1);
  m.refresh = j.at(2);
  // An array of three numbers is accepted too and gets 32 bits.
  m.bits = j.size() > 3 ? j.at(3).get<std::uint32_t>() : 32;
}

void to_json(json& j, const EmulatedStaged& s) {
  j = json{{"detach", s.detach},
           {"to_registry", s.to_registry},
           {"primary", s.primary},
           {"write_registry", s.write_registry}};
  // Optional fields are written only when set, so a missing key reads back as "not staged" and
  // stays distinct from a position of 0.
  if (s.mode) j["mode"] = *s.mode;
  if (s.x) j["x"] = *s.x;
  if (s.y) j["y"] = *s.y;
}
void from_json(const json& j, EmulatedStaged& s) {
  s.detach = j.value("detach", false);
  s.to_registry = j.value("to_registry", false);
  s.primary = j.value("primary", false);
  s.write_registry = j.value("write_registry", false);
  if (j.contains("mode")) s.mode = j.at("mode").get<EmulatedMode>();
  if (j.contains("x")) s.x = j.at("x").get<std::int32_t>();
  if (j.contains("y")) s.y = j.at("y").get<std::int32_t>();
}

void to_json(json& j, const EmulatedDevice& d) {
  j = json{{"device", d.device},
           {"device_string", d.device_string},
           {"attached", d.attached},
           {"primary", d.primary},
           {"x", d.x},
           {"y", d.y},
           {"current", d.current},
           {"registry", d.registry},
           {"modes", d.modes},
           {"flap_refresh", d.flap_refresh},
           {"flap_reads", d.flap_reads},
           {"from_virtual_driver", d.from_virtual_driver},
           {"virtual_adapter", d.virtual_adapter}};
  if (d.staged) j["staged"] = *d.staged;
}
void from_json(const json& j, EmulatedDevice& d) {
  // The name and both modes are required: without one of them at() throws, and
  // parse_emulated_displays then gives up the whole state. The other fields fall back to defaults.
  d.device = j.at("device");
  d.device_string = j.value("device_string", "");
  d.attached = j.value("attached", false);
  d.primary = j.value("primary", false);
  d.x = j.value("x", 0);
  d.y = j.value("y", 0);
  d.current = j.at("current").get<EmulatedMode>();
  d.registry = j.at("registry").get<EmulatedMode>();
  d.modes = j.value("modes", std::vector<EmulatedMode>{});
  d.flap_refresh = j.value("flap_refresh", std::vector<std::uint32_t>{});
  d.flap_reads = j.value("flap_reads", 0u);
  d.from_virtual_driver = j.value("from_virtual_driver", false);
  d.virtual_adapter = j.value("virtual_adapter", false);
  if (j.contains("staged")) d.staged = j.at("staged").get<EmulatedStaged>();
}

// With these macros a missing key takes the struct's own default, so a path without "saved" reads
// as saved and a driver without "delay_ms" gets 200.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(EmulatedHdr, supported, enabled, forced_off, sdr_white_level)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(EmulatedTarget, id, friendly_name, hdr)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(EmulatedPath, source, target_id, active, saved)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(EmulatedTask, name, command, run_level, account)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(EmulatedVirtualDriver, registered, instance_id, hardware_id, driver,
                                                enabled, shown, change_at_ms, delay_ms, shows_attached, friendly_name,
                                                device_string)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(EmulatedFaults, refuse, hdr_resets_mode, no_admin_rights)
void to_json(json& j, const EmulatedDisplaySystem& s) {
  j = json{{"devices", s.devices},
           {"targets", s.targets},
           {"paths", s.paths},
           {"tasks", s.tasks},
           {"other_display_devices", s.other_display_devices},
           {"virtual_driver", s.virtual_driver},
           {"faults", s.faults},
           {"journal_seq", s.journal_seq}};
  if (s.clock_ms) j["clock_ms"] = *s.clock_ms;
}
void from_json(const json& j, EmulatedDisplaySystem& s) {
  s.devices = j.value("devices", std::vector<EmulatedDevice>{});
  s.targets = j.value("targets", std::vector<EmulatedTarget>{});
  s.paths = j.value("paths", std::vector<EmulatedPath>{});
  s.tasks = j.value("tasks", std::vector<EmulatedTask>{});
  s.other_display_devices = j.value("other_display_devices", std::vector<std::string>{});
  s.virtual_driver = j.value("virtual_driver", EmulatedVirtualDriver{});
  s.faults = j.value("faults", EmulatedFaults{});
  s.journal_seq = j.value("journal_seq", std::uint64_t{0});
  if (j.contains("clock_ms")) s.clock_ms = j.at("clock_ms").get<std::int64_t>();
}

namespace {

fs::path journal_path(const PlatformOptions& places) {
  // concat adds to the file name instead of replacing its extension: emulated-displays.json gives
  // emulated-displays.json.journal, beside the state file.
  return fs::path(emulated_display_state_path(places)).concat(".journal");
}

// The data folder of the places given; without them, one nothing can be made in.
fs::path data_folder_of(const PlatformOptions& places) {
  return places.data ? core::data_folder_or_place(*places.data) : core::unusable_data_folder();
}

// The witness files the display and sound sides keep in the host state folder.
std::vector<std::string> witness_files_present(const PlatformOptions& places) {
  std::vector<std::string> present;
  fs::path folder = data_folder_of(places) / "host";
  for (const char* name : {"display-attached.txt", "hdr-switched.txt", "audio-default.txt"}) {
    // The error code keeps exists() from throwing; a file that can't be looked up counts as
    // absent.
    std::error_code ec;
    if (fs::exists(folder / name, ec)) present.emplace_back(name);
  }
  return present;
}

std::vector<std::string> run_once_present(const PlatformOptions& places) {
  std::vector<std::string> names;
  // The entry name "x" is a placeholder: the path is asked for only to learn its folder.
  auto probe = run_once_entry_path(places, "x");
  if (!probe) return names;
  std::error_code ec;
  // A folder that is missing or can't be opened sets `ec` and gives an empty range, hence no
  // names.
  for (const auto& entry : fs::directory_iterator(probe->parent_path(), ec)) {
    auto file = entry.path().filename().string();
    constexpr std::string_view prefix = "larkspool-runonce-", suffix = ".desktop";
    // The prefix ends in '-' and the suffix starts with '.', so they can't overlap and the length
    // below can't wrap. "larkspool-runonce-hdr.desktop" has 29 characters; less 18 and 8, the 3 of
    // "hdr" remain.
    if (file.starts_with(prefix) && file.ends_with(suffix))
      names.push_back(file.substr(prefix.size(), file.size() - prefix.size() - suffix.size()));
  }
  // Directory order is unspecified; sorting makes journal entries comparable.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> read_file(const fs::path& path) { return core::read_store_text(path); }

EmulatedDisplaySystem parse_state(const std::optional<std::string>& text) {
  if (!text) return {};
  return parse_emulated_displays(*text);
}

// The caller must hold the state lock. Failures to make the folder or replace the file are not
// reported.
void write_state(const PlatformOptions& places, const EmulatedDisplaySystem& state) {
  auto path = emulated_display_state_path(places);
  (void)platform::detail::make_folders(path.parent_path());
  (void)platform::detail::replace_file(path, emulated_displays_text(state), core::private_file_mode);
}

void append_journal(const PlatformOptions& places, EmulatedDisplaySystem& state,
                    const std::vector<std::string>& changes) {
  if (changes.empty()) return;
  // Witnesses and run-once entries are looked up once, after the body has run, so all changes of
  // one transaction carry the same lists.
  auto witness = witness_files_present(places);
  auto run_once = run_once_present(places);
  std::string lines;
  for (const auto& change : changes) {
    // The counter advances in `state` itself, so the state must be written after this. From
    // journal_seq 4, two changes get 5 and 6. dump() without an indent escapes line breaks inside
    // strings, which keeps each entry on one line.
    json line{{"seq", ++state.journal_seq}, {"change", change}, {"witness", witness}, {"run_once", run_once}};
    lines += line.dump() + '\n';
  }
  int fd = core::open_private_for_writing(journal_path(places), O_APPEND);
  if (fd < 0) return;
  // write() may take only part of the text, so the rest is offered again, also after a signal. Any
  // other failure ends the loop and can leave half a line, which parse_display_journal skips.
  std::string_view left = lines;
  while (!left.empty()) {
    ssize_t wrote = ::write(fd, left.data(), left.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(wrote));
  }
  ::close(fd);
}

// The resolutions of the driver's settings file, each at 60 Hz; 1920×1080 when it lists none.
std::vector<EmulatedMode> virtual_driver_modes(const PlatformOptions& places) {
  std::vector<EmulatedMode> modes;
  auto text = read_file(platform::virtual_display_root(places) / "vdd_settings.xml");
  // A plain text search, not an XML parser: it finds the bare tag without attributes and reads up
  // to the next '<'. In "<width>2560</width>" the value starts after the 7 characters of the tag
  // and gives 2560.
  auto values = [&](std::string_view tag) {
    std::vector<std::uint32_t> found;
    if (!text) return found;
    std::string open = fmt::format("<{}>", tag);
    for (auto at = text->find(open); at != std::string::npos; at = text->find(open, at + 1)) {
      auto start = at + open.size();
      auto end = text->find('<', start);
      if (end == std::string::npos) break;
      // stoul throws when the text doesn't start with a number or is out of its range; such a
      // value is left out.
      try {
        found.push_back(static_cast<std::uint32_t>(std::stoul(text->substr(start, end - start))));
      } catch (...) {
      }
    }
    return found;
  };
  auto widths = values("width"), heights = values("height");
  // Widths and heights are paired by position: {1920, 2560} with {1080, 1440} gives 1920×1080 and
  // 2560×1440. A surplus on either side is ignored, and a repeated resolution is listed once.
  for (std::size_t i = 0; i < std::min(widths.size(), heights.size()); ++i) {
    EmulatedMode mode{widths[i], heights[i], 60, 32};
    if (std::find(modes.begin(), modes.end(), mode) == modes.end()) modes.push_back(mode);
  }
  // The list must not come back empty, because show_virtual_monitor takes its first element as the
  // starting mode.
  if (modes.empty()) modes.push_back({1920, 1080, 60, 32});
  return modes;
}

void show_virtual_monitor(detail::DisplayTransaction& tx) {
  auto& state = tx.state;
  // Takes the lowest free number: with DISPLAY1 and DISPLAY3 present the new one is DISPLAY2.
  // Names device_number can't read count as 0 and never block a number.
  std::uint32_t number = 1;
  while (std::any_of(state.devices.begin(), state.devices.end(),
                     [&](const EmulatedDevice& d) { return detail::device_number(d.device) == number; }))
    ++number;
  EmulatedDevice device;
  device.device = fmt::format("\\\\.\\DISPLAY{}", number);
  device.device_string = state.virtual_driver.device_string;
  device.modes = virtual_driver_modes(tx.places);
  device.current = device.registry = device.modes.front();
  device.from_virtual_driver = true;
  // The new monitor goes to the right of the attached displays: one at x 0 of width 1920 and one
  // at 1920 of width 2560 put it at 4480. The sum is made in 64 bits so that it can't overflow
  // before desktop_position turns it back into 32.
  std::int32_t right = 0;
  for (const auto& other : state.devices)
    if (other.attached) right = std::max(right, detail::desktop_position(std::int64_t{other.x} + other.current.width));
  device.x = right;
  // One above the highest id in use, so no target shares it: ids 1 and 4 give 5.
  std::uint32_t target_id = 1;
  for (const auto& target : state.targets) target_id = std::max(target_id, target.id + 1);
  // The driver's monitor declares HDR.
  EmulatedHdr hdr{true, false, false, 1000};
  state.targets.push_back({target_id, state.virtual_driver.friendly_name, hdr});
  // The device itself is still detached at this point. Whether it joins the desktop depends on
  // this path's active flag, which settle_attachment turns into the attached flag.
  state.paths.push_back({device.device, target_id, state.virtual_driver.shows_attached, true});
  // Noted before the push below, which moves the device and its name away.
  tx.note(fmt::format("pantalla virtual aparece: {}", device.device));
  state.devices.push_back(std::move(device));
  state.virtual_driver.shown = true;
  // Needs the device and its path both in the state, because it matches one against the other.
  detail::settle_attachment(tx);
}

void hide_virtual_monitor(detail::DisplayTransaction& tx) {
  auto& state = tx.state;
  for (auto it = state.devices.begin(); it != state.devices.end();) {
    if (!it->from_virtual_driver) {
      ++it;
      continue;
    }
    // A copy is needed: remove_device erases the element that holds the name while still comparing
    // against it.
    std::string device = it->device;
    detail::remove_device(state, device);
    // The removal invalidates the iterator, so the scan starts over; it ends when no device of the
    // driver is left.
    it = state.devices.begin();
    tx.note(fmt::format("pantalla virtual desaparece: {}", device));
  }
  state.virtual_driver.shown = false;
  detail::settle_attachment(tx);
}

// The driver shows or takes away its monitor once the delay has passed.
void apply_pending(detail::DisplayTransaction& tx) {
  auto& driver = tx.state.virtual_driver;
  // All three are needed: a device that is switched on but has no driver, or isn't registered,
  // shows nothing.
  bool wants = driver.enabled && driver.registered && driver.driver;
  // There is no timer: the change happens in the first transaction that finds it due. With
  // change_at_ms 1200, one at 1199 does nothing and one at 1200 shows or hides the monitor.
  if (wants == driver.shown || detail::clock_ms(tx) < driver.change_at_ms) return;
  if (wants)
    show_virtual_monitor(tx);
  else
    hide_virtual_monitor(tx);
}

// An exclusive lock between processes, held for the life of the object. It sits on a file of its
// own because the state file is replaced by a rename, and a lock on the replaced file would no
// longer keep out those who open the new one.
struct StateLock {
  int fd = -1;
  explicit StateLock(const PlatformOptions& places) {
    auto path = emulated_display_state_path(places);
    (void)platform::detail::make_folders(path.parent_path());
    // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and with it the
    // lock; O_NOFOLLOW refuses a symbolic link in the lock file's place.
    fd = ::open(fs::path(path).concat(".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                core::private_file_mode);
    if (fd >= 0)
      while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~StateLock() {
    // Closing the only descriptor releases the lock.
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

namespace detail {

// One transaction: lock, read, apply what is due, run the body, journal, write. The body must not
// start another one, directly or through functions such as read_emulated_displays: flock treats a
// second open of the lock file as another holder, so the process would wait for itself.
void with_display_state(const PlatformOptions& places, const std::function<void(DisplayTransaction&)>& body) {
  StateLock lock(places);
  auto path = emulated_display_state_path(places);
  auto state = parse_state(read_file(path));
  DisplayTransaction tx{places, state};
  apply_pending(tx);
  body(tx);
  // The journal goes first because it advances journal_seq in `state`; written the other way
  // round, the file would keep the old counter and the next entries would repeat numbers.
  if (!tx.changes.empty()) append_journal(places, state, tx.changes);
  if (tx.dirty) write_state(places, state);
}

void remove_device(EmulatedDisplaySystem& state, const std::string& device) {
  // The target ids are collected before the paths go, since nothing else ties a target to its
  // device.
  std::vector<std::uint32_t> targets;
  for (const auto& path : state.paths)
    if (path.source == device) targets.push_back(path.target_id);
  std::erase_if(state.paths, [&](const EmulatedPath& p) { return p.source == device; });
  std::erase_if(state.targets, [&](const EmulatedTarget& t) {
    return std::find(targets.begin(), targets.end(), t.id) != targets.end();
  });
  std::erase_if(state.devices, [&](const EmulatedDevice& d) { return d.device == device; });
}

std::int32_t take_refusal(DisplayTransaction& tx, std::string_view call) {
  auto it = tx.state.faults.refuse.find(std::string(call));
  // An emptied queue stays in the map under its name, so both cases mean that nothing is refused.
  if (it == tx.state.faults.refuse.end() || it->second.empty()) return 0;
  std::int32_t code = it->second.front();
  it->second.erase(it->second.begin());
  tx.note(fmt::format("rechazo {} ({})", call, code));
  return code;
}

// Returns 0 for whatever isn't the prefix followed by digits only, so 0 must not be used as a
// display's number. For DISPLAY12 the loop goes from 1 to 1 * 10 + 2 = 12.
std::uint32_t device_number(std::string_view device) {
  constexpr std::string_view prefix = "\\\\.\\DISPLAY";
  if (!device.starts_with(prefix) || device.size() == prefix.size()) return 0;
  std::uint32_t n = 0;
  for (char c : device.substr(prefix.size())) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n;
}

// The pointer leads into the vector and is valid only until a device is added or removed; the same
// holds for find_target and the targets.
EmulatedDevice* find_device(EmulatedDisplaySystem& state, std::string_view device) {
  for (auto& d : state.devices)
    if (d.device == device) return &d;
  return nullptr;
}

EmulatedTarget* find_target(EmulatedDisplaySystem& state, std::uint32_t id) {
  for (auto& t : state.targets)
    if (t.id == id) return &t;
  return nullptr;
}

std::int64_t clock_ms(const DisplayTransaction& tx) {
  // The test's clock wins when set. Times stored in the state, such as change_at_ms, are compared
  // with whichever clock is current.
  if (tx.state.clock_ms) return *tx.state.clock_ms;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole milliseconds, the rest cut off: 12 s and 345678901 ns give 12345. The monotonic clock is
  // shared by the processes of one system, so one can wait for a time that another stored.
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Brings the devices in line with the paths, which decide what is attached. It then leaves at most
// one primary, always an attached one, and on request moves the desktop so that the primary is at
// the origin. Call it after any change to paths or devices.
void settle_attachment(DisplayTransaction& tx, bool move_to_origin) {
  auto& state = tx.state;
  for (auto& device : state.devices) {
    bool active = std::any_of(state.paths.begin(), state.paths.end(),
                              [&](const EmulatedPath& p) { return p.active && p.source == device.device; });
    if (active == device.attached) continue;
    device.attached = active;
    if (active) {
      device.current = device.registry;  // back at its last place, in the registry's mode
    } else {
      // A detached display loses its primary role and its staged change but keeps x and y, so it
      // can come back where it was.
      device.primary = false;
      device.staged.reset();
    }
    tx.touch();
  }
  EmulatedDevice* primary = nullptr;
  for (auto& device : state.devices) {
    if (!device.attached) device.primary = false;
    if (device.attached && device.primary) {
      // If several attached displays claim to be primary, the first in enumeration order keeps the
      // role.
      if (primary != nullptr)
        device.primary = false;
      else
        primary = &device;
    }
  }
  // The first attached display takes over. With none attached, `primary` stays null and the move
  // to the origin is skipped.
  if (primary == nullptr) {
    for (auto& device : state.devices) {
      if (!device.attached) continue;
      device.primary = true;
      primary = &device;
      tx.note(fmt::format("principal pasa a {}", device.device));
      break;
    }
  }
  if (move_to_origin && primary != nullptr && (primary->x != 0 || primary->y != 0)) {
    // Copied first, because the loop also moves the primary and would change the offset midway.
    // With the primary at 1920 and another at 0, dx is 1920 and they end at 0 and -1920. Detached
    // displays move too, so their remembered places still fit the layout.
    std::int32_t dx = primary->x, dy = primary->y;
    for (auto& device : state.devices) {
      device.x = desktop_position(std::int64_t{device.x} - dx);
      device.y = desktop_position(std::int64_t{device.y} - dy);
    }
    tx.touch();
  }
}

}  // namespace detail

PlatformOptions emulated_pc(PlatformOptions places, fs::path state_file, fs::path tools_dir) {
  places.handed_displays = std::make_shared<const EmulatedDisplays>(std::move(state_file), std::move(tools_dir));
  return places;
}

const EmulatedDisplays* emulated_pc_of(const PlatformOptions& places) {
  // Null both when no displays are handed in and when they are of another kind. The pointer is
  // owned by `places` and must not outlive its handed_displays.
  return dynamic_cast<const EmulatedDisplays*>(places.handed_displays.get());
}

std::vector<std::pair<std::string, std::string>> emulated_pc_variables(const PlatformOptions& places) {
  std::vector<std::pair<std::string, std::string>> named{
      {"LARKSPOOL_DISPLAYS", "emulated"},
      {"LARKSPOOL_DISPLAYS_STATE", emulated_display_state_path(places).string()},
      {"LARKSPOOL_VDD_ROOT", platform::virtual_display_root(places).string()},
  };
  if (const auto* pc = emulated_pc_of(places); pc != nullptr && !pc->tools_dir().empty())
    named.emplace_back("LARKSPOOL_TOOLS_DIR", pc->tools_dir().string());
  return named;
}

PlatformOptions with_emulated_pc_from(PlatformOptions places, const platform::VariableLookup& lookup) {
  auto text = [&](const char* name) {
    // The lookup gives null for an unset variable, from which a std::string can't be built; unset
    // and empty are treated alike.
    const char* value = lookup(name);
    return value == nullptr ? std::string() : std::string(value);
  };
  if (text("LARKSPOOL_DISPLAYS") != "emulated") return places;
  // An empty state path is fine here: emulated_display_state_path then falls back to the data
  // folder.
  return emulated_pc(std::move(places), text("LARKSPOOL_DISPLAYS_STATE"), text("LARKSPOOL_TOOLS_DIR"));
}

fs::path emulated_display_state_path(const PlatformOptions& places) {
  if (const auto* pc = emulated_pc_of(places); pc != nullptr && !pc->state_file().empty()) return pc->state_file();
  return data_folder_of(places) / "emulated-displays.json";
}

EmulatedDisplaySystem read_emulated_displays(const PlatformOptions& places) {
  EmulatedDisplaySystem copy;
  // The copy is a snapshot taken under the lock; others may change the file as soon as this
  // returns. A read can also write, when a pending show or hide falls due.
  detail::with_display_state(places, [&](detail::DisplayTransaction& tx) { copy = tx.state; });
  return copy;
}

void change_emulated_displays(const PlatformOptions& places, std::string_view journal_text,
                              const std::function<void(EmulatedDisplaySystem&)>& edit) {
  detail::with_display_state(places, [&](detail::DisplayTransaction& tx) {
    // The edit runs under the lock, so it must change only the state it is given and not call
    // functions here that take `places`.
    edit(tx.state);
    tx.note(std::string(journal_text));
  });
}

void seed_emulated_displays(const PlatformOptions& places, const EmulatedDisplaySystem& system) {
  // Takes the lock directly instead of through with_display_state, so nothing pending in the old
  // state is applied or journaled.
  StateLock lock(places);
  std::error_code ec;
  fs::remove(journal_path(places), ec);
  auto copy = system;
  // The journal has just been removed, so numbering starts over and the next change gets 1.
  copy.journal_seq = 0;
  // Must read the old file before write_state replaces it. A clock set in the seed has priority
  // over the one kept.
  if (!copy.clock_ms) copy.clock_ms = parse_state(read_file(emulated_display_state_path(places))).clock_ms;
  write_state(places, copy);
}

void add_emulated_monitor(EmulatedDisplaySystem& system, std::string device_string, std::string friendly_name,
                          std::vector<EmulatedMode> modes, EmulatedMode current, EmulatedHdr hdr) {
  EmulatedDevice device;
  std::uint32_t number = 1;
  while (std::any_of(system.devices.begin(), system.devices.end(),
                     [&](const EmulatedDevice& d) { return detail::device_number(d.device) == number; }))
    ++number;
  device.device = fmt::format("\\\\.\\DISPLAY{}", number);
  device.device_string = std::move(device_string);
  device.modes = std::move(modes);
  device.current = device.registry = current;
  device.attached = true;
  // Decided before the device joins the list: it becomes primary only when no attached display
  // already is.
  device.primary = std::none_of(system.devices.begin(), system.devices.end(),
                                [](const EmulatedDevice& d) { return d.attached && d.primary; });
  // x starts at 0 and moves to the right edge of the attached displays: after one at 0 of width
  // 1920, the new one is at 1920.
  for (const auto& other : system.devices)
    if (other.attached)
      device.x = std::max(device.x, detail::desktop_position(std::int64_t{other.x} + other.current.width));
  std::uint32_t target_id = 1;
  for (const auto& target : system.targets) target_id = std::max(target_id, target.id + 1);
  system.targets.push_back({target_id, std::move(friendly_name), hdr});
  // The path copies the device's name, so it has to be added before the device is moved into the
  // list.
  system.paths.push_back({device.device, target_id, true, true});
  system.devices.push_back(std::move(device));
}

void add_emulated_virtual_monitor(EmulatedDisplaySystem& system, std::string device_string, std::string friendly_name,
                                  std::vector<EmulatedMode> modes, EmulatedMode current) {
  add_emulated_monitor(system, std::move(device_string), std::move(friendly_name), std::move(modes), current);
  // add_emulated_monitor appends its device last, so back() is the one just added.
  system.devices.back().virtual_adapter = true;
}

void add_installed_virtual_driver(EmulatedDisplaySystem& system) {
  auto& driver = system.virtual_driver;
  driver.registered = true;
  driver.instance_id = "ROOT\\DISPLAY\\0000";
  driver.driver = true;
  // Switched off with nothing shown, so apply_pending has nothing to do until one of the tasks
  // enables the device.
  driver.enabled = false;
  for (auto [name, verb] : {std::pair{"Larkspool\\EncenderPantallaVirtual", "enable"},
                            std::pair{"Larkspool\\ApagarPantallaVirtual", "disable"},
                            std::pair{"Larkspool\\RecargarPantallaVirtual", "restart"}}) {
    // The command is one that schtasks_standin can run: split at spaces, its first word starts
    // with "pnputil" and the other three, such as /enable-device, /deviceid and the id, go to
    // pnputil_in.
    system.tasks.push_back(
        {name, fmt::format("pnputil.exe /{}-device /deviceid Root\\MttVDD", verb), "highest", "PC\\usuario"});
  }
}

EmulatedDisplaySystem demo_display_system() {
  EmulatedDisplaySystem system;
  add_emulated_monitor(system, "Adaptador de pantalla", "Monitor genérico",
                       {{1280, 720, 60, 32}, {1920, 1080, 60, 32}, {1920, 1080, 144, 32}}, {1920, 1080, 60, 32},
                       EmulatedHdr{true, false, false, 1000});
  add_installed_virtual_driver(system);
  return system;
}

EmulatedDisplaySystem parse_emulated_displays(std::string_view text) {
  if (text.empty()) return {};
  try {
    // Every number of the state is an integer: one with a fraction or an exponent is not from us,
    // and converting it to an integer field out of range is undefined.
    bool fraction = false;
    auto state = json::parse(text, [&](int, json::parse_event_t event, json& value) {
      // The callback only watches for such numbers; returning true keeps each value in the result.
      if (event == json::parse_event_t::value && value.is_number_float()) fraction = true;
      return true;
    });
    if (fraction) return {};
    // A missing required key or a value of the wrong type throws here, and the catch gives an
    // empty system, so a half-read state never gets out.
    return state.get<EmulatedDisplaySystem>();
  } catch (const json::exception&) {
    return {};
  }
}

std::string emulated_displays_text(const EmulatedDisplaySystem& system) { return json(system).dump(1); }

std::vector<DisplayJournalEntry> read_display_journal(const PlatformOptions& places) {
  auto text = read_file(journal_path(places));
  if (!text) return {};
  return parse_display_journal(*text);
}

std::vector<DisplayJournalEntry> parse_display_journal(std::string_view text) {
  std::vector<DisplayJournalEntry> entries;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    // Steps past the line break, or to the end when there is none: for "A\nB" the first round
    // takes A and drops two characters, the second takes B. The text shrinks each round, so the
    // loop ends.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    try {
      auto j = json::parse(line);
      // Built before it is appended, so a line that lacks a key throws without leaving a partial
      // entry.
      entries.push_back({j.at("seq"), j.at("change"), j.at("witness"), j.at("run_once")});
    } catch (const json::exception&) {
    }
  }
  return entries;
}

void emulated_logon_revert_modes(const PlatformOptions& places) {
  detail::with_display_state(places, [](detail::DisplayTransaction& tx) {
    for (auto& device : tx.state.devices) {
      // Staged changes are dropped for every device, whereas only attached ones are put back to
      // the registry mode and journaled. A detached display gets that mode from settle_attachment
      // when it returns.
      device.staged.reset();
      if (device.attached && !(device.current == device.registry)) {
        device.current = device.registry;
        tx.note(fmt::format("inicio de sesión: {} vuelve a su modo del registro", device.device));
      }
    }
  });
}

void set_emulated_display_clock_ms(const PlatformOptions& places, std::optional<std::int64_t> ms) {
  detail::with_display_state(places, [&](detail::DisplayTransaction& tx) {
    // Pending changes were checked before this body ran, still by the old clock; a monitor due at
    // the new time appears in the next transaction. The state is marked for writing without a
    // journal line.
    tx.state.clock_ms = ms;
    tx.touch();
  });
}

}  // namespace larkspool::testkit
