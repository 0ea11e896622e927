// config.ini's text: the load's rules, the saved form and the page's JSON.
#include "core/settings/settings.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "core/files/paths.h"
#include "core/net/server_address_text.h"
#include "core/text/decimal.h"
#include "core/text/json_writer.h"
#include "core/text/utf8.h"

namespace larkspool::core {
namespace fs = std::filesystem;

namespace {

// Moves user settings between three forms: the key=value text of config.ini, a UserSettings struct
// and a JSON object. Loading splits the text into lines and hands each key and value to
// apply_loaded, which forgives bad values and describes them; a single change goes through
// set_setting, which checks length and meaning before it stores. Both paths find the boolean and
// numeric settings in the same two tables. The writers spell out each field on their own, so a new
// setting needs a place in both of them as well as in the load and set paths.
constexpr std::size_t host_name_max_chars = 32;
constexpr std::size_t host_audio_device_max_chars = 256;

using BoolField = bool UserSettings::*;
using U32Field = std::uint32_t UserSettings::*;

// Ties a key of the file to a member of UserSettings, so that one line of code, s.*(k->field), can
// write whichever boolean was named.
struct BoolKey {
  std::string_view key;
  BoolField field;
};

// Zero is accepted whatever low says; other values must lie between low and max. apply_loaded
// turns a number outside that range into 0, while set_setting moves it to the nearer bound.
struct U32Key {
  std::string_view key;
  U32Field field;
  std::uint32_t max;
  std::uint32_t low = 0;  // the least value other than 0 (the automatic one)
};

// The array size must equal the number of entries. A larger size compiles, but leaves entries with
// an empty key and a null field, and a line such as "=1" would then match one and write through
// it.
constexpr std::array<BoolKey, 15> bool_keys{{
    {"start_with_windows", &UserSettings::start_with_windows},
    {"start_hidden", &UserSettings::start_hidden},
    {"close_to_tray", &UserSettings::close_to_tray},
    {"auto_attach", &UserSettings::auto_attach},
    {"notifications", &UserSettings::notifications},
    {"encryption", &UserSettings::encryption},
    {"host_enabled", &UserSettings::host_enabled},
    {"host_audio_sink", &UserSettings::host_audio_sink},
    {"host_virtual_display", &UserSettings::host_virtual_display},
    {"host_hdr", &UserSettings::host_hdr},
    {"host_match_client_resolution", &UserSettings::host_match_client_resolution},
    {"host_input_mouse", &UserSettings::host_input_mouse},
    {"host_input_keyboard", &UserSettings::host_input_keyboard},
    {"host_input_gamepad", &UserSettings::host_input_gamepad},
    {"host_remote", &UserSettings::host_remote},
}};

// The third number is the largest value, the optional fourth the least one besides 0. host_enc_vbv
// thus takes 0 or 100 to 400, and host_enc_preset 0 to 7.
constexpr std::array<U32Key, 7> u32_keys{{
    {"host_enc_preset", &UserSettings::host_enc_preset, 7},
    {"host_enc_two_pass", &UserSettings::host_enc_two_pass, 3},
    {"host_enc_aq", &UserSettings::host_enc_aq, 2},
    {"host_enc_vbv", &UserSettings::host_enc_vbv, 400, 100},
    {"host_enc_min_qp", &UserSettings::host_enc_min_qp, 51},
    {"host_pad_kind", &UserSettings::host_pad_kind, 1},
    {"host_max_mbps", &UserSettings::host_max_mbps, host_max_mbps_ceiling},
}};

// The pointer leads into the constant table, so it stays valid for good; null means that the key
// is no boolean setting.
const BoolKey* find_bool(std::string_view key) {
  auto it = std::find_if(bool_keys.begin(), bool_keys.end(), [&](const BoolKey& k) { return k.key == key; });
  return it == bool_keys.end() ? nullptr : &*it;
}

const U32Key* find_u32(std::string_view key) {
  auto it = std::find_if(u32_keys.begin(), u32_keys.end(), [&](const U32Key& k) { return k.key == key; });
  return it == u32_keys.end() ? nullptr : &*it;
}

// "#3b82f6", "##3b82f6" and "# # 3b82f6" are one colour: every mark and blank in front goes in one
// load, so what a save writes reads back the same.
std::string_view strip_hashes(std::string_view text) {
  // Blanks are trimmed again after each mark: "# # 3b82f6" becomes "# 3b82f6", then "3b82f6". Text
  // made only of marks ends up empty. The result is a view into the caller's text and must not
  // outlive it.
  for (;;) {
    text = trim_unicode_space(text);
    if (text.empty() || text.front() != '#') return text;
    text.remove_prefix(1);
  }
}

// Newest first: what falls off the end is the oldest.
void keep_servers_bounded(UserSettings& settings) {
  // Oversized entries go before the count is cut, so that they don't push usable servers off the
  // end.
  std::erase_if(settings.servers, [](const std::string& server) { return server.size() > server_max_bytes; });
  if (settings.servers.size() > servers_max_count) settings.servers.resize(servers_max_count);
}

// Despite the name, a server already listed within the first servers_max_count places keeps its
// position. Only a new one, or one past the bound, is moved to the front.
void put_server_in_front(UserSettings& settings, const std::string& server) {
  auto found = std::find(settings.servers.begin(), settings.servers.end(), server);
  if (found == settings.servers.end()) {
    // A server that is too long stays out of the list, though the caller's settings.server still
    // holds it.
    if (server.size() <= server_max_bytes) settings.servers.insert(settings.servers.begin(), server);
  } else if (static_cast<std::size_t>(found - settings.servers.begin()) >= servers_max_count) {
    // The server in use stays in the list even when it sits past the bound.
    std::rotate(settings.servers.begin(), found, found + 1);
  }
  // An insertion into a full list makes it one too long; this drops the last entry.
  keep_servers_bounded(settings);
}

// Trimmed, without C0/DEL/C1 controls, cut to max_chars characters.
std::string clean_name(std::string_view value, std::size_t max_chars) {
  // The controls are removed before the cut, so they use up none of the max_chars.
  std::string_view text = trim_unicode_space(value);
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) continue;
    // U+0080 to U+009F are two bytes in UTF-8, C2 followed by 80 to 9F, and both must go, or a
    // stray half would remain. C2 A0, the no-break space, has a second byte above 9F and is kept.
    if (byte == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    kept.push_back(text[i]);
  }
  return std::string(utf8_prefix(kept, max_chars));
}

// Text that is no number and a number beyond 32 bits both give 0, without telling the caller which
// it was.
std::uint32_t u32_or_zero(std::string_view text) { return parse_setting_u32(text).value_or(0); }

// The words a boolean setting may hold; anything else reads as false, and the user should hear of it.
bool known_bool_word(std::string_view value) {
  // The words for true must match those in parse_setting_bool, or a value would be obeyed and
  // complained about at once. The empty string is listed so that "key=" means no without a
  // complaint. The comparison is exact: "True" is not known.
  for (std::string_view word : {"1", "si", "s\xC3\xAD", "on", "yes", "true", "0", "no", "off", "false", ""})
    if (value == word) return true;
  return false;
}

// A line quoted in the log: short enough for one line, whatever the file holds.
std::string quoted_line(std::string_view line) {
  constexpr std::size_t shown = 40;
  // head is a prefix of line, so a smaller size means that something was cut and the ellipsis is
  // due.
  std::string_view head = utf8_prefix(line, shown);
  return fmt::format("«{}{}»", head, head.size() < line.size() ? "…" : "");
}

// The bound of a text setting that has one; 0 for the others.
std::size_t max_bytes_of(std::string_view key) {
  // The server is not listed here: setting_too_long checks it separately, and the load therefore
  // accepts a long server line without a complaint.
  if (key == "language") return language_max_bytes;
  if (key == "accent") return accent_max_bytes;
  if (key == "host_display" || key == "host_virtual_display_device") return display_device_max_bytes;
  return 0;
}

// Applies one line's value; a value its setting cannot take is described in `complaint`.
void apply_loaded(UserSettings& s, std::string_view key, std::string_view value, std::string* complaint,
                  std::optional<SettingsNote>* note) {
  // An accent is measured without its marks, as that is what gets stored. On a value that is too
  // long the function returns before any assignment, so the field keeps its default or what an
  // earlier line gave it.
  if (auto max = max_bytes_of(key); max != 0 && (key == "accent" ? strip_hashes(value) : value).size() > max) {
    if (complaint != nullptr) *complaint = fmt::format("tiene más de {} bytes; se ignora", max);
    return;
  }
  if (key == "server" || key == "language") {
    // An empty server or language leaves the present value alone instead of clearing it.
    if (!value.empty()) (key == "server" ? s.server : s.language) = std::string(value);
  } else if (key == "accent") {
    if (!value.empty()) s.accent = std::string(strip_hashes(value));
  } else if (key == "servers") {
    // A second servers line replaces the first; the two lists are not merged.
    s.servers.clear();
    while (true) {
      // For "a| |b" the pieces are "a", a blank that is dropped, and "b". Without a bar, substr
      // takes the whole rest and the loop ends after that piece.
      std::size_t bar = value.find('|');
      std::string_view piece = trim_unicode_space(value.substr(0, bar));
      if (!piece.empty()) s.servers.emplace_back(piece);
      if (bar == std::string_view::npos) break;
      value.remove_prefix(bar + 1);
    }
  } else if (key == "host_name") {
    s.host_name = std::string(utf8_prefix(value, host_name_max_chars));
  } else if (key == "host_audio_device") {
    s.host_audio_device = std::string(value);
  } else if (key == "host_display") {
    s.host_display = std::string(value);
  } else if (key == "host_virtual_display_device") {
    s.host_virtual_display_device = std::string(value);
  } else if (const U32Key* k = find_u32(key)) {
    auto number = parse_setting_u32(value);
    // The raw number is stored first and replaced by 0 below if it is out of range. An empty value
    // becomes 0 without a complaint.
    s.*(k->field) = number.value_or(0);
    if (!number && !value.empty() && complaint != nullptr) *complaint = "no es un número; vale 0";
    // A hand edit the page has no choice for: shown raw it would name a setting that does not exist.
    if (number && (*number > k->max || (*number != 0 && *number < k->low))) {
      // With host_enc_vbv=50 the number is under the low bound of 100, so the setting becomes 0,
      // the complaint names 100 to 400, and the note keeps the key and the text as typed.
      // host_enc_vbv=0 passes.
      s.*(k->field) = 0;
      if (complaint != nullptr) {
        *complaint = k->low != 0 ? fmt::format("fuera de rango (0 o de {} a {}); vale 0", k->low, k->max)
                                 : fmt::format("fuera de rango (0 a {}); vale 0", k->max);
      }
      if (note != nullptr)
        *note = SettingsNote{SettingsNoteKind::OutOfRange, std::string(key), std::string(value), "0"};
    }
  } else if (const BoolKey* k = find_bool(key)) {
    // A key that neither table knows falls past this branch and is ignored without a complaint.
    s.*(k->field) = parse_setting_bool(value);
    if (!known_bool_word(value) && complaint != nullptr) *complaint = "no es ni sí ni no; vale no";
  }
}

// The load rules over the whole text; each line the user should hear about goes to `complaints`.
UserSettings parse_lines(std::string_view text, std::vector<SettingsComplaint>* complaints) {
  UserSettings settings;
  // The number goes up on blank and comment lines too, since continue still runs the increment, so
  // a complaint gives the line as an editor counts it.
  for (std::size_t number = 1; !text.empty(); ++number) {
    std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    // Steps over the line feed, or empties the text when the last line has none, which ends the
    // loop.
    text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode_space(line);
    // A '#' starts a comment only at the front of a line, so "accent=#D7E344" keeps its value.
    if (line.empty() || line.front() == '#') continue;
    // The first '=' divides the line, so a value may contain others: "a=b=c" has the key "a" and
    // the value "b=c".
    std::size_t equals = line.find('=');
    std::string complaint;
    std::optional<SettingsNote> note;
    if (equals == std::string_view::npos) {
      complaint = "no tiene «=»; se ignora";
    } else {
      apply_loaded(settings, trim_unicode_space(line.substr(0, equals)), trim_unicode_space(line.substr(equals + 1)),
                   &complaint, &note);
    }
    if (!complaint.empty() && complaints != nullptr)
      complaints->push_back({fmt::format("línea {} {} {}", number, quoted_line(line), complaint), std::move(note)});
  }
  // Waits until all lines are read, because a servers line after the server line would clear the
  // list and lose the entry.
  if (!settings.server.empty()) put_server_in_front(settings, settings.server);
  // Needed for the case of an empty server, where put_server_in_front has not run and the list is
  // still unbounded.
  keep_servers_bounded(settings);
  return settings;
}

// The format has no escaping: a line break inside a value would start a line of its own on the
// next load, so it is written as a blank.
std::string one_line(std::string_view text) {
  // Each break becomes one blank, so the length in bytes stays the same and "\r\n" turns into two
  // blanks.
  std::string out(text);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return out;
}

}  // namespace

