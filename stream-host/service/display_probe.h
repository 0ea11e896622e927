// Whether HDR can be offered: a capture that delivers HDR (HostConfig::hdr_capture), and either the
// virtual display route or a capture display with HDR on or switchable. Notes a changed finding to the host task.
#pragma once

#include "stream-host/state/hdr_probe.h"

namespace larkspool::stream_host {

struct ServiceHost;
struct DisplaySource;

// A few display queries of `displays`; never fails.
HdrProbe probe_display_capture(const ServiceHost& host, const DisplaySource& displays);

}  // namespace larkspool::stream_host
