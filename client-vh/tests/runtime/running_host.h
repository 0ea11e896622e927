// The running host whole, for the tests that look inside it: the bridge's shared state holds only
// its controls, which are the host task's handle itself.
#pragma once

#include <memory>

#include "client-vh/context/bridge_context.h"
#include "stream-host/state/running/host_handle.h"

namespace larkspool::client_vh {

inline std::shared_ptr<stream_host::HostHandle> running_host(HostSlot& slot) {
  return std::dynamic_pointer_cast<stream_host::HostHandle>(running_host_controls(slot));
}

}  // namespace larkspool::client_vh
