// The display verbs.
#include "client-host/display_verbs.h"

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/files/paths.h"
#include "core/files/private_files.h"
#include "platform/display/displays.h"
#include "platform/process/process.h"
#include "stream-audio/default_output_restore.h"
#include "stream-host/contract/display_enumeration.h"
#include "stream-host/display/display_clock.h"
#include "stream-host/display/restore_roads.h"
#include "stream-host/display/witness_files.h"
#include "stream-host/state/host_config.h"

namespace larkspool::client_host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view hardware_id = "Root\\MttVDD";
// Created and deleted in this order.
constexpr std::string_view task_names[] = {"Larkspool\\RecargarPantallaVirtual", "Larkspool\\EncenderPantallaVirtual",
                                           "Larkspool\\ApagarPantallaVirtual"};

std::string task_command(std::string_view task) {
  std::string_view verb = task == task_names[0] ? "restart" : task == task_names[1] ? "enable" : "disable";
  return fmt::format("pnputil.exe /{}-device /deviceid Root\\MttVDD", verb);
}

void line(std::FILE* stream, const std::string& text) {
  std::fputs(text.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

std::optional<platform::DisplayClassDevice> find_driver_device() {
  for (auto& device : platform::display_class_devices()) {
    if (!device.hardware_id) continue;
    std::string id = *device.hardware_id;
    for (char& c : id)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (id.find("root\\mttvdd") != std::string::npos) return device;
  }
  return std::nullopt;
}

// On X there is no driver to install: the virtual display is an output without a monitor that a
// session lights. The verb says which one that is, or that there is none and what gives one.
bool choose_x_virtual_output_verb(std::FILE* out, std::FILE* err, const platform::DisplayBackendChoice& backend) {
  auto output = platform::choose_x_virtual_output().value_or("");
  if (output.empty()) {
    line(err, fmt::format("pantalla virtual: el servidor X {} no tiene ninguna salida libre para ella (sin monitor y "
                          "con un CRTC libre); la da el controlador dummy de Xorg o un conector sin usar de la "
                          "tarjeta gráfica. No se ha cambiado nada",
                          backend.x_display));
    return false;
  }
  line(out, fmt::format("pantalla virtual: en el servidor X {} será la salida {}, que se enciende cuando una sesión "
                        "la pide y se apaga al terminar; en X no se instala nada",
                        backend.x_display, output));
  return true;
}

// The default output and the host's own sink, when the session that moved them did not put them back.
void restore_default_output(std::FILE* err) {
  for (const auto& text :
       stream_audio::restore_default_output_at_start(stream_host::host_state_dir() / "audio-default.txt"))
    line(err, text);
}

}  // namespace

void restore_displays_verb(std::FILE* err) {
  // The next-logon entry that runs this verb does not remove itself: cleared first thing, so that
  // with nothing to put back, or a restore that fails, it still runs at one logon only.
  stream_host::remove_restore_entry();
  stream_host::restore_displays_now(false, [err](const std::string& text) { line(err, text); });
  restore_default_output(err);
}

void guardian_verb(std::uint32_t pid, std::FILE* err) {
  platform::wait_for_process_exit(static_cast<pid_t>(pid));
  stream_host::restore_displays_now(true, [err](const std::string& text) { line(err, text); });
  restore_default_output(err);
}

bool install_virtual_display_driver(std::FILE* out, std::FILE* err, const std::string& account) {
  if (auto backend = platform::display_backend(); backend.backend == platform::DisplayBackend::XRandr)
    return choose_x_virtual_output_verb(out, err, backend);
  auto exe = core::executable_path();
  if (!exe || !exe->has_parent_path()) {
    line(err, "no se encuentra la carpeta del controlador");
    return false;
  }
  fs::path source = exe->parent_path() / "pantalla-virtual";
  fs::path root = platform::virtual_display_root();
  if (auto made = core::make_private_folder(root); !made) {
    line(err, fmt::format("no se pudo crear {}: {}", root.string(), made.error().detail));
    return false;
  }
  std::error_code ec;
  fs::path settings = root / "vdd_settings.xml";
  if (!fs::exists(settings, ec)) {
    fs::copy_file(source / "vdd_settings.xml", settings, ec);
    // The copy takes the installed file's mode; in the data folder it is the user's alone.
    if (!ec) fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_write, ec);
    if (ec) {
      line(err, fmt::format("no se pudo dejar la lista de resoluciones: {}", ec.message()));
      return false;
    }
  }
  fs::path inf = source / "MttVDD.inf";
  if (!fs::exists(inf, ec)) {
    line(err, fmt::format("no está el fichero del controlador: {}", inf.string()));
    return false;
  }
  if (!find_driver_device()) {
    auto created = platform::create_root_display_device(hardware_id);
    if (!created) {
      std::string_view text;
      switch (created.error().step) {
        case platform::DeviceSetupStep::PrepareList: text = "no se pudo preparar la instalación: {}"; break;
        case platform::DeviceSetupStep::CreateInfo: text = "no se pudo crear el dispositivo: {}"; break;
        case platform::DeviceSetupStep::SetHardwareId: text = "no se pudo poner el identificador: {}"; break;
        case platform::DeviceSetupStep::Register: text = "no se pudo registrar el dispositivo: {}"; break;
      }
      line(err, fmt::format(fmt::runtime(text), created.error().message));
      return false;
    }
  }
  if (auto installed = platform::update_driver_for_devices(hardware_id, inf); !installed) {
    line(err, fmt::format("no se pudo instalar el controlador: {}", installed.error()));
    return false;
  }
  std::vector<std::string> failed;
  for (auto task : task_names) {
    auto ran = platform::run_system_tool(
        "schtasks", {"/create", "/tn", std::string(task), "/tr", task_command(task), "/sc", "once", "/st", "00:00",
                     "/sd", "01/01/2030", "/rl", "highest", "/ru", account, "/f"});
    if (!ran || *ran != 0) failed.emplace_back(task);
  }
  if (!failed.empty()) {
    std::string names;
    for (const auto& name : failed) names += (names.empty() ? "" : ", ") + name;
    line(err, fmt::format("aviso: no se pudieron crear estas tareas: {}", names));
  }
  // The device starts with its driver and its monitor shows within about a second; switching it
  // off before then finds nothing to switch off and leaves the monitor on the desktop.
  for (int look = 0; look < 10 && !stream_host::virtual_monitor_present(); ++look)
    stream_host::display_pause(std::chrono::milliseconds(120));
  (void)stream_host::restore_desktop_at_rest();
  (void)stream_host::run_vdd_task(false);
  line(out, "pantalla virtual instalada");
  return true;
}

bool remove_virtual_display_driver(std::FILE* out, std::FILE* err) {
  if (platform::display_backend().backend == platform::DisplayBackend::XRandr) {
    (void)stream_host::restore_desktop_at_rest();
    line(out, "pantalla virtual: en X no hay nada instalado que quitar; su salida queda apagada");
    return true;
  }
  (void)stream_host::restore_desktop_at_rest();
  for (auto task : task_names) (void)platform::run_system_tool("schtasks", {"/delete", "/tn", std::string(task), "/f"});
  if (auto device = find_driver_device()) {
    if (auto removed = platform::remove_display_device(device->instance_id); !removed) {
      line(err, fmt::format("no se pudo quitar el dispositivo: {}", removed.error()));
      return false;
    }
  }
  line(out, "pantalla virtual quitada");
  return true;
}

}  // namespace larkspool::client_host
