// A streaming host for the harness: the real state of a running host with its paired clients and
// application list in the harness's data folder, and devices that knock to be let in. No
// network service runs; the page's host routes act on this state as they do on a running host.
//   host <json>     {"clients":[{"id","name","trusted","seen","paired","key"}],"apps":[{"title","target"}]}
//   knock <json>    {"id","name","code","from"}: a device waits to be let in
//   unknock <id>    it stops waiting
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client-vh/context/bridge_context.h"
#include "core/async/channel.h"
#include "stream-host/state/running/host_handle.h"

namespace larkspool::testkit {

class HarnessHost {
 public:
  // True when the command is the host's (and was carried out or reported).
  bool run(std::string_view command, std::string_view rest, client_vh::BridgeContext& context,
           const std::function<void(std::string)>& say);

 private:
  std::shared_ptr<stream_host::HostHandle> handle_;
  // The handle's desk of devices waiting to be let in, where the harness's knocks arrive as the
  // listener's pairing requests would.
  std::shared_ptr<stream_host::AdmissionDesk> admission_;
  std::vector<core::OneshotReceiver<std::uint8_t>> waiting_;
  std::vector<std::shared_ptr<void>> keep_;  // the channels' other ends
};

}  // namespace larkspool::testkit
