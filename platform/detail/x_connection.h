// One Xlib connection of ours: its protocol errors are kept for the thread that made the request
// (not passed to a handler that would end the process), and a lost server marks it lost instead of
// exiting (x_errors.h). The capture and the display layer each open their own.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/detail/x_errors.h"

namespace larkspool::platform::detail {

class XConnection {
 public:
  // None when the display cannot be opened, or none is named ("").
  static std::unique_ptr<XConnection> open(const std::string& name);
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  Display* get() const { return display_; }
  bool lost() const { return dead_->load(); }
  std::string name() const { return DisplayString(display_); }
  // The first protocol error of this thread since the last call, 0 when none.
  int take_error();
  int sync_error() {
    if (!lost()) XSync(display_, False);
    return take_error();
  }

 private:
  explicit XConnection(Display* display);
  Display* display_;
  std::unique_ptr<std::atomic<bool>> dead_;
  std::uint64_t registration_ = 0;
};

}  // namespace larkspool::platform::detail
