// An X client that takes the CLIPBOARD selection and then never answers a request for it, as a
// hung program would.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/result.h"

namespace larkspool::testkit {

class MuteClipboardOwner {
 public:
  // Owns CLIPBOARD on `display` when this returns.
  static core::Result<std::unique_ptr<MuteClipboardOwner>> start(const std::string& display);
  ~MuteClipboardOwner();
  // Finds its voice at last: waits for a request (at most `guard`) and answers every one that came
  // with "no such target". False when none came.
  bool refuse_requests(std::chrono::milliseconds guard);
  MuteClipboardOwner(const MuteClipboardOwner&) = delete;
  MuteClipboardOwner& operator=(const MuteClipboardOwner&) = delete;

 private:
  explicit MuteClipboardOwner(void* display) : display_(display) {}
  void* display_;
};

}  // namespace larkspool::testkit
