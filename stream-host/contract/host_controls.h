// The running host as the bridge's lower rooms reach it, without linking the host: the phone's
// quality requests go in, and whether a client's session runs comes out.
#pragma once

#include <cstdint>

namespace larkspool::stream_host {

class HostControls {
 public:
  virtual ~HostControls() = default;
  // Hands a quality change to the session runtime; false once the runtime has stopped.
  virtual bool change_quality(std::uint32_t bitrate_kbps, std::uint32_t fps, std::uint8_t repair_percent) = 0;
  // Whether a client's session runs now.
  virtual bool session_running() = 0;
};

}  // namespace larkspool::stream_host
