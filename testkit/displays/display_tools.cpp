// The schtasks and pnputil stand-ins: the task table and the virtual display driver's device, on
// the emulated display system's state.
#include <algorithm>

#include <fmt/format.h>

#include "core/text/ascii.h"
#include "testkit/displays/detail/displays_state.h"
#include "testkit/displays/emulated_displays.h"

namespace larkspool::testkit {

namespace {

using detail::DisplayTransaction;

// The value after a switch such as /tn, compared without regard to case.
std::optional<std::string> option(const std::vector<std::string>& args, std::string_view name) {
  // The bound i + 1 < size means a switch in last place, with no value after it, counts as absent.
  // The first match wins and the value keeps its letter case. Only the argument is lowercased, so
  // `name` must be given in lowercase.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (core::ascii_lowercase(args[i]) == name) return args[i + 1];
  return std::nullopt;
}

bool has_switch(const std::vector<std::string>& args, std::string_view name) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return core::ascii_lowercase(a) == name; });
}

// Splits on spaces alone: runs of spaces give no empty words, and quotes or tabs stay part of a
// word.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ') {
      if (!word.empty()) words.push_back(std::move(word));
      // The word may just have been moved from, which leaves its content unspecified, so it is
      // cleared before the next one is built.
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

int device_action(DisplayTransaction& tx, std::string_view verb, std::string_view device_id, std::string& out,
                  std::string& err) {
  auto& driver = tx.state.virtual_driver;
  std::string id = core::ascii_lowercase(device_id);
  // The device answers to its hardware id or its instance id, in any letter case; anything else
  // ends here with code 1 and the state unchanged.
  if (!driver.registered || (id != "root\\mttvdd" && id != core::ascii_lowercase(driver.instance_id))) {
    err += "No se encontró ningún dispositivo que coincida.\n";
    return 1;
  }
  auto now = detail::clock_ms(tx);
  if (verb == "/enable-device") {
    // The delay starts only when the switch really flips. With a delay of 200, enabling at 1000
    // sets 1200, and enabling again at 1100 leaves 1200. The monitor itself appears in the first
    // transaction that starts at or after that time.
    if (!driver.enabled) driver.change_at_ms = now + driver.delay_ms;
    driver.enabled = true;
  } else if (verb == "/disable-device") {
    if (driver.enabled) driver.change_at_ms = now + driver.delay_ms;
    driver.enabled = false;
  } else {
    // Restart: the monitor goes at once and comes back, with the settings file read again.
    driver.change_at_ms = now + driver.delay_ms;
  }
  tx.note(fmt::format("pnputil {} {}", verb, device_id));
  if (verb == "/restart-device") {
    // Take the monitor away now; the next look after the delay shows it again.
    std::vector<std::string> gone;
    // Names are gathered first because the loop below erases from the device list, which would
    // invalidate an iteration over it.
    for (const auto& device : tx.state.devices)
      if (device.from_virtual_driver) gone.push_back(device.device);
    for (const auto& name : gone) {
      // The paths are the only link from a device to its targets, so the target ids are read
      // before the paths are erased.
      std::vector<std::uint32_t> targets;
      for (const auto& path : tx.state.paths)
        if (path.source == name) targets.push_back(path.target_id);
      std::erase_if(tx.state.paths, [&](const EmulatedPath& p) { return p.source == name; });
      std::erase_if(tx.state.targets, [&](const EmulatedTarget& t) {
        return std::find(targets.begin(), targets.end(), t.id) != targets.end();
      });
      std::erase_if(tx.state.devices, [&](const EmulatedDevice& d) { return d.device == name; });
      tx.note(fmt::format("pantalla virtual desaparece: {}", name));
    }
    // `enabled` stays as it was while `shown` goes false; for a driver that is on, that difference
    // is what brings the monitor back once change_at_ms is reached.
    driver.shown = false;
    detail::settle_attachment(tx);
  }
  out += "Dispositivo actualizado correctamente.\n";
  return 0;
}

int pnputil_in(DisplayTransaction& tx, const std::vector<std::string>& args, std::string& out, std::string& err) {
  if (args.empty()) {
    err += "Argumentos no válidos.\n";
    return 87;
  }
  std::string verb = core::ascii_lowercase(args[0]);
  if (verb != "/enable-device" && verb != "/disable-device" && verb != "/restart-device") {
    err += "Argumentos no válidos.\n";
    return 87;
  }
  // Both forms are accepted: "/enable-device /deviceid X" and "/enable-device X". The switch has
  // priority; the second argument is taken as the id only when /deviceid gives no value.
  std::optional<std::string> id = option(args, "/deviceid");
  if (!id && args.size() > 1) id = args[1];
  if (!id) {
    err += "Argumentos no válidos.\n";
    return 87;
  }
  return device_action(tx, verb, *id, out, err);
}

}  // namespace

