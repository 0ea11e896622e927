// The maintenance verbs of the displays: the restore, the guardian's wait, and the installation
// and removal of the virtual display driver. Each writes its outcome lines to the given streams.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/log/log_sink.h"
#include "platform/display/display_system.h"
#include "stream-host/display/display_parts.h"

namespace larkspool::client_host {

// --restaurar-pantallas: the witness files of the host folder of `displays` undone, a virtual
// display switched off, and the default sound output and the host's own sink put back.
void restore_displays_verb(const stream_host::DisplayParts& displays, std::FILE* err);
// --guardian: waits for the process to end, then the same restore, each line in `log` as well.
void guardian_verb(const stream_host::DisplayParts& displays, std::uint32_t pid, std::FILE* err, const core::Log& log);

// --instalar-pantalla-virtual: what the display system does to make the virtual display ready, then
// the desktop at rest; false when it could not.
bool install_virtual_display(const stream_host::DisplayParts& parts, platform::DisplaySystem& displays, std::FILE* out,
                             std::FILE* err, const std::string& account);
// --quitar-pantalla-virtual: the desktop at rest, then the driver's installation undone where there is
// one; without a driver there is nothing to undo and it says so.
bool remove_virtual_display(const stream_host::DisplayParts& parts, platform::DisplaySystem& displays, std::FILE* out,
                            std::FILE* err);

}  // namespace larkspool::client_host
