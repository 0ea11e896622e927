// The load's notes for the window, kept until one takes them.
#include <iterator>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/settings.h"
#include "core/text/json_writer.h"

namespace larkspool::core {

namespace {

struct NoteSlot {
  std::mutex mutex;
  std::vector<SettingsNote> notes;
};

NoteSlot& note_slot() {
  static NoteSlot slot;
  return slot;
}

}  // namespace

// A program that runs without a window keeps a few at most.
void note_settings_for_window(SettingsNote note) {
  constexpr std::size_t kept_at_most = 16;
  auto& slot = note_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.notes.size() < kept_at_most) slot.notes.push_back(std::move(note));
}

std::vector<SettingsNote> take_settings_notes() {
  auto& slot = note_slot();
  std::lock_guard lock(slot.mutex);
  return std::exchange(slot.notes, {});
}

std::string settings_notes_json(const std::vector<SettingsNote>& notes) {
  std::string json = "[";
  for (const auto& note : notes) {
    if (json.size() > 1) json.push_back(',');
    fmt::format_to(std::back_inserter(json), "{{\"kind\":{},\"setting\":{},\"value\":{},\"detail\":{}}}",
                   json_escape_into(note.kind), json_escape_into(note.setting), json_escape_into(note.value),
                   json_escape_into(note.detail));
  }
  json.push_back(']');
  return json;
}

}  // namespace larkspool::core