// Gives no path when data_folder finds no folder.
std::optional<fs::path> settings_path(const DataPlaces& places) {
  auto folder = data_folder(places);
  if (!folder) return std::nullopt;
  return *folder / "config.ini";
}

// An exact match in lower case after trimming; the escaped bytes are "sí" in UTF-8.
bool parse_setting_bool(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  return t == "1" || t == "si" || t == "s\xC3\xAD" || t == "on" || t == "yes" || t == "true";
}

Result<std::uint32_t> parse_setting_u32(std::string_view text) {
  // The limit passed to parse_decimal is what makes the narrowing cast below lossless.
  auto value = parse_decimal(text, 0xFFFFFFFFu);
  if (value) return static_cast<std::uint32_t>(*value);
  if (value.error() == DecimalFault::OutOfRange) return fail(Errc::invalid, "número fuera de rango");
  return fail(Errc::invalid, "no es un número");
}

UserSettings parse_settings_text(std::string_view text, std::vector<SettingsComplaint>* complaints) {
  return parse_lines(text, complaints);
}

// Returns the message for a value that is too long, and nothing for one that fits. The two display
// settings are measured untrimmed because set_setting stores them untrimmed.
std::optional<std::string> setting_too_long(std::string_view key, std::string_view value) {
  // The length checked is that of what would be stored.
  std::string_view kept = key == "host_display" || key == "host_virtual_display_device" ? value
                          : key == "accent"                                             ? strip_hashes(value)
                                                                                        : trim_unicode_space(value);
  if (key == "server" && kept.size() > server_max_bytes)
    return fmt::format("server: {} bytes, más de los {} que admite", kept.size(), server_max_bytes);
  auto max = max_bytes_of(key);
  if (max == 0 || kept.size() <= max) return std::nullopt;
  return fmt::format("{}: {} bytes, más de los {} que admite", key, kept.size(), max);
}

