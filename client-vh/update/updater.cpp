// The updater's schedule, its state and the state as the page reads it.
#include "client-vh/update/updater.h"

#include <iterator>
#include <limits>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "core/async/task.h"
#include "core/files/store_file.h"
#include "core/text/json_writer.h"
#include "core/text/utf8.h"

namespace larkspool::client_vh {

namespace fs = std::filesystem;

namespace {

// Adds without wrapping. The test uses max - b, which can't underflow: 60 added to max - 10 gives
// max instead of 49.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A marker that cannot be read (a folder in its place) is said once and left alone.
std::optional<std::string> read_text(const fs::path& path, const core::Log& log) {
  auto file = core::read_store_file(path);
  if (file.state == core::StoreFile::State::Unreadable)
    core::log_unreadable_store("update", path, file.reason, "no se sabe cómo acabó el último intento", log);
  // A missing marker is the ordinary case and returns none without a log line.
  if (file.state != core::StoreFile::State::Present) return std::nullopt;
  return std::move(file.bytes);
}

}  // namespace

// Spreads the checks between 3300 and 3900 seconds. For second 1 the product is 2654435761, which
// leaves 263 after division by 601, so the interval is 3563; second 2 gives 3826. run() asks again
// on each pass, so the threshold moves with the clock instead of being fixed per check.
std::uint64_t update_check_interval(std::uint64_t unix_seconds) {
  std::uint64_t spread = unix_seconds * 2654435761ULL;  // wraps
  return 3300 + spread % 601;
}

std::string_view update_fault_key(UpdateFault fault) {
  switch (fault) {
    case UpdateFault::Interrupted: return "set.update.err.interrupted";
    case UpdateFault::Fetch: return "set.update.err.fetch";
    case UpdateFault::BadReply: return "set.update.err.badReply";
    case UpdateFault::Incomplete: return "set.update.err.incomplete";
    case UpdateFault::NoDataFolder: return "set.update.err.noDataFolder";
    case UpdateFault::BadInstallerName: return "set.update.err.badInstallerName";
    case UpdateFault::OfferTooLarge: return "set.update.err.offerTooLarge";
    case UpdateFault::LongerThanAnnounced: return "set.update.err.longerThanAnnounced";
    case UpdateFault::LongerThanLimit: return "set.update.err.longerThanLimit";
    case UpdateFault::NoResponse: return "set.update.err.noResponse";
    case UpdateFault::DigestMismatch: return "set.update.err.digestMismatch";
    case UpdateFault::NoSha256: return "set.update.err.noSha256";
    case UpdateFault::Disk: return "set.update.err.disk";
    case UpdateFault::NothingToInstall: return "set.update.warn.nothingToInstall";
    case UpdateFault::SessionRunning: return "set.update.warn.sessionRunning";
    case UpdateFault::NoLongerReady: return "set.update.warn.noLongerReady";
    case UpdateFault::Ready: return "set.update.warn.ready";
    case UpdateFault::Other: break;
  }
  // A kind without a case above also ends here; with an empty key, append_key writes nothing and
  // the page is left with the detail text.
  return {};
}

namespace {

// `,"<name>Key":…,"<name>Values":{…}` for a kind the page has words for; nothing otherwise.
void append_key(std::string& out, std::string_view name, const UpdateError& error) {
  auto key = update_fault_key(error.fault);
  if (key.empty()) return;
  out += fmt::format(",\"{}Key\":", name);
  core::append_json_string(out, key);
  out += fmt::format(",\"{}Values\":", name);
  core::JsonObject values;
  for (const auto& [part, value] : error.parts) values.text(part, value);
  out += values.done();
}

}  // namespace

std::string with_warning(std::string status_json, std::string_view warning) {
  return with_warning(std::move(status_json), UpdateError(core::Error{core::Errc::refused, std::string(warning)}));
}

std::string with_warning(std::string status_json, const UpdateError& warning) {
  while (!status_json.empty() && status_json.back() == '}') status_json.pop_back();
  // Key and values go in before the words, which keeps "warn" the last member: {"a":1} with the
  // warning x and no key becomes {"a":1,"warn":"x"}.
  append_key(status_json, "warn", warning);
  status_json += ",\"warn\":";
  core::append_json_string(status_json, warning.detail);
  status_json += '}';
  return status_json;
}

Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {}

void Updater::set_update_error(std::string text) {
  // finish_check relies on this: it passes an empty text to wipe the failure of an earlier check.
  if (text.empty()) {
    update_error_.with([&](std::optional<UpdateError>& error) { error.reset(); });
    return;
  }
  set_update_error(UpdateError(core::Error{core::Errc::io, std::move(text)}));
}

void Updater::set_update_error(UpdateError failure) {
  update_error_.with([&](std::optional<UpdateError>& error) { error = std::move(failure); });
}

bool Updater::session_running() {
  // Both accessors must be set, since calling an empty std::function throws. Nothing is cached, so
  // the answer holds only for the moment of the call.
  return config_.neighbours.attachment_active() || config_.neighbours.streaming_session();
}

// Each cell and flag is read on its own, so the text is not one snapshot: a check that ends
// meanwhile may show in some members and not in others.
std::string Updater::update_status_json() {
  // Copies just the two values out, so the lock isn't held while the text is built.
  auto ready = ready_update_.with([](std::optional<ReadyUpdate>& cell) -> std::pair<std::string, bool> {
    if (!cell) return {std::string(), false};
    return {cell->offer.version, cell->offer.mandatory};
  });
  // A broken cell reads like an empty one: no version and not mandatory.
  auto [version, mandatory] = ready.value_or(std::pair<std::string, bool>{});
  auto error = update_error_.get().value_or(std::nullopt);

  std::string out = "{\"current\":";
  core::append_json_string(out, program_version);
  out += ",\"ready\":";
  core::append_json_string(out, version);
  out += ",\"mandatory\":";
  out += mandatory ? "true" : "false";
  out += ",\"checking\":";
  out += update_checking_.load() ? "true" : "false";
  // 0 until the first check of this run has ended.
  out += ",\"lastCheck\":" + std::to_string(update_last_check_.load());
  out += ",\"error\":";
  // No error is written as an empty text, never as null.
  core::append_json_string(out, error ? error->detail : std::string_view());
  if (error) append_key(out, "error", *error);
  out += ",\"session\":";
  out += session_running() ? "true" : "false";
  out += ",\"dev\":";
  out += development_build ? "true" : "false";
  out += ",\"noService\":";
  out += update_service_unreachable_by_design(config_.service) ? "true" : "false";
  out += '}';
  return out;
}

void Updater::report_last_attempt() {
  if (!config_.updates_dir) return;
  fs::path marker = *config_.updates_dir / update_state_file;
  auto text = read_text(marker, config_.log);
  // Text that isn't valid UTF-8 is left on disk and not reported.
  if (!text || !core::is_valid_utf8(*text)) return;
  // The marker is searched as plain bytes, not parsed: only "to":"<version>" without spaces and
  // with the running version counts as applied; anything else is logged as an attempt that did not
  // raise it.
  std::string raised = "\"to\":\"" + std::string(program_version) + "\"";
  if (text->find(raised) != std::string::npos) {
    config_.log.line("update: actualización anterior aplicada correctamente (ahora " + std::string(program_version) +
                     ")");
  } else {
    config_.log.line("update: un intento de actualización NO subió la versión (sigo en " +
                     std::string(program_version) + "); se reintentará");
  }
  std::error_code ec;
  // Removed so that the outcome is logged at one start only; a failed removal is ignored, and the
  // next start then says it again.
  fs::remove(marker, ec);
}

asio::awaitable<void> Updater::run() {
  report_last_attempt();
  // With no service to ask, the coroutine ends here, after the marker has been reported.
  if (update_service_unreachable_by_design(config_.service)) {
    config_.log.line("update: no hay servicio de actualizaciones (" + config_.service.base +
                     " es un nombre que no existe a propósito); no se comprueba nada");
    co_return;
  }
  co_await config_.clock->sleep_for(first_check_delay);
  // Starts at the maximum so that the first pass, 30 seconds after the start, is due whatever the
  // interval.
  std::uint64_t elapsed = std::numeric_limits<std::uint64_t>::max();
  for (;;) {
    if (elapsed >= update_check_interval(config_.clock->unix_seconds())) {
      // Reset even if periodic_check then skips, so a held or busy pass waits a whole interval
      // again. In steps of 60 seconds, a check comes due after 55 to 65 passes.
      elapsed = 0;
      co_await periodic_check();
    }
    co_await config_.clock->sleep_for(updater_pass);
    // Counts only the sleeps; the time a check itself takes is not added.
    elapsed = saturating_add(elapsed, static_cast<std::uint64_t>(updater_pass.count()));
  }
}

asio::awaitable<void> Updater::periodic_check() {
  // A ready installer (or a broken cell) holds the periodic check; only a manual one runs then.
  bool holding = ready_update_.with([](std::optional<ReadyUpdate>& cell) { return cell.has_value(); }).value_or(true);
  // Left before the checking flag is touched, so there is nothing to release.
  if (holding) co_return;
  // A manual check running: skip rather than fetch the same file twice at once.
  bool idle = false;
  // Test and set in one atomic step, so a manual request at the same moment can't start as well.
  // finish_check clears the flag.
  if (!update_checking_.compare_exchange_strong(idle, true)) co_return;
  co_await run_check_job();
}

bool Updater::request_update_check(const asio::any_io_executor& executor) {
  if (update_service_unreachable_by_design(config_.service)) return false;
  bool idle = false;
  // The flag is taken here and not in the task, so a second request is refused even before the
  // first task has begun to run.
  if (!update_checking_.compare_exchange_strong(idle, true)) return false;
  core::spawn_logged(executor, update_check_now_task(), config_.log);
  return true;
}

asio::awaitable<void> Updater::update_check_now_task() {
  config_.log.line("update: comprobación pedida desde Ajustes");
  // Already set when request_update_check started the task; for a direct call this is what makes
  // the status show a check running.
  update_checking_.store(true);
  co_await run_check_job();
}

// Expects the checking flag to be set by the caller. The blocking job works on copies of the
// service and folder, and its result is applied here, back in the coroutine.
asio::awaitable<void> Updater::run_check_job() {
  std::optional<UpdateCheckOutcome> outcome;
  // Named before it is awaited (core/async/coroutine_rules.h).
  auto job = [service = config_.service, folder = config_.updates_dir] { return update_check_job(service, folder); };
  try {
    // An outcome that stays empty after this means the job never delivered one, which finish_check
    // reports as interrupted.
    outcome = co_await core::spawn_blocking(config_.pool(), std::move(job));
  } catch (...) {
    // The exception goes no further, so finish_check below still runs and the flag doesn't stay
    // set, which would block later checks.
    core::log_unless_cancelled(std::current_exception(), config_.log);
  }
  finish_check(std::move(outcome));
}

// Only a newly found installer touches the ready cell; an interrupted or failed check, or one with
// nothing new, leaves an earlier one in place.
void Updater::finish_check(std::optional<UpdateCheckOutcome> outcome) {
  if (!outcome) {
    set_update_error(
        UpdateError(core::Error{core::Errc::cancelled, "comprobación interrumpida"}, UpdateFault::Interrupted));
  } else if (!*outcome) {
    const UpdateError& error = outcome->error();
    config_.log.line("update: comprobación fallida (se reintenta luego): " + error.detail);
    set_update_error(error);
  } else if (std::optional<ReadyUpdate>& found = **outcome; !found) {
    set_update_error(std::string());  // up to date
  } else {
    ReadyUpdate ready = std::move(*found);
    config_.log.line("update: " + ready_update_text(ready.offer.version, ready.installer));
    set_update_error(std::string());
    // Replaces an installer that was already ready. ready is moved here, so the log line above has
    // to come first.
    ready_update_.with([&](std::optional<ReadyUpdate>& cell) { cell = std::move(ready); });
  }
  // Cleared after the results are stored, so whoever sees the flag down can already read them. The
  // time below is set for failed checks too: it tells when a check ended, not when one succeeded.
  update_checking_.store(false);
  update_last_check_.store(config_.clock->unix_seconds());
}

// An awaitable starts only when awaited, so the text behind op must live until then; it isn't read
// after the work begins. An op other than the two just gets the status.
asio::awaitable<std::string> Updater::update_request_reply(std::string_view op) {
  std::optional<UpdateError> warning;
  if (op == "check") {
    // The result is dropped: a refused request gives no warning, and the page reads the state from
    // "checking".
    request_update_check(co_await asio::this_coro::executor);
  } else if (op == "apply") {
    // Confirming asks the service and hashes the file, which would stall the executor. The job
    // captures this, so the updater must outlive it.
    auto answer = co_await core::spawn_blocking(config_.pool(), [this] { return install_ready_update(); });
    if (answer) {
      // Not a failure: where the verified file is, which the page words in its language.
      auto& [version, file] = *answer;
      warning = UpdateError(core::Error{core::Errc::io, ready_update_text(version, file)}, UpdateFault::Ready,
                            {{"v", version}, {"path", file.string()}});
    } else {
      warning = std::move(answer.error());
    }
  }
  // Built after the operation so that it shows its effect, for example no ready version once apply
  // has dropped the update.
  std::string status = update_status_json();
  co_return warning ? with_warning(std::move(status), *warning) : status;
}

}  // namespace larkspool::client_vh
