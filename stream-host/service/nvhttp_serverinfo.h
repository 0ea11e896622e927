// /serverinfo: the host's name, identity, ports and codecs, the client's pair status, the running
// game, and the extension block the program's own clients read.
#pragma once

#include <optional>

#include "stream-host/service/display_list.h"
#include "stream-host/service/nvhttp_format.h"
#include "stream-host/service/nvhttp_router.h"

namespace larkspool::stream_host {

struct HostShared;

// Always status 200; never waits, changes nothing. The display queries are blocking calls.
NvReply build_serverinfo_reply(HostShared& host, const NvRequest& request, const std::optional<CertDer>& cert,
                               const DisplaySource& displays);

}  // namespace larkspool::stream_host