namespace {

// The window's colour for an accent typed with or without its '#', in any case; none for others.
std::optional<std::string_view> window_accent(std::string_view value) {
  // "#d7e344" loses its mark, is compared as "D7E344" and matches. The result is the spelling from
  // window_accents, not the typed one, so its entries must be in upper case. The sizes are
  // compared first because std::equal would otherwise read past the end of a shorter entry.
  std::string_view hex = strip_hashes(trim_unicode_space(value));
  for (auto offered : window_accents)
    if (hex.size() == offered.size() && std::equal(hex.begin(), hex.end(), offered.begin(), [](char a, char b) {
          return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
        }))
      return offered;
  return std::nullopt;
}

}  // namespace

// Returns the reason for a refusal, or nothing. The cap is checked ahead of the return for empty
// values, so an empty cap has to get through the number parser as well.
std::optional<std::string> setting_value_refused(std::string_view key, std::string_view value) {
  std::string_view trimmed = trim_unicode_space(value);
  // A cap the page cannot have meant is refused, never read as "no cap"; past 500 it is 500.
  if (key == "host_max_mbps" && !parse_setting_u32(trimmed))
    return fmt::format("host_max_mbps: «{}» no es un número entero de 0 (sin tope) a 500 Mb/s",
                       utf8_prefix(trimmed, 40));
  // An empty value is no refusal here; set_setting decides for each key what it means.
  if (trimmed.empty()) return std::nullopt;
  if (key == "language" &&
      std::find(std::begin(window_languages), std::end(window_languages), trimmed) == std::end(window_languages))
    return fmt::format("language: «{}» no es un idioma de la ventana (es o en)", utf8_prefix(trimmed, 40));
  if (key == "accent" && !window_accent(trimmed))
    return fmt::format("accent: «{}» no es uno de los colores de la ventana (D7E344, 57D7E2, E8B84A, 8FE07A o E2748C)",
                       utf8_prefix(trimmed, 40));
  return std::nullopt;
}

