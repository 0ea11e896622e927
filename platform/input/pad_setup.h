// What this PC lacks for the phone's pad, told before anything fails: the virtual pads, touch and
// pen need to write /dev/uinput; attaching the controller over USB/IP needs the vhci-hcd kernel
// module and the right to write its attach and detach files. A stock desktop gives a user neither.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/options.h"

namespace larkspool::platform {

struct PadSetupProblem {
  enum class Kind {
    Uinput,      // the device file does not open for writing
    VhciModule,  // the module's folder is not there: not loaded
    VhciRights,  // one of its attach/detach files does not open for writing
    UsbipTool,   // the usbip command, which does the attach, is nowhere to be found
  };
  Kind kind;
  std::string path;
  std::string why;      // the system's word for it (strerror), for the log
  std::string why_key;  // the page's key for the same (core/text/page_reason.h)

  bool operator==(const PadSetupProblem&) const = default;
};

// Opens for writing and closes at once: only an open says what the rights and the system allow.
std::optional<PadSetupProblem> uinput_problem(const std::filesystem::path& device);
std::optional<PadSetupProblem> vhci_problem(const std::filesystem::path& folder);
// All three, on the options' paths (the uinput device, LARKSPOOL_UINPUT, else /dev/uinput; the vhci
// folder, LARKSPOOL_VHCI_DIR, else /sys/devices/platform/vhci_hcd.0): uinput, vhci-hcd, then the
// usbip command looked for on the options' search path.
std::vector<PadSetupProblem> pad_setup_problems(const PlatformOptions& options);

// The log's line for a problem: what is missing, what it stops and the one-time fix.
std::string pad_setup_advice(const PadSetupProblem& problem);

}  // namespace larkspool::platform
