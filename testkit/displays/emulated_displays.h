// The emulated display system, a stand-in for what X cannot show (HDR switching, a display
// driver's device, its tools and scheduled tasks) that tests hand to the code under test through
// the platform options: its state, kept in one file that every process reads and changes under a
// lock (each change written to a .tmp file and renamed), a journal of changes and the fault knobs
// and clock tests turn, with calls shaped as another system's display calls (display_calls.h). The
// schtasks and pnputil stand-ins act on the same file. The program never runs it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "platform/display/display_system.h"
#include "platform/options.h"

namespace larkspool::testkit {

using platform::PlatformOptions;

// The emulated PC as the code under test is handed it: its state file (every process handed the
// same one shares it) and where its stand-in tools are (empty: beside the running program, else
// PATH). Its display system acts on the places it is opened with: their data folder's host folder
// holds the witness files its journal notes, their config folder the run-once entries, their
// vdd_root the driver's folder, their X display the screen the capture shows.
class EmulatedDisplays final : public platform::HandedDisplays {
 public:
  EmulatedDisplays(std::filesystem::path state_file, std::filesystem::path tools_dir)
      : state_file_(std::move(state_file)), tools_dir_(std::move(tools_dir)) {}
  std::string name() const override { return "un sistema emulado (pruebas)"; }
  std::unique_ptr<platform::DisplaySystem> open(const platform::DisplaySystemOptions& options) const override;
  const std::filesystem::path& state_file() const { return state_file_; }
  const std::filesystem::path& tools_dir() const { return tools_dir_; }

