// The tray icon as a file the tray host reads.
#pragma once

#include <filesystem>
#include <optional>

#include "core/log/log_sink.h"
#include "platform/desktop/desktop.h"

namespace larkspool::platform::detail {

// Where the tray host can read the icon: the setup's folder, else this user's runtime folder, else
// a fresh folder of our own in the temp folder (never a fixed name there, which another user could
// have made first). None when nothing takes it: the tray shows the host's stand-in picture. A folder
// that refused it is said once in `log`.
std::optional<std::filesystem::path> place_tray_icon(const DesktopSetup& setup, const core::Log& log);

}  // namespace larkspool::platform::detail
