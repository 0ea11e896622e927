// The host's settings and what saving each does.
#include "stream-host/state/host_settings.h"

#include <algorithm>
#include <array>

#include "stream-host/state/host_config.h"

namespace larkspool::stream_host {

namespace {

struct HostKey {
  std::string_view key;
  HostSettingEffect effect;
};

// Every setting on the host's screen of the page. Only the input switches reach a running
// session; the pad kind is the phone's own gamepad's; the rest are taken as the host starts, so a
// change waits for the next start.
constexpr std::array<HostKey, 20> host_keys{{
    {"host_enabled", HostSettingEffect::OnOff},
    {"host_input_mouse", HostSettingEffect::Live},
    {"host_input_keyboard", HostSettingEffect::Live},
    {"host_input_gamepad", HostSettingEffect::Live},
    {"host_name", HostSettingEffect::Restart},
    {"host_audio_device", HostSettingEffect::Restart},
    {"host_audio_sink", HostSettingEffect::Restart},
    {"host_display", HostSettingEffect::Restart},
    {"host_enc_preset", HostSettingEffect::Restart},
    {"host_enc_two_pass", HostSettingEffect::Restart},
    {"host_enc_aq", HostSettingEffect::Restart},
    {"host_enc_vbv", HostSettingEffect::Restart},
    {"host_enc_min_qp", HostSettingEffect::Restart},
    {"host_virtual_display", HostSettingEffect::Restart},
    {"host_virtual_display_device", HostSettingEffect::Restart},
    {"host_hdr", HostSettingEffect::Restart},
    {"host_match_client_resolution", HostSettingEffect::Restart},
    {"host_pad_kind", HostSettingEffect::ShownOnly},
    {"host_max_mbps", HostSettingEffect::Restart},
    {"host_remote", HostSettingEffect::Restart},
}};

}  // namespace

HostSettingEffect host_setting_effect(std::string_view key) {
  auto found = std::ranges::find(host_keys, key, &HostKey::key);
  return found == host_keys.end() ? HostSettingEffect::NotTheHosts : found->effect;
}

void apply_live_host_settings(HostControls& running, const core::UserSettings& settings) {
  running.set_input_switches(input_allow(settings));
}

void host_setting_saved(HostSlot& slot, std::string_view key, const core::UserSettings& settings) {
  switch (host_setting_effect(key)) {
    case HostSettingEffect::NotTheHosts:
    case HostSettingEffect::ShownOnly: return;
    case HostSettingEffect::OnOff: switch_host(slot, settings.host_enabled); return;
    case HostSettingEffect::Live:
      if (auto running = running_host_controls(slot)) apply_live_host_settings(*running, settings);
      return;
    case HostSettingEffect::Restart: restart_for_setting(slot, key); return;
  }
}

}  // namespace larkspool::stream_host