// False means that nothing in s has changed, since each check comes before the first assignment of
// its branch. An empty server returns true and changes nothing either.
bool set_setting(UserSettings& s, std::string_view key, std::string_view value) {
  if (setting_too_long(key, value) || setting_value_refused(key, value)) return false;
  std::string_view trimmed = trim_unicode_space(value);
  if (key == "server") {
    // Kept only when it could be connected to: the bridge would otherwise rotate onto it later.
    if (!trimmed.empty() && server_address_fault(trimmed)) return false;
    if (!trimmed.empty()) {
      s.server = std::string(trimmed);
      put_server_in_front(s, s.server);
    }
    return true;
  }
  if (key == "forgetServer") {
    // Only the list forgets the server. If it is also s.server it stays in use, and the next load
    // puts it in the list again. Forgetting one that isn't listed still succeeds.
    std::erase(s.servers, trimmed);
    return true;
  }
  if (key == "language") {
    if (trimmed.empty()) return false;
    s.language = std::string(trimmed);
    return true;
  }
  if (key == "accent") {
    if (trimmed.empty()) return false;
    // The dereference relies on the checks above: setting_value_refused has turned away any accent
    // without a match, and the empty one, which it lets through, has just returned.
    s.accent = std::string(*window_accent(trimmed));
    return true;
  }
  if (key == "host_name") {
    s.host_name = clean_name(value, host_name_max_chars);
    return true;
  }
  if (key == "host_audio_device") {
    s.host_audio_device = clean_name(value, host_audio_device_max_chars);
    return true;
  }
  if (key == "host_display") {
    s.host_display = std::string(value);
    return true;
  }
  if (key == "host_virtual_display_device") {
    s.host_virtual_display_device = std::string(value);
    return true;
  }
  if (const U32Key* k = find_u32(key)) {
    std::uint32_t n = u32_or_zero(trimmed);
    // For host_enc_vbv, 50 becomes 100, 999 becomes 400 and 0 stays 0. Where low is 0 the lower
    // bound is 1, which changes nothing, as 0 is handled before the clamp.
    s.*(k->field) = n == 0 ? 0 : std::clamp<std::uint32_t>(n, std::max<std::uint32_t>(k->low, 1), k->max);
    return true;
  }
  if (const BoolKey* k = find_bool(key)) {
    s.*(k->field) = parse_setting_bool(value);
    return true;
  }
  // The key belongs to no setting.
  return false;
}

