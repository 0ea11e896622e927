// The public address lookup: a thread "larkspool-public-ip" asks the configured echo services for
// the network's public IPv4 address at once and every 1800 s, holding only a weak handle of the
// host. The services come from LARKSPOOL_PUBLIC_IP_URLS (space-separated http:// or https://
// addresses); with none configured the thread asks nobody.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspool::stream_host {

struct HostShared;

constexpr auto public_ip_interval = std::chrono::seconds(1800);

// The services of LARKSPOOL_PUBLIC_IP_URLS, in order.
std::vector<std::string> public_ip_services();

// The body of a plain or TLS GET to one service, trimmed; absent on any failure. Blocking.
std::optional<std::string> fetch_public_ip_text(std::string_view url);

// One round: the first service answering an IPv4 address is stored; logs when it changed.
// False when the host is gone.
bool public_ip_lookup_once(const std::weak_ptr<HostShared>& host, const std::vector<std::string>& services);

// Starts the thread; false when it could not be started (nothing is reported then).
bool start_public_ip_lookup(std::weak_ptr<HostShared> host);

}  // namespace larkspool::stream_host
