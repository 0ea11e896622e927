// The streaming host task's options for tests: the host's on loopback and free ports, its sessions
// on the desktop's parts the test owns (stream-host/tests/life/loopback_life.h).
#pragma once

#include "client-vh/context/file_places.h"
#include "client-vh/runtime/streaming_host_task.h"
#include "stream-host/tests/life/loopback_life.h"

namespace larkspool::client_vh::test_support {

using stream_host::testing::DesktopSessionOwned;

// `places`: the bridge's, whose folders the sessions keep their files in, as the program's start
// hands its own.
inline void use_loopback_ports(HostTaskOptions& options, DesktopSessionOwned& owned, const FilePlaces& places) {
  stream_host::testing::use_loopback_ports(options, owned, places.data, places.platform);
}

}  // namespace larkspool::client_vh::test_support
