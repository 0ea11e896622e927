// /applist and /appasset: the applications a paired client may launch, and their box art.
#pragma once

#include <map>
#include <string>

#include "stream-host/service/display_list.h"
#include "stream-host/service/nvhttp_format.h"

namespace larkspool::stream_host {

struct ServiceHost;

constexpr std::uintmax_t max_app_image_bytes = 0x200000;

// The desktop entry first, then the stored entries; always status 200.
NvReply handle_applist(const ServiceHost& host, const DisplaySource& displays);

// The entry's PNG (at most 2 MiB, PNG signature checked) or the real HTTP 404.
NvReply handle_appasset(const ServiceHost& host, const std::map<std::string, std::string>& query);

}  // namespace larkspool::stream_host