std::string settings_text(const UserSettings& s) {
  auto b = [](bool v) { return v ? "1" : "0"; };
  std::string servers;
  for (const auto& server : s.servers) {
    // The list cannot carry a '|' inside an element: written, it would come back as pieces, and
    // the load would put the whole server in front of them again, one more copy on every save.
    // The server line still carries it.
    if (server.find('|') != std::string::npos) continue;
    // Asks whether anything has been written, not for the index: with the first server skipped, an
    // index test would start the list with a bar.
    if (!servers.empty()) servers.push_back('|');
    servers += server;
  }
  // Starts with '#', so the load skips it as a comment.
  std::string text = "# Larkspool \xE2\x80\x94 configuraci\xC3\xB3n del usuario\n";
  // The slots are filled by position, so the arguments must stay in the order of the keys; two
  // swapped booleans would still compile and be saved under each other's name. The keys must be
  // spelled as apply_loaded expects them.
  fmt::format_to(std::back_inserter(text),
                 "server={}\nservers={}\nstart_with_windows={}\nstart_hidden={}\nclose_to_tray={}\n"
                 "auto_attach={}\nnotifications={}\nlanguage={}\naccent={}\nencryption={}\n"
                 "host_enabled={}\nhost_name={}\nhost_audio_device={}\nhost_audio_sink={}\n"
                 "host_display={}\nhost_enc_preset={}\nhost_enc_two_pass={}\nhost_enc_aq={}\n"
                 "host_enc_vbv={}\nhost_enc_min_qp={}\nhost_virtual_display={}\n"
                 "host_virtual_display_device={}\nhost_hdr={}\nhost_match_client_resolution={}\n"
                 "host_input_mouse={}\nhost_input_keyboard={}\nhost_input_gamepad={}\n"
                 "host_pad_kind={}\nhost_max_mbps={}\nhost_remote={}\n",
                 one_line(s.server), one_line(servers), b(s.start_with_windows), b(s.start_hidden), b(s.close_to_tray),
                 b(s.auto_attach), b(s.notifications), one_line(s.language), one_line(s.accent), b(s.encryption),
                 b(s.host_enabled), one_line(s.host_name), one_line(s.host_audio_device), b(s.host_audio_sink),
                 one_line(s.host_display), s.host_enc_preset, s.host_enc_two_pass, s.host_enc_aq, s.host_enc_vbv,
                 s.host_enc_min_qp, b(s.host_virtual_display), one_line(s.host_virtual_display_device), b(s.host_hdr),
                 b(s.host_match_client_resolution), b(s.host_input_mouse), b(s.host_input_keyboard),
                 b(s.host_input_gamepad), s.host_pad_kind, s.host_max_mbps, b(s.host_remote));
  return text;
}

