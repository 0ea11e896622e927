// What the diagnostics route shows: how often the page and its script started, the event streams
// open now, the web view's error reports and the recent log lines. Kept for the server's life.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/locked.h"
#include "platform/desktop/system_facts.h"

namespace larkspool::client_vh {

constexpr std::size_t event_ring_limit = 4096;

struct UiDiag {
  std::atomic<std::uint64_t> init_count{0};
  std::atomic<std::uint64_t> page_count{0};
  std::atomic<std::uint64_t> appjs_count{0};
  std::atomic<std::uint64_t> stream_client_count{0};
  core::Locked<std::string> event_ring;
};

// /__jsok: "init" anywhere in the target counts a start, otherwise a page.
void count_jsok(UiDiag& diag, std::string_view target);
// /__err: a query starting "init=" counts a start; any other query is kept as a line.
void record_err(UiDiag& diag, std::string_view target);
// The ring with `line` and "\n" appended, then cut to its last 4096 bytes or slightly fewer so that
// it starts on a character boundary.
std::string append_to_ring(std::string ring, std::string_view line);

// The language the report is written in: the reader's page's. Its log lines stay as the log has them.
enum class ReportLanguage { Spanish, English };

// "en" is English; anything else Spanish, the program's own.
ReportLanguage report_language(std::string_view code);

// What the report says of the program, the system it runs on, its settings and its devices.
struct ReportFacts {
  std::string version;
  std::string commit;  // the build's commit, "unknown" outside a checkout
  platform::SystemFact<std::string> os = std::unexpected(platform::FactGap::NoOsRelease);
  platform::SystemFact<std::string> kernel = std::unexpected(platform::FactGap::NoUname);
  platform::SessionFact session;
  platform::SystemFact<platform::XServerFact> x_server = std::unexpected(platform::FactGap::NoXDisplay);
  platform::SystemFact<std::vector<platform::XOutputFact>> x_outputs = std::unexpected(platform::FactGap::NoXDisplay);
  platform::SystemFact<std::string> sound_server = std::unexpected(platform::FactGap::NoSoundService);
  platform::SystemFact<std::vector<platform::SinkFact>> sound_sinks = std::unexpected(
      platform::FactGap::NoSoundService);
  std::optional<std::string> data_folder, log_path;  // none: there is none
  std::string settings;                 // the settings as the page reads them: no key or token is among them
  std::string devices;                  // the phone's devices as last announced; empty before any
  std::string machine;                  // what the bridge found of this PC (ports, the pad's set-up); empty before
  std::vector<std::string> recent_log;  // the program's last log lines, oldest first
};

// The /__diag body: what a bug report needs first (the version and commit, the system, the desktop
// session, X and its outputs, the sound service and its outputs, where the data and log are), then
// the settings and devices, the web view's reports and the recent log; the page's counters last.
// Its headings and the system's words are in `language`.
std::string diag_text(UiDiag& diag, const ReportFacts& facts, ReportLanguage language = ReportLanguage::Spanish);

}  // namespace larkspool::client_vh
