// The blocking jobs of a session's display preparation: the virtual display and the PC's
// monitors, modes, HDR and the settle wait. Each runs once on the blocking pool, never logs and
// hands its result back; the preparation turns results into lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "stream-contract/display_enumeration.h"
#include "stream-contract/mode_change.h"
#include "stream-host/display/display_parts.h"
#include "stream-host/display/witness_files.h"

namespace larkspool::stream_host {

struct VirtualDisplayPrep {
  bool resolution_added = false;
  bool switched_on = false;
  bool reloaded = false;
  bool sizes_on_demand = false;  // no driver lists the sizes: the system makes the one asked (X)
  bool was_present = false;
  // The virtual display as the system shows it once switched on: lit already where the system
  // lights it at the size asked (X), dark where a system attaches a monitor next.
  std::optional<platform::DisplayInfo> shown;
  bool size_listed = false;  // the size asked is on the shown display's list of modes
  std::string why;           // why it was not switched on, for the user
};

VirtualDisplayPrep reload_virtual_display_job(const DisplayParts& parts, std::uint32_t width, std::uint32_t height,
                                              std::uint32_t refresh);
std::vector<std::string> attach_virtual_displays_job(const DisplayParts& parts);
// (device, still to be attached)
std::optional<std::pair<std::string, bool>> find_virtual_display_job(const DisplayParts& parts,
                                                                     const std::string& configured);
// Whether the witness can be written where it goes; a session changes no display without it.
core::Result<void> witness_writable_job(const std::filesystem::path& witness);
// Parks the PC's own monitors behind a witness naming `virtual_device` and the next-logon entry;
// parks none when the witness cannot be written.
core::Result<std::vector<ParkedDisplay>> write_runonce_restore_job(const DisplayParts& parts,
                                                                   const std::filesystem::path& witness,
                                                                   const std::string& virtual_device);
void wait_single_display_job(const DisplayParts& parts);
std::string active_virtual_device_job(const DisplayParts& parts, const std::string& fallback);
// The primary it took over from, if any; keeps the primary when the witness cannot be written.
core::Result<std::optional<std::string>> set_virtual_primary_job(const DisplayParts& parts, const std::string& device,
                                                                 const std::filesystem::path& witness);

// What a display shows after a mode was asked of it: the size, and the refresh its mode really has
// (a made mode keeps its own, whatever rate was asked).
struct ShownMode {
  std::uint32_t width = 0, height = 0, refresh = 0;
};
using ShownSize = std::optional<ShownMode>;

// (already at that size, size offered) for the first active primary physical display.
std::pair<bool, bool> check_own_display_mode_job(const DisplayParts& parts, std::uint32_t width, std::uint32_t height);
std::pair<stream_contract::ModeChange, ShownSize> change_display_mode_job(const DisplayParts& parts,
                                                                          const std::string& device,
                                                                          std::uint32_t width, std::uint32_t height,
                                                                          std::uint32_t refresh);
stream_contract::ModeChange apply_display_mode_job(const DisplayParts& parts, const std::string& device,
                                                   std::uint32_t width, std::uint32_t height, std::uint32_t refresh);
std::vector<std::pair<std::uint32_t, std::uint32_t>> largest_display_modes_job(const DisplayParts& parts,
                                                                               const std::string& device);

struct [[nodiscard]] ReapplyOutcome {
  struct AlreadyRight {};
  struct Reapplied {};
  struct NotSeen {
    std::string text;
  };
  std::variant<AlreadyRight, Reapplied, NotSeen> value;
};
ReapplyOutcome reapply_session_mode_job(const DisplayParts& parts, const std::string& device, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t refresh);

struct HdrOnStatus {
  std::string text;
  bool switched = false;
};
[[nodiscard]] std::variant<HdrOnStatus, std::string> hdr_for_session_job(const DisplayParts& parts,
                                                                         const std::string& device,
                                                                         const std::filesystem::path& witness);

struct HdrOffStatus {
  bool switched = false;
  std::uint32_t pauses = 0;
};
// Writes the witness first when given one, so every road can switch HDR back on.
[[nodiscard]] std::variant<HdrOffStatus, std::string> hdr_off_for_session_job(
    const DisplayParts& parts, const std::string& device, const std::optional<std::filesystem::path>& witness);

std::chrono::milliseconds wait_displays_settled_job(const DisplayParts& parts);

// A shown size as the user reads it: "1920×1080", or "ningún tamaño" when none could be read.
std::string shown_size_text(const ShownSize& size);

}  // namespace larkspool::stream_host
