// The load's notes for the window as the page reads them.
#include <iterator>

#include <fmt/format.h>

#include "core/settings/settings.h"
#include "core/text/json_writer.h"

namespace larkspool::core {

std::string_view settings_note_kind_text(SettingsNoteKind kind) {
  switch (kind) {
    case SettingsNoteKind::SetAside: return "setAside";
    case SettingsNoteKind::OutOfRange: return "outOfRange";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; it reads as
  // a file set aside.
  return "setAside";
}

std::string settings_notes_json(const std::vector<SettingsNote>& notes) {
  std::string json = "[";
  for (const auto& note : notes) {
    // The bracket alone has size 1, so the first note gets no comma and an empty list gives [].
    if (json.size() > 1) json.push_back(',');
    // The placeholders carry no quotes, so json_escape_into has to write them around each text.
    fmt::format_to(std::back_inserter(json), "{{\"kind\":{},\"setting\":{},\"value\":{},\"detail\":{}}}",
                   json_escape_into(settings_note_kind_text(note.kind)), json_escape_into(note.setting),
                   json_escape_into(note.value), json_escape_into(note.detail));
  }
  json.push_back(']');
  return json;
}

}  // namespace larkspool::core
