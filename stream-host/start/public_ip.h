// The public address lookup: a thread "larkspool-public-ip" asks the echo services over HTTPS
// for the address under which the internet sees this PC, at once and every 1800 s, holding only
// a weak handle of the host. The started host owns it: its end cuts the pause short and joins the
// thread (a request under way first runs to its limit).
// LARKSPOOL_PUBLIC_IP_URLS (space-separated https:// addresses) replaces the built-in services.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log/log_sink.h"
#include "core/stop_signal.h"

namespace larkspool::stream_host {

struct PublicAddress;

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

// A list of services split at blanks, in order; the built-in list when absent.
std::vector<std::string> public_ip_services_from(const char* configured);

// The trimmed body of one GET, when it is exactly an IP address; absent on any failure. Blocking.
// The services are trusted through `ca_file` when given, else through the system's anchors.
std::optional<std::string> fetch_public_ip_text(const std::string& url, const std::string& ca_file);

// One pass: the first service answering an address is stored; says so to `log` when it changed.
// False when the host (its public address slot) is gone. A `stop` fired ends the pass before the
// next service is asked, so its owner waits for one request at most.
bool public_ip_lookup_once(const std::weak_ptr<PublicAddress>& address, const std::vector<std::string>& services,
                           const std::string& ca_file, const core::Log& log, core::StopSignal* stop = nullptr);

class PublicIpLookup {
 public:
  // Throws std::system_error when the thread cannot be made.
  PublicIpLookup(std::weak_ptr<PublicAddress> address, std::vector<std::string> services, std::string ca_file,
                 core::Log log);
  // Stops the lookup between requests and joins its thread. Blocks for a request under way.
  ~PublicIpLookup();
  PublicIpLookup(const PublicIpLookup&) = delete;
  PublicIpLookup& operator=(const PublicIpLookup&) = delete;

 private:
  std::shared_ptr<core::StopSignal> stop_ = std::make_shared<core::StopSignal>();
  std::thread thread_;
};

// Starts the thread; none when it could not be started (nothing is reported then).
std::unique_ptr<PublicIpLookup> start_public_ip_lookup(const std::shared_ptr<PublicAddress>& address,
                                                       std::vector<std::string> services, std::string ca_file,
                                                       core::Log log);

}  // namespace larkspool::stream_host
