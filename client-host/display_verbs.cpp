// The display verbs.
#include "client-host/display_verbs.h"

#include <sys/types.h>

#include <functional>
#include <string>

#include "platform/process/process.h"
#include "stream-audio/default_output_restore.h"
#include "stream-host/display/restore_roads.h"
#include "stream-host/display/witness_files.h"
#include "stream-host/session/sound_routing.h"

namespace larkspool::client_host {

namespace {

void line(std::FILE* stream, const std::string& text) {
  std::fputs(text.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// The default output and the host's own sink, when the session that moved them did not put them
// back: its witness is in the host folder with the displays' own.
void restore_default_output(const stream_host::DisplayParts& displays,
                            const std::function<void(const std::string&)>& say) {
  for (const auto& text : stream_audio::restore_default_output_at_start(
           displays.platform.sound_server, stream_host::default_output_witness(displays.host_folder)))
    say(text);
}

// Without a driver nothing was installed: on X the desktop at rest left its output dark.
std::string nothing_installed_line(const stream_host::DisplayParts& parts) {
  if (platform::display_backend(parts.platform).backend == platform::DisplayBackend::XRandr)
    return "pantalla virtual: en X no hay nada instalado que quitar; su salida queda apagada";
  return "pantalla virtual: no hay nada instalado que quitar (sin servidor X el programa no instala nada)";
}

}  // namespace

void restore_displays_verb(const stream_host::DisplayParts& displays, std::FILE* err) {
  // The next-logon entry that runs this verb does not remove itself: cleared first thing, so that
  // with nothing to put back, or a restore that fails, it still runs at one logon only.
  stream_host::remove_restore_entry(displays);
  auto say = [err](const std::string& text) { line(err, text); };
  stream_host::restore_displays_now(displays, false, say);
  restore_default_output(displays, say);
}

void guardian_verb(const stream_host::DisplayParts& displays, std::uint32_t pid, std::FILE* err, const core::Log& log) {
  platform::wait_for_process_exit(static_cast<pid_t>(pid));
  // Started without a terminal, its standard error reaches no one: the program's log is where the
  // user looks for what was put back.
  auto say = [err, &log](const std::string& text) {
    line(err, text);
    log.line("guardián: " + text);
  };
  stream_host::restore_displays_now(displays, true, say);
  restore_default_output(displays, say);
}

bool install_virtual_display(const stream_host::DisplayParts& parts, platform::DisplaySystem& displays, std::FILE* out,
                             std::FILE* err, const std::string& account) {
  // Where the system makes the virtual display itself (X), nothing is installed: it is made ready.
  auto* driver = displays.virtual_display_driver();
  auto installed = driver != nullptr ? driver->install(account) : displays.prepare_virtual_display();
  if (!installed) {
    line(err, installed.error().detail);
    return false;
  }
  for (const auto& warning : installed->warnings) line(err, warning);
  if (installed->brought_up) {
    (void)stream_host::restore_desktop_at_rest(parts);
    (void)displays.switch_virtual_display(false, {});
  }
  line(out, installed->said);
  return true;
}

bool remove_virtual_display(const stream_host::DisplayParts& parts, platform::DisplaySystem& displays, std::FILE* out,
                            std::FILE* err) {
  (void)stream_host::restore_desktop_at_rest(parts);
  auto* driver = displays.virtual_display_driver();
  if (driver == nullptr) {
    line(out, nothing_installed_line(parts));
    return true;
  }
  auto removed = driver->remove();
  if (!removed) {
    line(err, removed.error().detail);
    return false;
  }
  for (const auto& warning : removed->warnings) line(err, warning);
  line(out, removed->said);
  return true;
}

}  // namespace larkspool::client_host
