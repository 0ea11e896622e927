// /launch, /resume and /cancel: the stream parameters go to the session runtime as a command,
// and the client is told where to negotiate the stream.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stream-host/service/nvhttp_format.h"

namespace larkspool::stream_host {

struct ServiceHost;

// The value of `key` when it is an unsigned decimal (not trimmed).
std::optional<std::uint32_t> map_get_u32(const std::map<std::string, std::string>& map, std::string_view key);

// `rikeyid` as clients send it: a signed 32-bit decimal ("-5") or an unsigned one ("4294967291"),
// the same 32 bits either way; none for anything else.
std::optional<std::uint32_t> parse_key_id(std::string_view text);

// `cert` is the certificate the request came with: it names the paired client that launched.
NvReply handle_launch_or_resume(const ServiceHost& host, const NvRequest& request, bool resume,
                                const std::optional<std::vector<std::uint8_t>>& cert = std::nullopt);
NvReply handle_cancel(const ServiceHost& host);

}  // namespace larkspool::stream_host
