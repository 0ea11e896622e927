// The phone note queue: filled by the login and others, emptied by the bridge as the link allows.
#include "client-vh/link/phone_notes.h"

#include <deque>

#include "client-vh/link/link_message.h"
#include "core/locked.h"
#include "core/log.h"

namespace larkspool::client_vh {

namespace {

core::Locked<std::deque<Bytes>>& note_queue() {
  static core::Locked<std::deque<Bytes>> queue;
  return queue;
}

}  // namespace

void queue_phone_note(std::string text) {
  Bytes note = build_phone_note(0, 0, text);
  bool overflowed = false;
  note_queue().with([&](std::deque<Bytes>& queue) {
    if (queue.size() >= phone_note_queue_capacity) {
      overflowed = true;
      queue.pop_front();
    }
    queue.push_back(std::move(note));
  });
  // Logged outside the queue's lock: the log takes its own.
  if (overflowed) core::log_line("estado hacia el móvil: la cola se llena y nadie la vacía; se descarta lo viejo");
}

std::optional<Bytes> phone_queue_pop() {
  auto popped = note_queue().with([](std::deque<Bytes>& queue) -> std::optional<Bytes> {
    if (queue.empty()) return std::nullopt;
    Bytes oldest = std::move(queue.front());
    queue.pop_front();
    return oldest;
  });
  return popped.value_or(std::nullopt);
}

void clear_phone_queue() {
  note_queue().with([](std::deque<Bytes>& queue) { queue.clear(); });
}

}  // namespace larkspool::client_vh
