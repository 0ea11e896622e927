// What an X server shows, read back as a person in front of it sees it: the pixels of a rectangle
// of the screen, every mapped window included. One connection serves many looks, so a test can
// look again and again without starting a process for each.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace larkspool::testkit {

class XLook {
 public:
  static core::Result<std::unique_ptr<XLook>> open(const std::string& display);
  ~XLook();
  XLook(const XLook&) = delete;
  XLook& operator=(const XLook&) = delete;

  // 0xRRGGBB for each pixel of the rectangle, rows from the top; the part off the screen is left
  // out, so the rows may be shorter. Fails when nothing of it is on the screen.
  struct Area {
    int width = 0, height = 0;
    std::vector<std::uint32_t> rgb;
  };
  core::Result<Area> area(int x, int y, int width, int height);

 private:
  explicit XLook(void* display) : display_(display) {}
  void* display_;  // Display*
};

}  // namespace larkspool::testkit
