// Clipboard text between the phone and the PC: the phone's text is copied here, and the PC's text
// goes to the phone (message 0x51) when it asks. The work runs as a serial job on a thread of its
// own that nobody awaits, so a program that owns the clipboard and never answers stalls only
// itself; replies go out through the phone note queue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "client-vh/context/phone_note_queue.h"
#include "client-vh/link/byte_stream.h"
#include "client-vh/link/server_records.h"
#include "core/log/log_sink.h"
#include "platform/desktop/clipboard.h"

namespace larkspool::client_vh {

constexpr std::size_t clipboard_text_limit = 64000;
constexpr std::uint8_t clipboard_text_type = 0x51;

// Bytes that are not UTF-8 continuation bytes.
std::size_t utf8_character_count(std::string_view text);
// The 0x51 message: flag byte 33 set when the text was cut.
Bytes build_clipboard_message(std::string_view text, bool cut);
// The clipboard's bytes as text to send: up to the first NUL, each encoded surrogate half and each
// ill-formed piece as U+FFFD.
std::string clipboard_text_from_bytes(std::string_view bytes);

class ClipboardExchange {
 public:
  using Opener = std::function<core::Result<std::unique_ptr<platform::Clipboard>>()>;
  // Empty: platform::open_clipboard on no X display, which opens none.
  explicit ClipboardExchange(Opener open = {});
  ~ClipboardExchange();
  ClipboardExchange(const ClipboardExchange&) = delete;
  ClipboardExchange& operator=(const ClipboardExchange&) = delete;

  // Clipboard text and requests are queued for the worker and true is returned at once; false for
  // every other kind (nothing done). Any thread.
  bool handle(const PhoneEvent& event, std::shared_ptr<PhoneNoteQueue> notes, core::Log log);
  // Tests: waits until every job queued so far has run.
  void drain();

 private:
  void copy_from_phone(const phone_event::ClipboardText& text, const core::Log& log);
  void send_to_phone(PhoneNoteQueue& notes, const core::Log& log);
  platform::Clipboard* clipboard();
  void work();

  Opener open_;
  std::unique_ptr<platform::Clipboard> clipboard_;  // the worker's, opened on first use
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace larkspool::client_vh
