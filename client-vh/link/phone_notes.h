// The queue of notes to the phone (in the context): prebuilt 0x48 messages, oldest first, 16 at most.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "client-vh/context/phone_note_queue.h"
#include "client-vh/link/byte_stream.h"
#include "core/log/log_sink.h"

namespace larkspool::client_vh {

constexpr std::size_t phone_note_queue_capacity = 16;

// Builds the note (both words 0, text cut to 512 bytes on a character boundary) and queues it;
// a full queue logs to `log` once per overflow and drops its oldest note first. Any thread.
void queue_phone_note(PhoneNoteQueue& queue, std::string text, const core::Log& log);
// Queues a message built whole elsewhere (the clipboard's 0x51), under the same rules. A poisoned
// lock loses it.
void phone_queue_push(PhoneNoteQueue& queue, Bytes message, const core::Log& log);
// The oldest queued note; none when the queue is empty or its lock is poisoned.
std::optional<Bytes> phone_queue_pop(PhoneNoteQueue& queue);
void clear_phone_queue(PhoneNoteQueue& queue);

}  // namespace larkspool::client_vh
