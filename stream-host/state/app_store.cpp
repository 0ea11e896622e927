// apps.json: strict reading, cleaning on load, and the exact writer.
#include "stream-host/state/app_store.h"

#include <array>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "core/files/durable_file.h"
#include "core/files/private_files.h"
#include "core/files/store_file.h"
#include "core/log/log_sink.h"
#include "core/text/json_reader.h"
#include "core/text/json_writer.h"
#include "core/text/utf8.h"

namespace larkspool::stream_host {

namespace fs = std::filesystem;
using core::JsonValue;

namespace {

// Reads the application list from JSON, cleans it, and writes it back in one fixed layout.
// load_app_store takes the file's bytes through parse_apps_json, which accepts or refuses the text
// as a whole, then cleans each entry with sanitize_app_entry and drops those that break the rules
// of the list. save_apps_json goes the other way, from the store through apps_json_text to a
// replacement of the file. The two name tables tie reading together: a field is found by its
// position in them, so their order must match the indexes used in read_entry and parse_apps_json.
constexpr std::array<std::string_view, 9> entry_names{
    "id", "title", "hdr", "target", "args", "working_dir", "session_follows_app", "close_with_session", "image"};
constexpr std::array<std::string_view, 2> stored_names{"next_id", "apps"};

constexpr char32_t replacement_char = 0xFFFD;

// Decodes one UTF-8 character; a stray byte reads as U+FFFD with length 1.
std::pair<char32_t, std::size_t> next_char(std::string_view text) {
  // The callers' loops advance by the length returned, so even a stray byte has to count as 1 or
  // they would never end.
  std::size_t length = core::utf8_sequence_length(text);
  if (length == 0) return {replacement_char, 1};
  // Goes through unsigned char because plain char may be signed: a byte such as 0xE2 would
  // otherwise widen to a huge value and spoil the bits joined below.
  auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
  switch (length) {
    case 1: return {byte(0), 1};
    case 2: return {((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F), 2};
    // For "€", bytes E2 82 AC, this joins 0x2000, 0x80 and 0x2C into U+20AC.
    case 3: return {((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F), 3};
    default:
      return {((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F), 4};
  }
}

// Takes a decoded character, not a byte: 0x85 alone would look like a control character, yet it is
// also the second byte of "Å" (C3 85).
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::unexpected<core::Error> invalid(std::string what) { return core::fail(core::Errc::invalid, std::move(what)); }

// Messages count entries from 1, hence index + 1. A field that is absent keeps the default of
// AppEntry, apart from the title, which must be there.
core::Result<AppEntry> read_entry(std::size_t index, const JsonValue& value) {
  auto fields = core::json_fields(value, entry_names);
  if (!fields) return invalid(fmt::format("aplicación {}: {}", index + 1, fields.error().detail));
  const auto& f = *fields;
  AppEntry entry;
  // An absent field is no error: it returns true and leaves `out` alone. False means only that the
  // value is of the wrong type.
  auto text = [](const JsonValue* v, std::string& out) {
    if (v == nullptr) return true;
    auto s = core::json_string(*v);
    if (!s) return false;
    out = std::move(*s);
    return true;
  };
  auto flag = [](const JsonValue* v, bool& out) {
    if (v == nullptr) return true;
    auto b = core::json_bool(*v);
    if (!b) return false;
    out = *b;
    return true;
  };
  auto wrong = [&](std::size_t i) {
    return invalid(fmt::format("aplicación {}: `{}` no es del tipo debido", index + 1, entry_names[i]));
  };
  if (f[0] != nullptr) {
    auto id = core::json_u32(*f[0]);
    if (!id) return wrong(0);
    entry.id = *id;
  }
  // Only absence is refused here. An empty title is read without complaint, and load_app_store
  // then drops that one entry instead of refusing the file.
  if (f[1] == nullptr) return invalid(fmt::format("aplicación {}: falta `title`", index + 1));
  // Position i belongs to entry_names[i], so the loop below can name the field. The leading true
  // stands in for `id`, already read above. All fields are tried first, and the earliest wrong one
  // is reported.
  const bool fine[] = {true,
                       text(f[1], entry.title),
                       flag(f[2], entry.hdr),
                       text(f[3], entry.target),
                       text(f[4], entry.args),
                       text(f[5], entry.working_dir),
                       flag(f[6], entry.session_follows_app),
                       flag(f[7], entry.close_with_session),
                       text(f[8], entry.image)};
  for (std::size_t i = 1; i < std::size(fine); ++i)
    if (!fine[i]) return wrong(i);
  return entry;
}

void append_member(std::string& out, std::string_view indent, std::string_view name) {
  out += indent;
  core::append_json_string(out, name, /*short_forms=*/true);
  out += ": ";
}

}  // namespace

// The limit counts characters, not bytes, and control characters that are skipped do not use it
// up: "a", a tab and "b" with a limit of 2 gives "ab".
std::string clean_text(std::string_view text, std::size_t max_chars) {
  // Trim first: white space that a control character separates from an end stays.
  auto rest = core::trim_unicode_space(text);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rest.size() && kept < max_chars;) {
    auto [c, n] = next_char(rest.substr(i));
    if (!is_control(c)) {
      // Length 1 marks a stray byte, which is written as the three bytes of U+FFFD so that the
      // result is valid UTF-8. A real U+FFFD in the text has length 3 and is copied like any other
      // character.
      if (c == replacement_char && n == 1) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(rest.substr(i, n));
      }
      ++kept;
    }
    i += n;
  }
  return out;
}

// Touches only the texts. A title made of control characters alone comes out empty, so whoever
// needs a title must check after this call, as load_app_store does.
AppEntry sanitize_app_entry(AppEntry entry) {
  entry.title = clean_text(entry.title, max_app_title_chars);
  entry.target = clean_text(entry.target, 1024);
  entry.args = clean_text(entry.args, 2048);
  entry.working_dir = clean_text(entry.working_dir, 1024);
  entry.image = clean_text(entry.image, 1024);
  return entry;
}

AppEntry desktop_app_entry(std::string_view desktop_title) {
  AppEntry desktop;
  desktop.id = desktop_app_id;
  desktop.title = clean_text(desktop_title, max_app_title_chars);
  desktop.session_follows_app = false;
  return desktop;
}

// All or nothing: one entry of the wrong shape fails the whole text, and the error names it. Both
// members may be absent; next_id then stays 0, which load_app_store raises to a usable id.
core::Result<Stored> parse_apps_json(std::string_view text) {
  if (!core::is_valid_utf8(text)) return invalid("no es texto UTF-8");
  auto root = core::read_json(text);
  if (!root) return std::unexpected(std::move(root.error()));
  auto fields = core::json_fields(*root, stored_names);
  if (!fields) return std::unexpected(std::move(fields.error()));
  Stored stored;
  if (const auto* next = (*fields)[0]) {
    auto value = core::json_u32(*next);
    if (!value) return invalid("`next_id` no es del tipo debido");
    stored.next_id = *value;
  }
  if (const auto* apps = (*fields)[1]) {
    if (apps->kind != JsonValue::Kind::Array) return invalid("`apps` no es una lista");
    for (std::size_t i = 0; i < apps->items.size(); ++i) {
      auto entry = read_entry(i, apps->items[i]);
      if (!entry) return std::unexpected(std::move(entry.error()));
      stored.apps.push_back(std::move(*entry));
    }
  }
  return stored;
}

// Members are written out by hand in the order of entry_names. A new field needs its place in that
// table, in read_entry and here, or it is lost or refused on the next load.
std::string apps_json_text(const Stored& stored) {
  std::string out = "{\n";
  append_member(out, "  ", "next_id");
  out += fmt::format("{},\n", stored.next_id);
  append_member(out, "  ", "apps");
  // An empty list is closed on the same line; the loop's layout would leave a line break between
  // the brackets.
  if (stored.apps.empty()) {
    out += "[]\n}";
    return out;
  }
  out += "[\n";
  auto flag = [](bool value) { return value ? "true" : "false"; };
  for (std::size_t i = 0; i < stored.apps.size(); ++i) {
    const auto& e = stored.apps[i];
    out += "    {\n";
    append_member(out, "      ", "id");
    out += fmt::format("{},\n", e.id);
    append_member(out, "      ", "title");
    core::append_json_string(out, e.title, /*short_forms=*/true);
    out += ",\n";
    append_member(out, "      ", "hdr");
    out += flag(e.hdr);
    out += ",\n";
    append_member(out, "      ", "target");
    core::append_json_string(out, e.target, /*short_forms=*/true);
    out += ",\n";
    append_member(out, "      ", "args");
    core::append_json_string(out, e.args, /*short_forms=*/true);
    out += ",\n";
    append_member(out, "      ", "working_dir");
    core::append_json_string(out, e.working_dir, /*short_forms=*/true);
    out += ",\n";
    append_member(out, "      ", "session_follows_app");
    out += flag(e.session_follows_app);
    out += ",\n";
    append_member(out, "      ", "close_with_session");
    out += flag(e.close_with_session);
    out += ",\n";
    append_member(out, "      ", "image");
    core::append_json_string(out, e.image, /*short_forms=*/true);
    // The last member, so no comma follows it; a member added after `image` must move the comma as
    // well.
    out += "\n    }";
    out += i + 1 < stored.apps.size() ? ",\n" : "\n";
  }
  out += "  ]\n}";
  return out;
}

AppStore load_app_store(std::string_view desktop_title, const fs::path& path, const core::Log& log) {
  AppStore store;
  store.desktop = desktop_app_entry(desktop_title);
  store.path = path;
  // Together with the desktop entry this is already a complete store, so the early returns below
  // can hand it back as it is.
  store.next_id = 2;

  constexpr std::string_view who = "host de streaming";
  auto file = core::read_store_file(path);
  // Starts as a failure so that the Damaged case, which parses nothing, ends up in the same
  // set-aside branch as text that does not parse.
  core::Result<Stored> stored = core::fail(core::Errc::invalid, "");
  switch (file.state) {
    case core::StoreFile::State::Missing: return store;  // the user added no application yet
    case core::StoreFile::State::Unreadable:
      core::log_unreadable_store(who, path, file.reason,
                                 "solo se ofrece el escritorio y no se escribe encima mientras siga así", log);
      return store;
    case core::StoreFile::State::Damaged: break;
    case core::StoreFile::State::Present:
      stored = parse_apps_json(file.bytes);
      // The parser's message becomes the reason logged; for a Damaged file the reason that came
      // with it stays.
      if (!stored) file.reason = std::move(stored.error().detail);
      break;
  }
  if (!stored) {
    core::set_aside_and_log(who, path, file.reason, "solo se ofrece el escritorio", log);
    return store;
  }

  // Starts at the desktop's id, so that with no entries kept the next id is at least 2.
  std::uint32_t highest = 1;
  std::set<std::uint32_t> ids;
  for (auto& entry : stored->apps) {
    // Cleaned before the tests, because cleaning can empty a title. Of several entries with one id
    // the first that is kept wins, and ids of dropped entries count neither as taken nor towards
    // `highest`.
    entry = sanitize_app_entry(std::move(entry));
    if (entry.id < 2 || entry.title.empty() || store.list.size() >= max_stored_apps || ids.contains(entry.id)) continue;
    ids.insert(entry.id);
    highest = std::max(highest, entry.id);
    store.list.push_back(std::move(entry));
  }
  if (highest == 0xFFFFFFFFu) {
    // No id above the highest exists: hand out the lowest free one instead of wrapping to 0,
    // which the next load would drop.
    std::uint32_t free_id = 2;
    while (ids.contains(free_id)) ++free_id;
    store.next_id = free_id;
  } else {
    // A stored value above the entries is respected, so ids once handed out are not used again: 9
    // with a highest id of 5 stays 9. A value that lags behind is raised: 3 with a highest id of 5
    // becomes 6.
    store.next_id = std::max(stored->next_id, highest + 1);
  }
  return store;
}

core::Result<void> save_apps_json(const AppStore& store) {
  // Only the next id and the user's list are carried over, which is what keeps the desktop entry
  // out of the file.
  Stored stored{store.next_id, store.list};
  auto text = apps_json_text(stored);
  const auto& path = store.path;
  // The user's entries would be gone for good over a file that was only unreadable for a while.
  if (auto reason = core::unreadable_reason(path))
    return core::fail(core::Errc::io, fmt::format("{} está pero no se puede leer ({}); no se escribe encima",
                                                  path.string(), reason->text));
  // A path that is a bare file name has no folder to create.
  if (path.has_parent_path()) {
    if (auto made = core::make_private_folder(path.parent_path()); !made) return made;
  }
  // Replaces ".json" by ".json.tmp", so apps.json gives apps.json.tmp in the same folder, where a
  // rename stays within one file system.
  auto tmp = fs::path(path).replace_extension("json.tmp");
  if (auto replaced = core::replace_file(path, tmp, text, core::private_file_mode); !replaced)
    return std::unexpected(core::describe_file_failure(replaced.error()));
  return {};
}

}  // namespace larkspool::stream_host
