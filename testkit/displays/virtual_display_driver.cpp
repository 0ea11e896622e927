// The virtual display driver's installation and removal on the emulated display system.
#include "testkit/displays/detail/virtual_display_driver.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/files/paths.h"
#include "core/files/private_files.h"
#include "core/text/ascii.h"
#include "testkit/displays/display_calls.h"

namespace larkspool::testkit::detail {

namespace fs = std::filesystem;

namespace {

// Installs the virtual display driver in steps that build on each other: the settings file, the
// device, its driver, and finally the scheduled tasks that restart, enable or disable it. A
// failure in an earlier step ends the installation without undoing what was done, while a task
// that cannot be created only adds a warning. Removal deletes the tasks and then the device, and
// leaves the settings file in place.
constexpr std::string_view hardware_id = "Root\\MttVDD";
// Created and deleted in this order.
constexpr std::string_view task_names[] = {"Larkspool\\RecargarPantallaVirtual", "Larkspool\\EncenderPantallaVirtual",
                                           "Larkspool\\ApagarPantallaVirtual"};

std::string task_command(std::string_view task) {
  std::string_view verb = task == task_names[0] ? "restart" : task == task_names[1] ? "enable" : "disable";
  return fmt::format("pnputil.exe /{}-device /deviceid Root\\MttVDD", verb);
}

// Returns the first device whose hardware id contains the driver's, ignoring ASCII case. The text
// searched for is written in lower case apart from hardware_id, so a change to one needs the same
// change in the other.
std::optional<DisplayClassDevice> find_driver_device(const PlatformOptions& places) {
  for (auto& device : display_class_devices(places)) {
    if (!device.hardware_id) continue;
    if (core::ascii_lowercase(*device.hardware_id).find("root\\mttvdd") != std::string::npos) return device;
  }
  return std::nullopt;
}

// Each text is a format pattern with one placeholder, which the installer fills with the error's
// message at run time. The register step breaks out to the last return, so the function also has
// an answer for a value outside the switch.
std::string_view setup_step_text(DeviceSetupStep step) {
  switch (step) {
    case DeviceSetupStep::PrepareList: return "no se pudo preparar la instalación: {}";
    case DeviceSetupStep::CreateInfo: return "no se pudo crear el dispositivo: {}";
    case DeviceSetupStep::SetHardwareId: return "no se pudo poner el identificador: {}";
    case DeviceSetupStep::Register: break;
  }
  return "no se pudo registrar el dispositivo: {}";
}

// The settings file listing the sizes the driver offers: copied once, then the user's to change.
core::Result<void> leave_settings_file(const PlatformOptions& places, const fs::path& source) {
  fs::path root = virtual_display_root(places);
  if (auto made = core::make_private_folder(root); !made)
    return core::fail(core::Errc::io, fmt::format("no se pudo crear {}: {}", root.string(), made.error().detail));
  std::error_code ec;
  fs::path settings = root / "vdd_settings.xml";
  // An existing file ends the step with its contents and permissions untouched, so installing
  // again keeps the user's own sizes.
  if (fs::exists(settings, ec)) return {};
  fs::copy_file(source / "vdd_settings.xml", settings, ec);
  // The copy takes the installed file's mode; in the data folder it is the user's alone.
  if (!ec) fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_write, ec);
  // Covers both the copy and the change of permissions, as they share the error code and the
  // second runs only if the first succeeded.
  if (ec) return core::fail(core::Errc::io, fmt::format("no se pudo dejar la lista de resoluciones: {}", ec.message()));
  return {};
}

}  // namespace

core::Result<VirtualDisplayChange> install_virtual_display_driver(const PlatformOptions& places,
                                                                  std::string_view account) {
  auto exe = core::executable_path();
  if (!exe || !exe->has_parent_path())
    return core::fail(core::Errc::not_found, "no se encuentra la carpeta del controlador");
  // The driver's files are looked for in a folder beside the running executable, not in the
  // working directory.
  fs::path source = exe->parent_path() / "pantalla-virtual";
  if (auto left = leave_settings_file(places, source); !left) return std::unexpected(std::move(left.error()));
  fs::path inf = source / "MttVDD.inf";
  std::error_code ec;
  if (!fs::exists(inf, ec))
    return core::fail(core::Errc::not_found, fmt::format("no está el fichero del controlador: {}", inf.string()));
  // Created only when none is found, so a repeated installation does not add a second device. It
  // comes before the driver update, which finds its devices by this hardware id.
  if (!find_driver_device(places)) {
    if (auto created = create_root_display_device(places, hardware_id); !created)
      return core::fail(core::Errc::refused,
                        fmt::format(fmt::runtime(setup_step_text(created.error().step)), created.error().message));
  }
  if (auto installed = update_driver_for_devices(places, hardware_id, inf); !installed)
    return core::fail(core::Errc::refused, fmt::format("no se pudo instalar el controlador: {}", installed.error()));

  VirtualDisplayChange change{.said = "pantalla virtual instalada", .warnings = {}, .brought_up = true};
  std::string failed;
  for (auto task : task_names) {
    // The forced create replaces a task left by an earlier installation. A one-time schedule needs
    // a start time, but the display system starts these tasks itself with /run; the highest run
    // level gives pnputil the rights it needs to change a device.
    auto ran = run_system_tool(places, "schtasks",
                               {"/create", "/tn", std::string(task), "/tr", task_command(task), "/sc", "once", "/st",
                                "00:00", "/sd", "01/01/2030", "/rl", "highest", "/ru", std::string(account), "/f"});
    // Failed names are gathered into one comma-separated warning, and the loop still tries the
    // remaining tasks.
    if (!ran || *ran != 0) failed += (failed.empty() ? "" : ", ") + std::string(task);
  }
  if (!failed.empty()) change.warnings.push_back(fmt::format("aviso: no se pudieron crear estas tareas: {}", failed));
  return change;
}

core::Result<VirtualDisplayChange> remove_virtual_display_driver(const PlatformOptions& places) {
  // The outcome is dropped on purpose: deleting a task that does not exist fails, and that must
  // not keep the device from being removed.
  for (auto task : task_names) (void)run_system_tool(places, "schtasks", {"/delete", "/tn", std::string(task), "/f"});
  // Finding no device is not an error, so removing twice succeeds both times.
  if (auto device = find_driver_device(places)) {
    if (auto removed = remove_display_device(places, device->instance_id); !removed)
      return core::fail(core::Errc::refused, fmt::format("no se pudo quitar el dispositivo: {}", removed.error()));
  }
  return VirtualDisplayChange{.said = "pantalla virtual quitada", .warnings = {}, .brought_up = false};
}

}  // namespace larkspool::testkit::detail
