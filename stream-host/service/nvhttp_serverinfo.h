// /serverinfo: the host's name, identity, ports and codecs, the client's pair status, the running
// game, and the extension block the program's own clients read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stream-host/service/display_list.h"
#include "stream-host/service/nvhttp_format.h"
#include "stream-host/service/nvhttp_router.h"

namespace larkspool::stream_host {

struct ServiceHost;

// Sorted by area, equal neighbours dropped, at most `limit`, written "WxH" joined by ",".
std::string mode_list_text(std::vector<std::pair<std::uint32_t, std::uint32_t>> modes, std::size_t limit);

// Always status 200; never waits, changes nothing. The display queries are blocking calls.
NvReply build_serverinfo_reply(const ServiceHost& host, const NvRequest& request, const std::optional<CertDer>& cert,
                               const DisplaySource& displays);

}  // namespace larkspool::stream_host
