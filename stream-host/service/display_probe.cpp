// Until the display backend is built in, the probe gives no answer.
#include "stream-host/service/display_probe.h"

namespace larkspool::stream_host {

DisplayProbe probe_display_capture(HostShared&) { return DisplayProbe{}; }

}  // namespace larkspool::stream_host
