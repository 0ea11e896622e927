// The public address lookup thread.
#include "stream-host/start/public_ip.h"

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "core/log/log_sink.h"
#include "core/log/panic.h"
#include "core/text/utf8.h"
#include "platform/net/https.h"
#include "platform/process/thread.h"
#include "stream-host/rendezvous/ip_text.h"
#include "stream-host/state/running/public_address.h"

namespace larkspool::stream_host {

// Keeps the shared public address current from a thread of its own, which asks the services in
// order, stores the first valid answer and then pauses until the next pass or a stop. It holds the
// address weakly, so the lookup ends once that is gone. A null service list means the built-in
// ones, while a blank one yields an empty list and nobody is asked.
std::vector<std::string> public_ip_services_from(const char* configured) {
  if (configured == nullptr) return builtin_public_ip_services();
  std::vector<std::string> services;
  for (auto piece : core::split_unicode_space(configured)) services.emplace_back(piece);
  return services;
}

std::optional<std::string> fetch_public_ip_text(const std::string& url, const std::string& ca_file) {
  platform::HttpsRequest request;
  request.url = url;
  request.ca_file = ca_file;
  request.limits.overall = std::chrono::duration_cast<std::chrono::milliseconds>(public_ip_request_limit);
  auto reply = platform::https_get_body(request, public_ip_max_body);
  if (!reply) return std::nullopt;
  if (!core::is_valid_utf8(reply->body)) return std::nullopt;
  std::string text(core::trim_unicode_space(reply->body));
  if (!parse_ip_text(text)) return std::nullopt;
  return text;
}

bool public_ip_lookup_once(const std::weak_ptr<PublicAddress>& weak, const std::vector<std::string>& services,
                           const std::string& ca_file, const core::Log& log, core::StopSignal* stop) {
  // Held for the whole pass, so the address outlives every request made here; its loss is noticed
  // at the next pass.
  auto address = weak.lock();
  if (!address) return false;
  for (const auto& service : services) {
    // Checked before each request: three silent services could take 3 x 4 = 12 s, but a stop waits
    // for one at most.
    if (stop && stop->stopped()) break;
    auto text = fetch_public_ip_text(service, ca_file);
    if (!text) continue;
    if (set_public_address(*address, *text)) {
      log.line(fmt::format(
          "red: la dirección pública de esta casa es {} (los móviles emparejados la reciben solos para poder entrar "
          "desde fuera)",
          *text));
    }
    // Ends the pass even when the address was unchanged; only a service without a valid answer
    // leads to the next.
    break;
  }
  return true;
}

PublicIpLookup::PublicIpLookup(std::weak_ptr<PublicAddress> address, std::vector<std::string> services,
                               std::string ca_file, core::Log log) {
  thread_ = std::thread([weak = std::move(address), services = std::move(services), ca_file = std::move(ca_file),
                         log = std::move(log), stop = stop_] {
    core::run_guarded(log, [&] {
      platform::set_current_thread_name("larkspool-public-ip");
      for (;;) {
        if (stop->stopped() || !public_ip_lookup_once(weak, services, ca_file, log, stop.get())) return;
        // True means stopped during the pause, false that the interval ran out.
        if (stop->wait_for(public_ip_interval)) return;
      }
    });
  });
}

PublicIpLookup::~PublicIpLookup() {
  // Must precede the join, which would otherwise wait on a thread that keeps looping.
  stop_->stop();
  thread_.join();
}

std::unique_ptr<PublicIpLookup> start_public_ip_lookup(const std::shared_ptr<PublicAddress>& address,
                                                       std::vector<std::string> services, std::string ca_file,
                                                       core::Log log) {
  try {
    return std::make_unique<PublicIpLookup>(address, std::move(services), std::move(ca_file), std::move(log));
  } catch (const std::system_error&) {
    return nullptr;
  }
}

}  // namespace larkspool::stream_host
