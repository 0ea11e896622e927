// The public address lookup: a thread "larkspool-public-ip" asks the echo services over HTTPS
// for the address under which the internet sees this PC, at once and every 1800 s, holding only
// a weak handle of the host; its pause ends as soon as the host's shared state is gone.
// LARKSPOOL_PUBLIC_IP_URLS (space-separated https:// addresses) replaces the built-in services.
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
constexpr auto public_ip_request_limit = std::chrono::seconds(4);
// An address is a few dozen bytes; anything longer is not one.
constexpr std::size_t public_ip_max_body = 4096;

// The built-in services lie under .invalid until the project runs its own, so no build asks
// an outside service by mistake.
inline const std::vector<std::string>& builtin_public_ip_services() {
  static const std::vector<std::string> services{
      "https://eco.larkspool.invalid/",
      "https://eco4.larkspool.invalid/",
      "https://ip.larkspool.invalid/ip",
  };
  return services;
}

// LARKSPOOL_PUBLIC_IP_URLS split at blanks, in order; the built-in list when it is unset.
std::vector<std::string> public_ip_services();

// The trimmed body of one GET, when it is exactly an IP address; absent on any failure. Blocking.
std::optional<std::string> fetch_public_ip_text(const std::string& url);

// One pass: the first service answering an address is stored; logs when it changed. False when
// the host is gone.
bool public_ip_lookup_once(const std::weak_ptr<HostShared>& host, const std::vector<std::string>& services);

// Starts the thread; false when it could not be started (nothing is reported then).
bool start_public_ip_lookup(const std::shared_ptr<HostShared>& host);

}  // namespace larkspool::stream_host
