#include "core/log/log_sink.h"

#include <stdexcept>

#include "core/log/log.h"

namespace larkspool::core {
namespace {

class ProgramLog final : public LogSink {
 public:
  void line(std::string message) override { log_line(std::move(message)); }
  void folded(std::string_view kind, std::string message) override { log_line_folded(kind, std::move(message)); }
};

// Never destroyed, as the log itself: a thread may still log while the process ends.
const std::shared_ptr<LogSink>& program_sink() {
  static auto* sink = new std::shared_ptr<LogSink>(std::make_shared<ProgramLog>());
  return *sink;
}

}  // namespace

Log::Log(std::shared_ptr<LogSink> sink) : sink_(std::move(sink)) {
  if (!sink_) throw std::invalid_argument("core::Log: no sink");
}

Log program_log() { return Log(program_sink()); }

}  // namespace larkspool::core
