// The display witness files in the host state folder and the next-logon restore entry: what lets
// every road put the displays back after the process that changed them died.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "stream-host/display/display_parts.h"
#include "stream-host/state/display_restore.h"

namespace larkspool::stream_host {

inline constexpr std::string_view attach_witness_name = "display-attached.txt";
inline constexpr std::string_view hdr_witness_name = "hdr-switched.txt";
inline constexpr std::string_view restore_entry_name = "LarkspoolDevolverPantallas";

// A PC parks its own monitors, a handful; a witness naming more was not written by a session, and
// each entry costs the roads back a reattach.
inline constexpr std::size_t max_parked_displays = 32;

struct AttachWitness {
  std::string display;
  std::optional<std::string> primary;
  std::vector<ParkedDisplay> parked;
};

core::Result<void> write_attach_witness(const std::filesystem::path& path, std::string_view display,
                                        const std::optional<std::string>& primary,
                                        const std::vector<ParkedDisplay>& parked);
std::string attach_witness_text(std::string_view display, const std::optional<std::string>& primary,
                                const std::vector<ParkedDisplay>& parked);
// None when the file cannot be read or has no non-empty "display=" line. The parked lines are read
// in order, a monitor named again skipped, up to max_parked_displays.
std::optional<AttachWitness> parse_attach_witness(const std::filesystem::path& path);
std::optional<AttachWitness> parse_attach_witness_text(std::string_view text);

// "hdr=" records HDR switched on by a session, "hdr_off=" HDR switched off; written whole before
// the switch, which does not happen when the witness could not be written.
core::Result<void> write_hdr_witness(const std::filesystem::path& path, std::string_view device, bool switched_on);
std::string hdr_witness_text(std::string_view device, bool switched_on);

// What hdr-switched.txt asks to undo: the first "hdr=" line when there is one, else the first
// "hdr_off=" line; none when that line's value is empty or neither is there.
struct HdrWitness {
  std::string device;
  bool switched_on = false;  // the session switched HDR on

  bool operator==(const HdrWitness&) const = default;
};
std::optional<HdrWitness> parse_hdr_witness_text(std::string_view text);

struct HdrUndone {
  std::string device;
  bool switched_on = false;  // HDR was switched back on (a session had switched it off)
};
// Reads and deletes hdr-switched.txt in the host folder of `parts`, then puts HDR back the way it
// was before the session.
std::optional<HdrUndone> undo_hdr_switch(const DisplayParts& parts);

// Reads and deletes display-attached.txt in the host folder of `parts`, reattaches the parked
// monitors, gives the primary back and detaches the session's display; what it put back, for the
// caller's line.
std::optional<std::string> undo_display_attach(const DisplayParts& parts);

// Attaches each parked monitor, gives each its mode once they show, and removes the next-logon
// restore entry whatever happened.
void reattach_parked_displays(const DisplayParts& parts, const std::vector<ParkedDisplay>& parked);

// The next-logon entry that runs the restore program of `parts` with restore_displays_option, in
// the config folder of their platform options. Without a restore program, none is written.
void write_restore_entry(const DisplayParts& parts);
void remove_restore_entry(const DisplayParts& parts);

}  // namespace larkspool::stream_host