 private:
  std::filesystem::path state_file_, tools_dir_;
};

// `places` with the emulated PC handed in: its state file (empty: emulated-displays.json in the
// data folder of the places) and its tools.
PlatformOptions emulated_pc(PlatformOptions places, std::filesystem::path state_file = {},
                            std::filesystem::path tools_dir = {});
// The emulated PC `places` hand in; none when they hand in no such PC.
const EmulatedDisplays* emulated_pc_of(const PlatformOptions& places);

// The variables that tell a program this PC starts where it is (LARKSPOOL_DISPLAYS=emulated,
// LARKSPOOL_DISPLAYS_STATE, LARKSPOOL_TOOLS_DIR, LARKSPOOL_VDD_ROOT): test programs read them at
// their start (adopt_environment); the program under test does not.
std::vector<std::pair<std::string, std::string>> emulated_pc_variables(const PlatformOptions& places);
// `places` with the PC those variables name handed in; unchanged when they name none.
PlatformOptions with_emulated_pc_from(PlatformOptions places, const platform::VariableLookup& lookup);

struct EmulatedMode {
  std::uint32_t width = 0, height = 0, refresh = 0, bits = 32;
  bool operator==(const EmulatedMode&) const = default;
};

// What a change staged with cds_noreset does once applied.
struct EmulatedStaged {
  bool detach = false;
  bool to_registry = false;
  bool primary = false;
  std::optional<EmulatedMode> mode;
  bool write_registry = false;
  std::optional<std::int32_t> x, y;
};

struct EmulatedDevice {
  std::string device;         // \\.\DISPLAYn; screen n-1 of the capture side
  std::string device_string;  // the adapter's description
  bool attached = false;
  bool primary = false;
  std::int32_t x = 0, y = 0;  // kept while detached: a reattached display gets it back
  EmulatedMode current, registry;
  std::vector<EmulatedMode> modes;
  std::vector<std::uint32_t> flap_refresh;  // knob: each read of the current mode shows the next of these
  std::uint32_t flap_reads = 0;
  bool from_virtual_driver = false;
  bool virtual_adapter = false;  // another program's virtual display (an indirect display's adapter)
  std::optional<EmulatedStaged> staged;
};

struct EmulatedHdr {
  bool supported = false, enabled = false, forced_off = false;
  std::uint32_t sdr_white_level = 1000;  // × 80 / 1000 nits
};

struct EmulatedTarget {
  std::uint32_t id = 0;
  std::string friendly_name;
  EmulatedHdr hdr;
};

struct EmulatedPath {
  std::string source;  // a device
  std::uint32_t target_id = 0;
  bool active = false;
  bool saved = true;  // the last change of this path was saved to the database
};

struct EmulatedTask {
  std::string name, command, run_level, account;
};

// The MttVDD device: registered, its driver installed, switched on; once on (and after the delay)
// a virtual monitor shows with the settings file's resolutions at 60 Hz and HDR.
struct EmulatedVirtualDriver {
  bool registered = false;
  std::string instance_id;
  std::string hardware_id = "Root\\MttVDD";  // as its device reports it; Windows matches any letter case
  bool driver = false;
  bool enabled = false;
  bool shown = false;
  std::int64_t change_at_ms = 0;  // when a pending show or hide happens
  std::uint32_t delay_ms = 200;
  bool shows_attached = true;  // the new monitor extends the desktop, as Windows does
  std::string friendly_name = "VDD by MTT";
  std::string device_string = "Virtual Display Driver";
};

struct EmulatedFaults {
  // Knob: per call name, the codes the next calls return in turn instead of acting
  // ("change_display_settings", "set_display_config", "set_advanced_color", "query_display_config",
  // "get_display_config_buffer_sizes", "advanced_color_info"; "schtasks_create": the scheduler
  // refuses to create a task, with that exit code).
  std::map<std::string, std::vector<std::int32_t>> refuse;
  bool hdr_resets_mode = false;  // switching HDR puts the display back to its registry mode
  bool no_admin_rights = false;  // device, driver and elevated task work fails as without rights
};

struct EmulatedDisplaySystem {
  std::vector<EmulatedDevice> devices;  // enumeration order
  std::vector<EmulatedTarget> targets;
  std::vector<EmulatedPath> paths;
  std::vector<EmulatedTask> tasks;
  std::vector<std::string> other_display_devices;  // instance ids of Display-class devices that are not ours
  EmulatedVirtualDriver virtual_driver;
  EmulatedFaults faults;
  std::uint64_t journal_seq = 0;
  std::optional<std::int64_t> clock_ms;  // knob: a test's clock, seen by every process
};

// Every call below acts on the emulated PC `places` hand in: its state file (emulated_pc), and the
// driver's folder (vdd_root). Each change's journal line names the host's witness files in the data
// folder of `places` and the run-once entries in its config folder.
std::filesystem::path emulated_display_state_path(const PlatformOptions& places);

// The state file's text and back; text that is not a state reads as a PC without displays.
EmulatedDisplaySystem parse_emulated_displays(std::string_view text);
std::string emulated_displays_text(const EmulatedDisplaySystem& system);

// Reads the state under the lock (pending virtual-display changes applied); a missing file is a PC
// without displays.
EmulatedDisplaySystem read_emulated_displays(const PlatformOptions& places);
// Changes the state under the lock and journals the change.
void change_emulated_displays(const PlatformOptions& places, std::string_view journal_text,
                              const std::function<void(EmulatedDisplaySystem&)>& edit);
// Replaces the state and starts a new journal.
void seed_emulated_displays(const PlatformOptions& places, const EmulatedDisplaySystem& system);

// A physical monitor on a device of its own, extending the desktop to the right (primary when it
// is the first); its current and registry mode are `current`.
void add_emulated_monitor(EmulatedDisplaySystem& system, std::string device_string, std::string friendly_name,
                          std::vector<EmulatedMode> modes, EmulatedMode current, EmulatedHdr hdr = {});
// Another program's virtual display on a device of its own, as add_emulated_monitor adds a monitor.
void add_emulated_virtual_monitor(EmulatedDisplaySystem& system, std::string device_string, std::string friendly_name,
                                  std::vector<EmulatedMode> modes, EmulatedMode current);
// The virtual display driver installed as the installation leaves it: device, driver, the three
// tasks, switched off.
void add_installed_virtual_driver(EmulatedDisplaySystem& system);
// The monitor of ./run's throwaway data folder: 1920×1080 at 60 and 144 Hz, and the virtual
// display driver installed.
EmulatedDisplaySystem demo_display_system();

struct DisplayJournalEntry {
  std::uint64_t seq = 0;
  std::string change;
  std::vector<std::string> witness;   // witness files in the host state folder at that moment
  std::vector<std::string> run_once;  // run-once entries at that moment
};
std::vector<DisplayJournalEntry> read_display_journal(const PlatformOptions& places);
// The journal's lines; a line that is not an entry (half written by a killed process) is skipped.
std::vector<DisplayJournalEntry> parse_display_journal(std::string_view text);

// The logon's part: every temporary mode goes back to the registry's.
void emulated_logon_revert_modes(const PlatformOptions& places);

// A test's clock for the emulation, kept in the state so the stand-in tools see it too; none goes
// back to the system's monotonic clock. Seeding keeps it.
void set_emulated_display_clock_ms(const PlatformOptions& places, std::optional<std::int64_t> ms);

// The stand-in tools' bodies: arguments without the program name; exit code; lines on out/err.
int schtasks_standin(const PlatformOptions& places, const std::vector<std::string>& args, std::string& out,
                     std::string& err);
int pnputil_standin(const PlatformOptions& places, const std::vector<std::string>& args, std::string& out,
                    std::string& err);

}  // namespace larkspool::testkit
