// /launch, /resume and /cancel: the stream parameters go to the session runtime as a command,
// and the client is told where to negotiate the stream.
#pragma once

#include "stream-host/service/nvhttp_format.h"

namespace larkspool::stream_host {

struct HostShared;

NvReply handle_launch_or_resume(HostShared& host, const NvRequest& request, bool resume);
NvReply handle_cancel(HostShared& host);

}  // namespace larkspool::stream_host
