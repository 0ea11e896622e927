// What the phone-device tests share: the notes the phone would receive, and log lookups.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "client-vh/context/phone_note_queue.h"
#include "client-vh/link/phone_notes.h"
#include "core/log.h"

namespace larkspool::client_vh::test_support {

// Takes every queued message; notes (0x48) as their text, anything else as "<0xNN>".
inline std::vector<std::string> take_notes(PhoneNoteQueue& queue) {
  std::vector<std::string> out;
  while (auto m = phone_queue_pop(queue)) {
    if ((*m)[0] == 0x48 && m->size() >= 39) {
      out.emplace_back(m->begin() + 39, m->end());
    } else {
      out.push_back("<0x" + std::to_string((*m)[0]) + ">");
    }
  }
  return out;
}

inline bool logged(const std::string& piece) {
  auto lines = core::recent_log_lines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(piece) != std::string::npos; });
}

inline std::size_t logged_count(const std::string& piece) {
  auto lines = core::recent_log_lines();
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(piece) != std::string::npos; });
}

}  // namespace larkspool::client_vh::test_support
