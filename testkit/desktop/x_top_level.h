// Another program's top-level window, handled as a person's tools handle it: found by its name once
// it is mapped, moved and sized through the X server, and its geometry read as the server reports
// it, from the ConfigureNotify events the server sends as it changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"

namespace larkspool::testkit {

class XTopLevel {
 public:
  // Position on the root window and size, pixels.
  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Geometry&) const = default;
    std::string text() const;  // "1604x826 at 150,108"
  };

  // Waits for a mapped top-level window named `name` (one already mapped counts); fails when none
  // was mapped within `guard`.
  static core::Result<std::unique_ptr<XTopLevel>> find(const std::string& display, const std::string& name,
                                                       std::chrono::milliseconds guard);
  ~XTopLevel();
  XTopLevel(const XTopLevel&) = delete;
  XTopLevel& operator=(const XTopLevel&) = delete;

  // What the server holds now (a round trip).
  Geometry geometry();
  // A new size, and a new place, asked of the server as a window manager asks it for a drag.
  void resize(int width, int height);
  void move(int x, int y);
  // Waits until the window's geometry matches: now, or in a ConfigureNotify the server sends
  // later. False when none did within `guard`.
  bool wait_for(const std::function<bool(const Geometry&)>& match, std::chrono::milliseconds guard);

 private:
  XTopLevel(void* display, std::uint64_t registration, unsigned long window)
      : display_(display), registration_(registration), window_(window) {}
  void* display_;  // Display*
  std::uint64_t registration_;
  unsigned long window_;
};

}  // namespace larkspool::testkit
