// The program's process-wide objects.
#include "client-host/compose/program.h"

#include <chrono>
#include <utility>

#include "client-vh/runtime/runtime_workers.h"
#include "platform/desktop/clipboard.h"
#include "platform/process/thread.h"
#include "stream-host/session/sound_routing.h"
#include "stream-host/state/host_config.h"

namespace larkspool::client_host {

namespace {

// How long a read waits for the copied text's owner to answer.
constexpr std::chrono::seconds clipboard_read_limit{2};

client_vh::ProgramUpdaterParts updater_parts(ProgramMaking& making) {
  return {.service = std::move(making.update),
          .updates_dir = client_vh::updates_dir(making.data),
          .pool_start = client_vh::blocking_thread_start_hook,
          .log = making.log};
}

}  // namespace

Program::Program(ProgramMaking making)
    : platform_(making.platform),
      restore_program_(std::move(making.restore_program)),
      host_folder_(stream_host::host_state_dir(making.data)),
      sound_witness_(stream_host::default_output_witness(host_folder_)) {
  updater_.emplace(updater_parts(making));
  // On the display the start was given, as the injector below.
  clipboard_.emplace(
      [x_display = platform_.x_display] { return platform::open_clipboard(clipboard_read_limit, x_display); });
  name_lookup_.emplace(making.log);
  display_pool_.emplace(stream_host::display_pool_limit, making.log,
                        [] { platform::set_current_thread_name("pantallas-bloq"); });
  // Opened on first use, on the display the start was given.
  injector_.emplace(stream_input::system_injection_backends(platform_.x_display, platform_.uinput));
}

void Program::end() {
  injector_.reset();
  display_pool_.reset();
  name_lookup_.reset();
  clipboard_.reset();
  updater_.reset();
}

}  // namespace larkspool::client_host
