// The text clipboard (X11's CLIPBOARD selection), shaped after what the clipboard exchange asks of it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"

namespace larkspool::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The copied text's bytes as its owner gives them (meant to be UTF-8); none when nobody owns the
  // clipboard, the owner offers no text (a picture alone) or does not answer within the read limit.
  // A failure only when X itself fails. Blocking; any one thread at a time.
  virtual core::Result<std::optional<std::string>> read_text() = 0;
  // Takes the clipboard with this text; our owner thread serves it until another program copies.
  virtual core::Result<void> write_text(std::string text) = 0;
};

// Opens two connections to the X display named: one for reads, one for the owner thread. None is
// named (empty): unavailable.
core::Result<std::unique_ptr<Clipboard>> open_clipboard(std::chrono::milliseconds read_limit = std::chrono::seconds(2),
                                                        const std::string& x_display = {});

}  // namespace larkspool::platform
