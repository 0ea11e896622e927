// A desktop of changing text on an X server: the root window filled with lines of glyphs that
// scroll up one line per tick while a share of the cells is rewritten, as a terminal or an editor
// under use looks. Its pictures are the hard kind for an encoder (fine edges everywhere), and its
// key frames are large. The glyphs are our own bitmaps, so no X font is needed.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/result.h"

namespace larkspool::testkit {

class TextDesk {
 public:
  // Fills the screen of `display` once, then changes it every `tick` until destroyed.
  static core::Result<std::unique_ptr<TextDesk>> start(const std::string& display, std::chrono::milliseconds tick);
  ~TextDesk();
  TextDesk(const TextDesk&) = delete;
  TextDesk& operator=(const TextDesk&) = delete;

 private:
  struct State;
  explicit TextDesk(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace larkspool::testkit
