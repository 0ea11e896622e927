// A bridge context for a test: on the settings store the test hands in and a blocking pool of its
// own, as the program's runtime hands in its.
#pragma once

#include <memory>
#include <utility>

#include "client-vh/context/bridge_context.h"
#include "core/async/blocking_pool.h"
#include "core/log/log_sink.h"
#include "core/settings/settings_store.h"

namespace larkspool::client_vh {

inline BridgeContext test_bridge_context(bool host_enabled, std::shared_ptr<core::SettingsStore> settings) {
  return make_bridge_context(host_enabled, std::move(settings),
                             std::make_shared<core::BlockingPool>(blocking_pool_limit));
}

// The same, its lines going to `log` (the sink the test reads).
inline BridgeContext test_bridge_context(bool host_enabled, std::shared_ptr<core::SettingsStore> settings,
                                         core::Log log) {
  auto context = test_bridge_context(host_enabled, std::move(settings));
  context.log = std::move(log);
  return context;
}

}  // namespace larkspool::client_vh
