// Where a library's lines go. The program hands its own log down; a test hands a sink it reads,
// so a case sees the lines of the code it runs and nothing another case left behind.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace larkspool::core {

class LogSink {
 public:
  virtual ~LogSink() = default;
  // One line, as log_line takes it.
  virtual void line(std::string message) = 0;
  // A line a peer can cause at any rate, as log_line_folded takes it.
  virtual void folded(std::string_view kind, std::string message) = 0;
};

// A handle to a sink, cheap to copy. It keeps its sink alive, so a thread still running when its
// owner's test ends writes into a sink that is still there. There is no default: a part that
// writes lines is handed its log, so a forgotten hand-in does not compile.
class Log {
 public:
  // Throws std::invalid_argument for a null sink.
  explicit Log(std::shared_ptr<LogSink> sink);

  void line(std::string message) const { sink_->line(std::move(message)); }
  void folded(std::string_view kind, std::string message) const { sink_->folded(kind, std::move(message)); }

 private:
  std::shared_ptr<LogSink> sink_;
};

// The program's log (log.h), named by a program's start and handed down from there.
Log program_log();

}  // namespace larkspool::core
