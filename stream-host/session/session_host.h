// The parts of the running host's state a streaming session works on: the launch it serves, the
// stream's figures and sockets, the paired clients it names, and the relay that may carry its
// client.
#pragma once

#include <memory>

#include "stream-host/state/host_config.h"
#include "stream-host/state/running/input_switches.h"
#include "stream-host/state/running/paired_store.h"
#include "stream-host/state/running/relay_map.h"
#include "stream-host/state/running/session_record.h"

namespace larkspool::stream_host {

struct SessionHost {
  std::shared_ptr<const HostConfig> config;
  std::shared_ptr<PairedStore> paired;  // read: the client's name and certificate
  std::shared_ptr<LaunchDesk> launch;
  std::shared_ptr<SessionFigures> figures;
  std::shared_ptr<MediaSocketsSlot> media_sockets;
  std::shared_ptr<RelayMap> relays;               // read: the RTSP client behind a relay channel
  std::shared_ptr<InputSwitches> input_switches;  // read as a session starts; changes come as commands
};

}  // namespace larkspool::stream_host
