// Our Xlib connections: protocol errors kept for the thread that made the request, a lost server
// marking the connection lost instead of ending the process (both through x_errors.cpp).
#include "platform/detail/x_connection.h"

#include "platform/detail/x_start.h"

namespace larkspool::platform::detail {

std::unique_ptr<XConnection> XConnection::open(const std::string& name) {
  init_x_threads();
  Display* display = open_x_display(name.c_str());
  if (display == nullptr) return nullptr;
  return std::unique_ptr<XConnection>(new XConnection(display));
}

XConnection::XConnection(Display* display) : display_(display), dead_(std::make_unique<std::atomic<bool>>(false)) {
  registration_ = register_x_display(display_, XErrorUse::Kept, dead_.get());
}

XConnection::~XConnection() {
  // Closed while still ours: a server that went away unnoticed shows here, and must only mark the
  // connection lost, never reach Xlib's own handler, which ends the process.
  if (!lost()) XCloseDisplay(display_);
  unregister_x_display(display_, registration_);
}

int XConnection::take_error() { return take_x_error(); }

}  // namespace larkspool::platform::detail
