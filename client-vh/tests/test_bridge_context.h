// A bridge context for a test: on the settings store the test hands in and a blocking pool of its
// own, as the program's runtime hands in its.
#pragma once

#include <memory>
#include <utility>

#include "client-vh/context/bridge_context.h"
#include "core/async/blocking_pool.h"
#include "core/settings/settings_store.h"

namespace larkspool::client_vh {

inline BridgeContext test_bridge_context(bool host_enabled, std::shared_ptr<core::SettingsStore> settings) {
  return make_bridge_context(host_enabled, std::move(settings),
                             std::make_shared<core::BlockingPool>(blocking_pool_limit));
}

}  // namespace larkspool::client_vh