// The names here are in camel case, unlike the keys that set_setting takes: hostMaxMbps is
// host_max_mbps there.
std::string settings_json(const UserSettings& s) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  // The format has no quotation marks around its text slots, so they have to come with the result
  // of json_escape_into.
  auto q = [](const std::string& t) { return json_escape_into(t); };
  std::string servers = "[";
  // A server containing '|' is included here, unlike in settings_text, as a JSON array needs no
  // such separator.
  for (std::size_t i = 0; i < s.servers.size(); ++i) {
    if (i > 0) servers.push_back(',');
    servers += json_escape_into(s.servers[i]);
  }
  servers.push_back(']');
  std::string json;
  // The doubled braces at both ends are fmt's way to write one literal brace. The arguments go by
  // position here too.
  fmt::format_to(std::back_inserter(json),
                 "{{\"server\":{},\"servers\":{},\"startWithWindows\":{},\"startHidden\":{},"
                 "\"closeToTray\":{},\"autoAttach\":{},\"notifications\":{},\"language\":{},"
                 "\"accent\":{},\"encryption\":{},\"hostEnabled\":{},\"hostName\":{},"
                 "\"hostAudioDevice\":{},\"hostAudioSink\":{},\"hostDisplay\":{},"
                 "\"hostEncPreset\":{},\"hostEncTwoPass\":{},\"hostEncAq\":{},\"hostEncVbv\":{},"
                 "\"hostEncMinQp\":{},\"hostVirtualDisplay\":{},\"hostVirtualDisplayDevice\":{},"
                 "\"hostHdr\":{},\"hostMatchClientResolution\":{},\"hostInputMouse\":{},"
                 "\"hostInputKeyboard\":{},\"hostInputGamepad\":{},\"hostPadKind\":{},"
                 "\"hostMaxMbps\":{},\"hostRemote\":{}}}",
                 q(s.server), servers, b(s.start_with_windows), b(s.start_hidden), b(s.close_to_tray), b(s.auto_attach),
                 b(s.notifications), q(s.language), q(s.accent), b(s.encryption), b(s.host_enabled), q(s.host_name),
                 q(s.host_audio_device), b(s.host_audio_sink), q(s.host_display), s.host_enc_preset,
                 s.host_enc_two_pass, s.host_enc_aq, s.host_enc_vbv, s.host_enc_min_qp, b(s.host_virtual_display),
                 q(s.host_virtual_display_device), b(s.host_hdr), b(s.host_match_client_resolution),
                 b(s.host_input_mouse), b(s.host_input_keyboard), b(s.host_input_gamepad), s.host_pad_kind,
                 s.host_max_mbps, b(s.host_remote));
  return json;
}

}  // namespace larkspool::core
