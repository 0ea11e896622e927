// The phone pad's prerequisites on this PC.
#include "platform/input/pad_setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/result.h"
#include "core/text/page_reason.h"
#include "platform/options.h"
#include "platform/usbip/usbip_tool.h"

namespace larkspool::platform {

namespace fs = std::filesystem;

namespace {

// The errno a write open fails with, none when it succeeds.
std::optional<int> write_refused(const fs::path& path) {
  // Without O_CREAT a missing file fails with ENOENT instead of being created, and nothing is
  // written, so trying the attach and detach files triggers neither. O_NONBLOCK keeps the open
  // from waiting on a device.
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  // Still the value set by open(), since no other call comes between on this path.
  return errno;
}

PadSetupProblem problem_of(PadSetupProblem::Kind kind, const fs::path& path, int error) {
  return PadSetupProblem{kind, path.string(), core::errno_text({}, error), std::string(core::system_reason_key(error))};
}

}  // namespace

std::optional<PadSetupProblem> uinput_problem(const fs::path& device) {
  if (auto error = write_refused(device)) return problem_of(PadSetupProblem::Kind::Uinput, device, *error);
  return std::nullopt;
}

// Reports one problem at most, the first found: without the folder there is no point in trying its
// files, and a refused attach hides a refused detach.
std::optional<PadSetupProblem> vhci_problem(const fs::path& folder) {
  std::error_code error;
  // The error_code overload reports failure without throwing. A path that exists but is not a
  // folder gives false with no error set, so ENOENT stands in.
  if (!fs::is_directory(folder, error))
    return problem_of(PadSetupProblem::Kind::VhciModule, folder, error ? error.value() : ENOENT);
  for (const char* name : {"attach", "detach"}) {
    auto file = folder / name;
    if (auto refused = write_refused(file)) return problem_of(PadSetupProblem::Kind::VhciRights, file, *refused);
  }
  return std::nullopt;
}

// The checks are independent, so one failure does not hide the others; an empty list means that
// all three passed.
std::vector<PadSetupProblem> pad_setup_problems(const PlatformOptions& options) {
  std::vector<PadSetupProblem> problems;
  if (auto uinput = uinput_problem(options.uinput)) problems.push_back(std::move(*uinput));
  if (auto vhci = vhci_problem(options.vhci_dir)) problems.push_back(std::move(*vhci));
  if (!find_usbip_tool(options.search_path))
    problems.push_back(problem_of(PadSetupProblem::Kind::UsbipTool, "usbip", ENOENT));
  return problems;
}

std::string pad_setup_advice(const PadSetupProblem& problem) {
  // There is no default case, so a compiler that checks enum switches can point out a newly added
  // kind that has no advice.
  switch (problem.kind) {
    case PadSetupProblem::Kind::Uinput:
      return fmt::format(
          "no se puede escribir en {} ({}): sin mandos virtuales, táctil ni lápiz. Una vez: «sudo modprobe uinput» y "
          "la regla de udev que da {} al grupo input (y tu usuario en ese grupo); la pantalla de inicio la muestra",
          problem.path, problem.why, problem.path);
    case PadSetupProblem::Kind::VhciModule:
      return fmt::format(
          "falta el módulo vhci-hcd del núcleo ({}: {}): el mando no se puede adjuntar por USB/IP. Una vez: «sudo "
          "modprobe vhci-hcd» y «vhci-hcd» en /etc/modules-load.d/larkspool.conf para que se cargue al arrancar",
          problem.path, problem.why);
    case PadSetupProblem::Kind::VhciRights:
      return fmt::format(
          "no se puede escribir en {} ({}): el mando no se puede adjuntar por USB/IP. Una vez: la regla de udev que "
          "da los ficheros attach y detach de vhci-hcd al grupo input; la pantalla de inicio la muestra",
          problem.path, problem.why);
    case PadSetupProblem::Kind::UsbipTool:
      return "no se encuentra la orden usbip: el mando no se puede adjuntar por USB/IP. Una vez: «sudo apt install "
             "usbip»";
  }
  // Reached only by a value outside the enum; the line is then empty.
  return {};
}

}  // namespace larkspool::platform
