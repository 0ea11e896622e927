// What an accept loop does when accepting fails: pause, and log once per run of failures.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/log/log_sink.h"

namespace larkspool::core {

// A full descriptor table stays full for a while, and the listener stays readable all that time:
// retrying at once would spin.
constexpr std::chrono::milliseconds accept_retry_pause{250};

// Tells a run of failed accepts from a single one, so a long run is one log line, not four a second.
class AcceptFailures {
 public:
  AcceptFailures(std::string listener, Log log)
      : listener_(std::move(listener)), log_([log = std::move(log)](std::string line) { log.line(std::move(line)); }) {}
  // Logs through `log` (a program with a log of its own kind).
  AcceptFailures(std::string listener, std::function<void(std::string)> log)
      : listener_(std::move(listener)), log_(std::move(log)) {}

  // Logs "{listener}: no se pudo aceptar una conexión ({reason}); se sigue escuchando" when this
  // failure starts a run.
  void failed(std::string_view reason) {
    if (run_++ == 0) {
      log_(fmt::format("{}: no se pudo aceptar una conexión ({}); se sigue escuchando", listener_, reason));
    }
  }
  // A connection came in: the run, if any, is over.
  void accepted() { run_ = 0; }
  // Failures since the last accepted connection.
  std::size_t run() const { return run_; }

 private:
  std::string listener_;
  std::function<void(std::string)> log_;
  std::size_t run_ = 0;
};

}  // namespace larkspool::core
