// An X client that records the input the server gives it: a window over the whole screen that
// holds the focus, with every key, button and move written down as it arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace larkspool::testkit {

struct RecordedInput {
  enum Type { KeyDown, KeyUp, ButtonDown, ButtonUp, Motion } type;
  std::uint32_t detail = 0;   // keycode or button
  std::uint64_t keysym = 0;   // of a key, read with the mapping of the moment it came
  std::int32_t x = 0, y = 0;  // on the root window
  bool operator==(const RecordedInput&) const = default;
};

class XInputRecorder {
 public:
  // Its window is mapped and focused when this returns.
  static core::Result<std::unique_ptr<XInputRecorder>> start(const std::string& display);
  ~XInputRecorder();
  XInputRecorder(const XInputRecorder&) = delete;
  XInputRecorder& operator=(const XInputRecorder&) = delete;

  std::vector<RecordedInput> events() const;
  void clear();
  // How many events came so far (the index of the next one).
  std::size_t count() const;
  // Waits for an event from index `from` on that matches; false when none came within `guard`.
  bool wait_for(const std::function<bool(const RecordedInput&)>& match, std::size_t from = 0,
                std::chrono::milliseconds guard = std::chrono::seconds(20)) const;
  // Whether the input device of that name repeats held keys; absent when there is none.
  std::optional<bool> device_repeats(const std::string& name) const;
  struct CursorImage {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint32_t> argb;  // premultiplied, rows from the top
    std::string name;                 // empty when the cursor has none
    std::uint32_t at(std::uint32_t x, std::uint32_t y) const { return argb[std::size_t(y) * width + x]; }
  };
  // The pointer image the server shows now.
  CursorImage cursor_image() const;
  // Shows a window with the named font cursor under the pointer (as a text field shows the
  // I-beam); the pointer is moved into it.
  void show_named_cursor_window(unsigned int font_shape, const std::string& name);
  // The pointer's place on the root window now.
  std::pair<std::int32_t, std::int32_t> pointer() const;

  struct Impl;

 private:
  explicit XInputRecorder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace larkspool::testkit
