// Settings the settings cases share: the default file's text, one with every field changed, server
// lists of any length.
#pragma once

#include "core/settings/settings.h"
#include "core/settings/settings_store.h"

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files/store_file.h"
#include "core/tests/temp_data_env.h"
#include "testkit/log/captured_log.h"

namespace larkspool::core::settings_samples {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::TempPlaces;
using test_support::write_text;
using Strings = std::vector<std::string>;

// Supplies the inputs and expected values with which the settings tests compare what is parsed,
// loaded and saved. One sample is the exact file text of untouched settings, another a record that
// must survive a save and load unchanged. The small builders make server lists, distinct addresses
// and over-long values, so a test can go just past a limit without spelling the text out.
inline const std::string def(default_server);

// "s1:1|s2:1|…|sN:1" and the list it stands for.
inline std::string numbered_servers(std::size_t n) {
  std::string out;
  // Only the first entry goes without the separator, so 3 gives "s1:1|s2:1|s3:1" and 0 gives an
  // empty string. first_servers must keep the same spelling.
  for (std::size_t i = 1; i <= n; ++i) out += (i > 1 ? "|s" : "s") + std::to_string(i) + ":1";
  return out;
}
inline std::string fmt_server(int i) {
  return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":7575";
}
inline Strings first_servers(std::size_t n) {
  Strings out;
  for (std::size_t i = 1; i <= n; ++i) out.push_back("s" + std::to_string(i) + ":1");
  return out;
}

inline std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Compared byte for byte with what settings_text writes, so line order and the final newline
// count. A new setting needs its line here.
inline const std::string default_text =
    "# Larkspool — configuración del usuario\n"
    "server=192.168.1.50:7575\n"
    "servers=192.168.1.50:7575\n"
    "start_with_windows=0\n"
    "start_hidden=0\n"
    "close_to_tray=1\n"
    "auto_attach=1\n"
    "notifications=1\n"
    "language=es\n"
    "accent=D7E344\n"
    "encryption=1\n"
    "host_enabled=1\n"
    "host_name=\n"
    "host_audio_device=\n"
    "host_audio_sink=1\n"
    "host_display=\n"
    "host_enc_preset=0\n"
    "host_enc_two_pass=0\n"
    "host_enc_aq=0\n"
    "host_enc_vbv=0\n"
    "host_enc_min_qp=0\n"
    "host_virtual_display=1\n"
    "host_virtual_display_device=\n"
    "host_hdr=1\n"
    "host_match_client_resolution=1\n"
    "host_input_mouse=1\n"
    "host_input_keyboard=1\n"
    "host_input_gamepad=1\n"
    "host_pad_kind=0\n"
    "host_max_mbps=0\n"
    "host_remote=1\n";

// A record with every field away from its default.
inline UserSettings everything_changed() {
  // A field left at its default here would hide a save or load that drops it.
  UserSettings s;
  s.server = "127.0.0.1:9000";
  // Holds the server above as its first entry, because parsing puts a missing one in front and the
  // loaded record would then differ.
  s.servers = {"127.0.0.1:9000", "localhost:7575", "[::1]:7575"};
  s.start_with_windows = true;
  s.start_hidden = true;
  s.close_to_tray = false;
  s.auto_attach = false;
  s.notifications = false;
  s.language = "en";
  s.accent = "ff0000";
  s.encryption = false;
  s.host_enabled = false;
  s.host_name = "Salón de Ñandú";
  s.host_audio_device = "Altavoces (Realtek)";
  s.host_audio_sink = false;
  s.host_display = "\\\\.\\DISPLAY2";
  s.host_enc_preset = 7;
  s.host_enc_two_pass = 3;
  s.host_enc_aq = 2;
  // Must lie within 100 to 400, or the load would turn it into 0.
  s.host_enc_vbv = 250;
  s.host_enc_min_qp = 51;
  s.host_virtual_display = false;
  // The value has its own "=", so it comes back whole only if the line is split at the first one.
  s.host_virtual_display_device = "MttVDD = x";
  s.host_hdr = false;
  s.host_match_client_resolution = false;
  s.host_input_mouse = false;
  s.host_input_keyboard = false;
  s.host_input_gamepad = false;
  s.host_pad_kind = 1;
  s.host_max_mbps = 120;
  s.host_remote = false;
  return s;
}

}  // namespace larkspool::core::settings_samples
