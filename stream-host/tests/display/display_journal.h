// What the display job and session cases read of the emulated PC: its journal of changes, the
// virtual display's settings file, the desktop as one line.
#pragma once

#include <algorithm>
#include <fstream>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "platform/desktop/autostart.h"
#include "stream-contract/display_enumeration.h"
#include "stream-host/display/display_session.h"
#include "stream-host/display/display_switching.h"
#include "stream-host/display/restore_roads.h"
#include "stream-host/display/session_jobs.h"
#include "stream-host/service/display_list.h"
#include "stream-host/service/display_probe.h"
#include "stream-host/service/service_host.h"
#include "stream-host/state/host_config.h"
#include "stream-host/state/virtual_display_file.h"
#include "stream-host/tests/display/display_desk.h"
#include "testkit/displays/display_calls.h"
#include "testkit/log/captured_log.h"

namespace larkspool::stream_host::display_journal {

namespace fs = std::filesystem;
using testing::FakeDisplayTime;
using testing::host_folder;
using testing::one_monitor;
using testing::pc;
using testing::pc_parts;
using testing::with_virtual_driver;
using testkit::EmulatedDisplaySystem;

inline void write_vdd_settings(std::string_view sizes) {
  auto file = vdd_settings_path(pc());
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::trunc) << "<vdd_settings>\n  <resolutions>\n"
                                       << sizes << "    </resolutions>\n</vdd_settings>\n";
}

inline std::vector<std::string> journal_changes() {
  std::vector<std::string> changes;
  for (auto& entry : testkit::read_display_journal(pc())) changes.push_back(entry.change);
  return changes;
}

inline bool journal_has(std::string_view prefix) {
  for (const auto& change : journal_changes())
    if (change.starts_with(prefix)) return true;
  return false;
}

// What a user sees of the desktop: active displays with mode, primary and HDR, and whether a
// virtual display exists.
inline std::string desktop() {
  std::string text;
  for (const auto& d : stream_contract::enumerate_displays(pc())) {
    if (!d.active) continue;
    auto hdr = stream_contract::read_display_hdr_state(d.device, pc());
    text += fmt::format("{} {}×{}@{}{}{}; ", d.device, d.width, d.height, d.refresh, d.primary ? " principal" : "",
                        hdr && hdr->enabled ? " HDR" : "");
  }
  return text + (stream_contract::virtual_monitor_present(pc()) ? "virtual" : "sin virtual");
}

}  // namespace larkspool::stream_host::display_journal
