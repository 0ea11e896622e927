// A bridge context for a test: on the file places and settings store the test hands in and a
// blocking pool of its own, as the program's runtime hands in its; its lines go to `log` (the sink
// the test reads, or the program's log named where the test reads no line).
#pragma once

#include <memory>
#include <utility>

#include "client-vh/context/bridge_context.h"
#include "core/async/blocking_pool.h"
#include "core/log/log_sink.h"
#include "core/settings/settings_store.h"
#include "core/tests/temp_data_env.h"
#include "platform/options.h"
#include "testkit/process_options.h"

namespace larkspool::client_vh {

// The bridge's files in the test's own folder: the data folder (the platform layer's too) and, below
// it, the config folder of the seal key; the rest of the platform options as the test program's start
// read them.
inline FilePlaces test_file_places(const core::test_support::TempPlaces& temp) {
  FilePlaces places{.data = temp.places(), .platform = testkit::environment_platform_options()};
  places.platform.config_home = (temp.root() / "config").string();
  places.platform.home = (temp.root() / "home").string();
  places.platform.data = places.data;
  return places;
}

inline BridgeContext test_bridge_context(bool host_enabled, FilePlaces places,
                                         std::shared_ptr<core::SettingsStore> settings, core::Log log) {
  return make_bridge_context(host_enabled, std::move(places), std::move(settings),
                             std::make_shared<core::BlockingPool>(blocking_pool_limit, log), std::move(log));
}

// With a settings store in the data folder of `places`, its lines going to `log` (the sink the
// test reads, or the program's).
inline BridgeContext test_bridge_context(bool host_enabled, FilePlaces places, core::Log log) {
  auto settings = std::make_shared<core::SettingsStore>(places.data, log);
  return test_bridge_context(host_enabled, std::move(places), std::move(settings), std::move(log));
}

// On the folder of `temp`.
inline BridgeContext test_bridge_context(bool host_enabled, const core::test_support::TempPlaces& temp, core::Log log) {
  return test_bridge_context(host_enabled, test_file_places(temp), std::move(log));
}

// On the places the test program's start read (a temp folder of that program's own), for a case
// that keeps no file of its own.
inline BridgeContext test_bridge_context(bool host_enabled, core::Log log) {
  const auto start = testkit::environment_platform_options();
  return test_bridge_context(host_enabled, FilePlaces{.data = *start.data, .platform = start}, std::move(log));
}

}  // namespace larkspool::client_vh