int pnputil_standin(const PlatformOptions& places, const std::vector<std::string>& args, std::string& out,
                    std::string& err) {
  int code = 0;
  // The exit code leaves through the captured variable, since the transaction body returns
  // nothing.
  detail::with_display_state(places, [&](DisplayTransaction& tx) { code = pnputil_in(tx, args, out, err); });
  return code;
}

int schtasks_standin(const PlatformOptions& places, const std::vector<std::string>& args, std::string& out,
                     std::string& err) {
  int code = 0;
  detail::with_display_state(places, [&](DisplayTransaction& tx) {
    auto& tasks = tx.state.tasks;
    std::string verb = args.empty() ? std::string() : core::ascii_lowercase(args[0]);
    auto name = option(args, "/tn");
    // The iterator points into the task list of this transaction and holds only until that list is
    // changed.
    auto find = [&](const std::string& wanted) {
      return std::find_if(tasks.begin(), tasks.end(), [&](const EmulatedTask& t) {
        return core::ascii_lowercase(t.name) == core::ascii_lowercase(wanted);
      });
    };
    // All three verbs need /tn, so a missing name and an unknown verb are refused together, before
    // any lookup.
    if (!name || (verb != "/create" && verb != "/run" && verb != "/delete")) {
      err += "ERROR: Argumento u opción no válidos.\n";
      code = 1;
      return;
    }
    auto task = find(*name);
    if (verb == "/create") {
      auto command = option(args, "/tr");
      auto level = option(args, "/rl").value_or("limited");
      if (!command) {
        err += "ERROR: Argumento u opción no válidos.\n";
        code = 1;
        return;
      }
      // Checked after the arguments, so a malformed call doesn't use up a queued refusal. The
      // queued code becomes the exit code.
      if (auto refused = detail::take_refusal(tx, "schtasks_create"); refused != 0) {
        err += "ERROR: Acceso denegado.\n";
        code = refused;
        return;
      }
      if (tx.state.faults.no_admin_rights && core::ascii_lowercase(level) == "highest") {
        err += "ERROR: Acceso denegado.\n";
        code = 1;
        return;
      }
      // An existing name, compared without regard to case, is replaced only with /f; the new task
      // then takes the old one's place in the list.
      if (task != tasks.end() && !has_switch(args, "/f")) {
        err += fmt::format("ERROR: No se puede crear el archivo cuando ya existe.\n");
        code = 1;
        return;
      }
      EmulatedTask made{*name, *command, level, option(args, "/ru").value_or("")};
      if (task != tasks.end())
        *task = made;
      else
        tasks.push_back(made);
      tx.note(fmt::format("tarea creada: {}", *name));
      out += fmt::format("CORRECTO: se creó correctamente la tarea programada \"{}\".\n", *name);
      return;
    }
    if (task == tasks.end()) {
      err += "ERROR: El sistema no puede encontrar el archivo especificado.\n";
      code = 1;
      return;
    }
    if (verb == "/delete") {
      // The journal line comes before the erase, which invalidates `task`; the message below can
      // use *name, which is a separate string.
      tx.note(fmt::format("tarea borrada: {}", task->name));
      tasks.erase(task);
      out += fmt::format("CORRECTO: se eliminó la tarea programada \"{}\".\n", *name);
      return;
    }
    tx.note(fmt::format("tarea ejecutada: {}", task->name));
    auto words = split_words(task->command);
    if (!words.empty() && core::ascii_lowercase(words[0]).starts_with("pnputil")) {
      // The command runs inside the transaction already open. Going through pnputil_standin would
      // take the state lock a second time and wait for itself. Its output and code are dropped,
      // because /run reports only that the task was started: it answers 0 even when the device
      // command fails.
      std::string task_out, task_err;
      (void)pnputil_in(tx, std::vector<std::string>(words.begin() + 1, words.end()), task_out, task_err);
    }
    out += fmt::format("CORRECTO: se intentó ejecutar \"{}\".\n", *name);
  });
  return code;
}

}  // namespace larkspool::testkit
