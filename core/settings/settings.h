// config.ini: the user's settings, their text and their rules (the store that keeps them is
// core/settings_store.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/paths.h"
#include "core/files/store_file.h"
#include "core/result.h"

namespace larkspool::core {

constexpr std::string_view default_server = "192.168.1.50:7575";
// `servers` keeps the most recent few, each no longer than any address can be (a name of 253
// bytes, a port and brackets fit with room to spare).
constexpr std::size_t servers_max_count = 16;
constexpr std::size_t server_max_bytes = 320;
// The highest streaming bit-rate cap the settings take, in Mb/s; a stream with no cap set is held
// there too.
constexpr std::uint32_t host_max_mbps_ceiling = 500;

struct UserSettings {
  std::string server{default_server};
  std::vector<std::string> servers{std::string(default_server)};
  bool start_with_windows = false;
  bool start_hidden = false;
  bool close_to_tray = true;
  bool auto_attach = true;
  bool notifications = true;
  std::string language = "es";
  std::string accent = "D7E344";
  bool encryption = true;
  bool host_enabled = true;
  std::string host_name;
  std::string host_audio_device;
  bool host_audio_sink = true;
  std::string host_display;
  std::uint32_t host_enc_preset = 0;
  std::uint32_t host_enc_two_pass = 0;
  std::uint32_t host_enc_aq = 0;
  std::uint32_t host_enc_vbv = 0;
  std::uint32_t host_enc_min_qp = 0;
  bool host_virtual_display = true;
  std::string host_virtual_display_device;
  bool host_hdr = true;
  bool host_match_client_resolution = true;
  bool host_input_mouse = true;
  bool host_input_keyboard = true;
  bool host_input_gamepad = true;
  std::uint32_t host_pad_kind = 0;
  std::uint32_t host_max_mbps = 0;
  bool host_remote = true;

  bool operator==(const UserSettings&) const = default;
};

// The data folder of `places`, then config.ini; absent when there is no data folder.
std::optional<std::filesystem::path> settings_path(const DataPlaces& places);

bool parse_setting_bool(std::string_view text);
Result<std::uint32_t> parse_setting_u32(std::string_view text);

// The longest value, in bytes, that these text settings hold: a language tag, a colour, a display's
// device name. Longer ones are refused when set and ignored when loaded.
constexpr std::size_t language_max_bytes = 64;
constexpr std::size_t accent_max_bytes = 64;
constexpr std::size_t display_device_max_bytes = 256;

// Why `set_setting` refuses this value for its length (a text for the user); none when it fits.
std::optional<std::string> setting_too_long(std::string_view key, std::string_view value);

// The languages and accent colours the window offers (its settings screen, screens/settings.js).
inline constexpr std::string_view window_languages[] = {"es", "en"};
inline constexpr std::string_view window_accents[] = {"D7E344", "57D7E2", "E8B84A", "8FE07A", "E2748C"};

// Why `set_setting` refuses a value that fits (a text for the user): a language or an accent colour
// the window does not offer, a rate cap that is no whole number (one past 500 is taken as 500). None
// when it takes it (an empty language or accent included, which changes nothing).
std::optional<std::string> setting_value_refused(std::string_view key, std::string_view value);

// Changes one field as the interface asks; true when the key was accepted (a `server` longer
// than server_max_bytes is not, nor a value `setting_too_long` or `setting_value_refused`
// refuses). Does not save.
bool set_setting(UserSettings& settings, std::string_view key, std::string_view value);

std::string settings_text(const UserSettings& settings);

std::string settings_json(const UserSettings& settings);

// What a load did to the user's settings that the window says once: the file set aside
// (SetAside: `value` the name it has now, `detail` why) or a number out of its range read as its
// default (OutOfRange: `setting` the key, `value` what the file holds, `detail` the default). Each
// is noted once by the store that loaded it and handed out once.
enum class SettingsNoteKind { SetAside, OutOfRange };
// The kind as the page reads it: "setAside", "outOfRange".
std::string_view settings_note_kind_text(SettingsNoteKind kind);

struct SettingsNote {
  SettingsNoteKind kind = SettingsNoteKind::SetAside;
  std::string setting;
  std::string value;
  std::string detail;
  StoreFault why = StoreFault::Other;  // setAside: the kind of `detail`
  std::size_t limit = 0;               // setAside for TooLarge: the limit the file passed
  bool operator==(const SettingsNote&) const = default;
};

// One line of a loaded file that the user should hear about: what is wrong with it, and for the
// window the note it makes, if any.
struct SettingsComplaint {
  std::string text;
  std::optional<SettingsNote> note;
};

// The load's rules over a whole file's text; each line the user should hear about goes to
// `complaints` when given.
UserSettings parse_settings_text(std::string_view text, std::vector<SettingsComplaint>* complaints = nullptr);

// [{"kind":...,"setting":...,"value":...,"detail":...},...]
std::string settings_notes_json(const std::vector<SettingsNote>& notes);

}  // namespace larkspool::core
