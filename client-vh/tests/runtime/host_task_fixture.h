// The streaming host task on the host's life's test runtime (stream-host/tests/life/), with the
// bridge's shared state in place of the life's own parts.
#pragma once

#include "client-vh/runtime/bridge_parts.h"
#include "client-vh/runtime/streaming_host_task.h"
#include "client-vh/tests/runtime/loopback_host_options.h"
#include "client-vh/tests/runtime/running_host.h"
#include "client-vh/tests/test_bridge_context.h"

#include <memory>
#include <string_view>

#include "stream-host/tests/life/host_life_fixture.h"
#include "testkit/eventually.h"

namespace larkspool::client_vh::test_support {

// The host task runs the host's life: on the life's runtime and slot, with the bridge's parts.
class HostTaskFixture : public stream_host::testing::HostRuntimeFixture {
 protected:
  // `home_prefix` names the temp folder, so a leftover one says which tests made it.
  explicit HostTaskFixture(std::string_view home_prefix) : HostRuntimeFixture(home_prefix) {
    slot_ = context_.host_slot;
  }

  void SetUp() override {
    use_loopback_ports(options_, sessions_, context_.places);
    HostRuntimeFixture::SetUp();
  }

  void run_task() {
    options_.start.sessions = sessions_to_hand();
    spawn_life(streaming_host_task_with(host_task_parts(context_), options_));
  }

  // What the running host's start handed its sessions (its configuration and session figures);
  // none when no start ran them.
  std::shared_ptr<const stream_host::SessionHost> handed_host() {
    std::shared_ptr<const stream_host::SessionHost> handed;
    EXPECT_TRUE(testkit::eventually([&] { return (handed = sessions_.handed()) != nullptr; }));
    return handed;
  }

  // Handed the bridge's parts and the host it starts; the lines of the bridge's parts the test
  // runs go to the same log.
  BridgeContext context_ = test_bridge_context(true, temp_, log_.log());
  HostTaskOptions options_;
};

}  // namespace larkspool::client_vh::test_support
