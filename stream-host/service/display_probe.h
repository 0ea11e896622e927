// Whether HDR can be offered on the capture display.
#pragma once

namespace larkspool::stream_host {

struct HostShared;

struct DisplayProbe {
  bool answered = false;  // no answer counts as no HDR
  bool hdr = false;
};

// A blocking call (display and capture queries). Reports its verdict lines as ServerEvent notes.
DisplayProbe probe_display_capture(HostShared& host);

}  // namespace larkspool::stream_host
