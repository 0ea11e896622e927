// The host's settings, what saving each does to a host that runs, and what it asks the host's life.
#include "stream-host/state/host_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "testkit/eventually.h"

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
    {"host_pad_kind", HostSettingEffect::ShownOnly},  // the phone's own pad reads it, not the host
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

// Whether the slot's wake-up is pending: a wait on it completes at once then.
bool woken(HostSlot& slot) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await slot.restart.wait();
        done = true;
      },
      asio::detached);
  io.run_for(testkit::wait_guard);
  return done;
}

// What saving each kind of setting leaves in the slot the host's life reads, with no host running.
TEST(HostSettingSaved, EachSettingAsksTheLifeWhatItNeeds) {
  struct Case {
    std::string_view key;
    bool enabled;                    // where the switch is after the save
    bool restart_requested;          // a new start is asked for
    std::vector<std::string> later;  // listed as waiting for that start
    bool wakes;                      // the life looks again
  };
  const Case cases[] = {
      {"host_enabled", false, false, {}, true},
      {"host_enc_preset", true, true, {"host_enc_preset"}, true},
      {"host_name", true, true, {"host_name"}, true},
      // Live: nothing runs that would take it, and nothing waits for a start.
      {"host_input_mouse", true, false, {}, false},
      {"server", true, false, {}, false},
      // The phone's own pad reads it: the host neither starts again nor waits for a session's end.
      {"host_pad_kind", true, false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    HostSlot slot;
    core::UserSettings settings;
    settings.host_enabled = false;
    host_setting_saved(slot, c.key, settings);
    EXPECT_EQ(slot.enabled.load(), c.enabled);
    EXPECT_EQ(slot.restart_requested.load(), c.restart_requested);
    EXPECT_EQ(slot.later_keys.get(), std::optional(c.later));
    if (c.wakes) {
      EXPECT_TRUE(woken(slot));
    }
  }
}

// A setting saved twice before the start that applies it is listed once; others join the list.
TEST(HostSettingSaved, ASettingSavedAgainIsListedOnce) {
  HostSlot slot;
  core::UserSettings settings;
  for (auto key : {"host_name", "host_hdr", "host_name"}) host_setting_saved(slot, key, settings);
  EXPECT_EQ(slot.later_keys.get(), std::optional(std::vector<std::string>{"host_name", "host_hdr"}));
}

}  // namespace
}  // namespace larkspool::stream_host
