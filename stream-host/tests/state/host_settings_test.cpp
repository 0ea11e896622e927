// The host's settings and what saving each does to a host that runs.
#include "stream-host/state/host_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace larkspool::stream_host {
namespace {

struct EffectCase {
  std::string_view key;
  HostSettingEffect effect;
};

constexpr EffectCase effect_cases[] = {
    {"host_enabled", HostSettingEffect::OnOff},
    {"host_input_mouse", HostSettingEffect::Live},
    {"host_input_keyboard", HostSettingEffect::Live},
    {"host_input_gamepad", HostSettingEffect::Live},
    {"host_enc_preset", HostSettingEffect::Restart},
    {"host_name", HostSettingEffect::Restart},
    {"host_remote", HostSettingEffect::Restart},
    {"server", HostSettingEffect::NotTheHosts},
    {"start_with_windows", HostSettingEffect::NotTheHosts},
    {"language", HostSettingEffect::NotTheHosts},
    {"host_", HostSettingEffect::NotTheHosts},          // no such setting
    {"host_nonsense", HostSettingEffect::NotTheHosts},  // nor this one
};

TEST(HostSettingEffect, Table) {
  for (const auto& c : effect_cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(host_setting_effect(c.key), c.effect);
  }
}

// Every host setting the file holds has an effect the host names: one added to the file and
// forgotten here would be saved and never reach the host.
TEST(HostSettingEffect, EverySavedHostSettingIsTheHosts) {
  const std::string saved = core::settings_text(core::UserSettings{});
  std::string_view text = saved;
  std::size_t host_keys = 0;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.starts_with('#')) continue;
    auto key = line.substr(0, line.find('='));
    SCOPED_TRACE(key);
    EXPECT_EQ(host_setting_effect(key) != HostSettingEffect::NotTheHosts, key.starts_with("host_"));
    host_keys += key.starts_with("host_");
  }
  EXPECT_GT(host_keys, 0u);
}

}  // namespace
}  // namespace larkspool::stream_host
