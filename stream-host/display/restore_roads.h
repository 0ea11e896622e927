// What every road back shares: the desktop at rest, the virtual display switched by its tasks,
// the guardian process, and the restores of the next start and of the maintenance verbs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include "core/log/log_sink.h"
#include "platform/display/display_system.h"
#include "stream-host/display/display_parts.h"

namespace larkspool::stream_host {

// No virtual monitor attached, one of the PC's own monitors attached and primary. False when the
// desktop already was at rest and nothing was touched.
bool restore_desktop_at_rest(const DisplayParts& parts);

// Switches the virtual display on (at `size` on X; 0×0: its last size) or off, until the display
// system shows it present or gone. Switched on, a guardian watches: X keeps the lit output after
// this process dies.
bool run_vdd_task(const DisplayParts& parts, bool on, const platform::DisplayMode& size = {});

// Starts the restore program `parts` name as the guardian, which waits for this process to end and
// then puts the displays back: once for every copy of `parts` (their guardian_started). Without a
// restore program, nothing.
void spawn_guardian(const DisplayParts& parts);

// Switches off a virtual display a crashed session left (the display tool, slow): the job the
// bridge start runs beside its first connection when restore_displays_at_start asks for it. Said
// in `log`.
void remove_leftover_virtual_display(const DisplayParts& parts, const core::Log& log);

// The bridge start's restore: the witness files undone, the desktop at rest, each said in `log`,
// which also hears once that no session leaves a guardian or a next-logon entry when `parts` name
// no restore program.
// True when a leftover virtual display is still there for remove_leftover_virtual_display.
bool restore_displays_at_start(const DisplayParts& parts, const core::Log& log);

// The restore of restore_displays_option (by_guardian false) and of the guardian once the host it
// watched has ended; each outcome is one line given to `line`.
void restore_displays_now(const DisplayParts& parts, bool by_guardian,
                          const std::function<void(const std::string&)>& line);

}  // namespace larkspool::stream_host
