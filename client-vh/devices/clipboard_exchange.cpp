// The clipboard exchange with the phone.
#include "client-vh/devices/clipboard_exchange.h"

#include <fmt/format.h>

#include "client-vh/link/link_message.h"
#include "client-vh/link/phone_notes.h"
#include "core/little_endian.h"
#include "core/log/log.h"
#include "core/log/panic.h"
#include "core/text/utf8.h"
#include "platform/process/thread.h"

namespace larkspool::client_vh {

// Moves clipboard text between phone and PC through one worker thread. handle turns a phone event
// into a job, and the worker runs jobs one at a time in order of arrival, writing to the clipboard
// or queueing a reply as a phone note. The mutex guards the job list and the busy and stop flags;
// the clipboard itself is touched by jobs alone and needs no lock.
std::size_t utf8_character_count(std::string_view text) {
  std::size_t count = 0;
  // The two bytes C3 B1 count as one character: C3 adds 1, the continuation byte B1 adds 0.
  for (unsigned char c : text) count += (c < 0x80 || c > 0xBF) ? 1 : 0;
  return count;
}

Bytes build_clipboard_message(std::string_view text, bool cut) {
  Bytes payload(4 + text.size(), 0);
  payload[0] = cut ? 1 : 0;
  // The length field has 16 bits, so the text must not exceed 65535 bytes; send_to_phone cuts to
  // 64000 first.
  core::put_le16(payload.data() + 2, static_cast<std::uint16_t>(text.size()));
  std::copy(text.begin(), text.end(), payload.begin() + 4);
  return build_link_message(LinkMessageHeader{.type = clipboard_text_type}, payload);
}

std::string clipboard_text_from_bytes(std::string_view bytes) {
  if (auto nul = bytes.find('\0'); nul != std::string_view::npos) bytes = bytes.substr(0, nul);
  // A surrogate half written as three bytes (ED A0..BF xx) stands for one unit: one U+FFFD.
  std::string joined;
  joined.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    // ED A0 80 becomes one U+FFFD here, so a pair of encoded halves gives two.
    if (i + 2 < bytes.size() && b(i) == 0xED && b(i + 1) >= 0xA0 && b(i + 2) >= 0x80 && b(i + 2) <= 0xBF) {
      joined += "\xEF\xBF\xBD";
      i += 3;
      continue;
    }
    joined += bytes[i++];
  }
  return core::utf8_lossy(joined);
}

ClipboardExchange::ClipboardExchange(Opener open) : open_(std::move(open)) {
  worker_ = std::thread([this] {
    platform::set_current_thread_name("larkspool-clipboard");
    work();
  });
}

ClipboardExchange::~ClipboardExchange() {
  {
    // Set under the mutex so that the worker cannot miss the wake between testing its condition
    // and going to sleep.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // Waits for a job already running; jobs still queued are discarded, since the worker tests stop_
  // first.
  worker_.join();
}

bool ClipboardExchange::handle(const PhoneEvent& event, std::shared_ptr<PhoneNoteQueue> notes, core::Log log) {
  // A job's panic goes to the log of the caller that queued it.
  std::function<void()> job;
  if (auto* text = std::get_if<phone_event::ClipboardText>(&event.event)) {
    job = [this, text = *text, log] { core::run_guarded(log, [&] { copy_from_phone(text, log); }); };
  } else if (std::holds_alternative<phone_event::ClipboardRequest>(event.event)) {
    // The job shares ownership of the queue, which therefore outlives the caller's own pointer.
    job = [this, notes = std::move(notes), log] { core::run_guarded(log, [&] { send_to_phone(*notes, log); }); };
  } else {
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
  return true;
}

void ClipboardExchange::drain() {
  std::unique_lock lock(mutex_);
  // An empty list is not enough: the last job leaves the list before it runs.
  idle_.wait(lock, [&] { return jobs_.empty() && !busy_; });
}

void ClipboardExchange::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
    if (stop_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    // Jobs run unlocked, so handle can queue more while a clipboard call blocks.
    lock.unlock();
    job();
    lock.lock();
    busy_ = false;
    idle_.notify_all();
  }
}

platform::Clipboard* ClipboardExchange::clipboard() {
  if (!clipboard_) {
    // A failed opening is not remembered, so the next job tries again.
    auto opened = open_ ? open_() : platform::open_clipboard();
    if (opened) clipboard_ = std::move(*opened);
  }
  return clipboard_.get();
}

void ClipboardExchange::copy_from_phone(const phone_event::ClipboardText& text, const core::Log& log) {
  std::string_view taken = utf8_cut(text.text, clipboard_text_limit);
  bool copied = false;
  if (auto* board = clipboard()) copied = board->write_text(std::string(taken)).has_value();
  log.line(fmt::format("portapapeles: {} del móvil ({} caracteres{})",
                       copied ? "copiado al PC" : "NO se pudo copiar al PC", utf8_character_count(text.text),
                       text.already_cut ? ", recortado" : ""));
}

void ClipboardExchange::send_to_phone(PhoneNoteQueue& notes, const core::Log& log) {
  std::optional<std::string> read;
  if (auto* board = clipboard()) {
    if (auto got = board->read_text()) read = std::move(*got);
  }
  std::string text = read ? clipboard_text_from_bytes(*read) : std::string();
  // A clipboard that cannot be opened or read ends here too, just like an empty one, and the phone
  // gets no reply.
  if (text.empty()) {
    log.line("portapapeles: el móvil lo pidió y en el PC no hay texto copiado");
    return;
  }
  std::string_view sent = utf8_cut(text, clipboard_text_limit);
  // The flag compares sizes after conversion: a 70000-byte text is sent shorter and marked as cut.
  phone_queue_push(notes, build_clipboard_message(sent, sent.size() < text.size()), log);
  log.line(fmt::format("portapapeles: enviado al móvil a petición suya ({} caracteres)", utf8_character_count(sent)));
}

}  // namespace larkspool::client_vh
