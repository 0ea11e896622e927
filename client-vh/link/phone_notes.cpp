// Notes to the phone: queued by the login and others, sent by the bridge as the link allows.
#include "client-vh/link/phone_notes.h"

#include <deque>

#include "client-vh/link/link_message.h"
#include "core/locked.h"

namespace larkspool::client_vh {

void queue_phone_note(PhoneNoteQueue& queue, std::string text, const core::Log& log) {
  phone_queue_push(queue, build_phone_note(0, 0, text), log);
}

void phone_queue_push(PhoneNoteQueue& queue, Bytes note, const core::Log& log) {
  bool overflowed = false;
  queue.with([&](std::deque<Bytes>& notes) {
    if (notes.size() >= phone_note_queue_capacity) {
      overflowed = true;
      notes.pop_front();
    }
    notes.push_back(std::move(note));
  });
  // Logged outside the queue's lock: the log takes its own.
  if (overflowed) log.line("estado hacia el móvil: la cola se llena y nadie la vacía; se descarta lo viejo");
}

std::optional<Bytes> phone_queue_pop(PhoneNoteQueue& queue) {
  auto popped = queue.with([](std::deque<Bytes>& notes) -> std::optional<Bytes> {
    if (notes.empty()) return std::nullopt;
    Bytes oldest = std::move(notes.front());
    notes.pop_front();
    return oldest;
  });
  return popped.value_or(std::nullopt);
}

void clear_phone_queue(PhoneNoteQueue& queue) {
  queue.with([](std::deque<Bytes>& notes) { notes.clear(); });
}

}  // namespace larkspool::client_vh
