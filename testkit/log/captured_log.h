// A log sink a test hands to the code it runs and reads back: the lines of that code alone, in
// order, each as the code wrote it (no stamp). Repeats are kept line by line; lines of a folded
// kind are folded as the program's log folds them, on the real clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log_fold.h"
#include "core/log/log_sink.h"
#include "testkit/eventually.h"

namespace larkspool::testkit {

class CapturedLog {
 public:
  CapturedLog();

  // The handle to give the code under test.
  core::Log log() const;

  std::vector<std::string> lines() const;
  // Whether some line holds `text`.
  bool contains(std::string_view text) const;
  // How many lines hold `text`.
  std::size_t count(std::string_view text) const;
  // The lines holding `text`.
  std::vector<std::string> matching(std::string_view text) const;
  // True once a line holding `text` was written; false when the guard passes first.
  bool wait_for(std::string_view text, std::chrono::milliseconds guard = wait_guard) const;
  // The held counts of folded kinds, as the program's stop writes them.
  void flush_folded();
  void clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace larkspool::testkit
