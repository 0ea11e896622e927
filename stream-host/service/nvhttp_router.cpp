// Dispatch by path, the paired-only rule and /unpair.
#include "stream-host/service/nvhttp_router.h"

#include <string>
#include <utility>
#include <vector>

#include "core/clocks/unix_clock.h"
#include "core/text/hex.h"
#include "stream-host/service/admission_routes.h"
#include "stream-host/service/nvhttp_apps.h"
#include "stream-host/service/nvhttp_launch.h"
#include "stream-host/service/nvhttp_serverinfo.h"
#include "stream-host/service/pairing.h"
#include "stream-host/service/service_host.h"
#include "stream-host/service/xml.h"

namespace larkspool::stream_host {

namespace {

NvReply not_authorized() { return xml_reply(401, std::string(not_authorized_message)); }

// Each paired entry under that uniqueid gets an ask on the page, in place of its earlier one.
void ask_to_forget(const ServiceHost& host, const std::string& uniqueid, const std::string& from) {
  auto named = host.paired->read([&](const PairedClients& clients) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [key, client] : clients.by_unique_id) {
      if (paired_uniqueid(key, client) == uniqueid) entries.emplace_back(key, client.device_name);
    }
    return entries;
  });
  if (!named) return;
  for (auto& [key, name] : *named) {
    add_forget_ask(*host.admission->ledger, ForgetAsk{key, name, from, core::unix_now()});
    send_server_event(*host.notices, ServerEvent{ServerEvent::ForgetAsked{std::move(name), from}});
  }
}

}  // namespace

asio::awaitable<NvReply> route_nvhttp_request(NvRequest request, std::shared_ptr<const ServiceHost> host,
                                              std::optional<CertDer> cert, const RouteOptions& options) {
  const std::string& path = request.path;
  bool paired = cert.has_value();
  if (path.size() < 5 || path.size() > 11) co_return xml_reply(404, "Not Found");

  if (path == "/serverinfo") co_return build_serverinfo_reply(*host, request, cert, options.displays);
  if (path == "/pair") {
    if (paired) co_return xml_reply(200, std::nullopt, "<paired>1</paired>");
    auto pairing = handle_pair(std::move(request), std::move(host), options);  // named: see nvhttp_listener.cpp
    co_return co_await std::move(pairing);
  }
  if (path == "/unpair") co_return handle_unpair(*host, request, cert);
  if (path == "/decide") co_return handle_decide(*host, request, cert);

  bool paired_only = path == "/applist" || path == "/appasset" || path == "/launch" || path == "/resume" ||
                     path == "/cancel" || path == "/pending";
  if (!paired_only) co_return xml_reply(404, "Not Found");
  if (!paired) co_return not_authorized();

  if (path == "/applist") co_return handle_applist(*host, options.displays);
  if (path == "/appasset") co_return handle_appasset(*host, request.query);
  if (path == "/launch") co_return handle_launch_or_resume(*host, request, false, cert);
  if (path == "/resume") co_return handle_launch_or_resume(*host, request, true, cert);
  if (path == "/cancel") co_return handle_cancel(*host);
  co_return handle_pending(*host, *cert);
}

std::optional<std::pair<std::string, std::string>> locked_paired_by_device_key(const ServiceHost& host,
                                                                               std::string_view device_key) {
  auto found = host.paired->read(
      [&](const PairedClients& clients) { return find_paired_by_device_key(clients, device_key); });
  return found ? *found : std::nullopt;
}

std::optional<CertDer> parse_client_certificate(std::vector<std::uint8_t> bytes) {
  std::string text(bytes.begin(), bytes.end());
  auto parsed = parse_certificate_pem(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed->der);
}

NvReply handle_unpair(const ServiceHost& host, const NvRequest& request, const std::optional<CertDer>& cert) {
  // uniqueids are no secret: only the client holding the pairing's own certificate may end it.
  auto uniqueid = request.query.find("uniqueid");
  if (!cert) {
    // Without one it may be a client giving up its own attempt after a PIN that did not match;
    // else the person is asked (the standard client unpairs this way), and nothing goes meanwhile.
    if (uniqueid != request.query.end()) {
      std::string from = request.peer_ip ? request.peer_ip->to_string() : std::string();
      if (from.empty() || !pairing_given_up(host, uniqueid->second, from)) ask_to_forget(host, uniqueid->second, from);
    }
    return not_authorized();
  }
  if (uniqueid == request.query.end()) return xml_reply(400, "Missing uniqueid");
  enum class Outcome { NotPaired, NotYours, Removed };
  Outcome outcome = Outcome::NotPaired;
  std::string removed_key;
  auto removed = host.paired->change([&](PairedClients& clients) {
    // Clients that share the uniqueid stay: only the caller's own pairing ends.
    auto own = find_paired_key(clients, uniqueid->second, *cert);
    if (!own) {
      for (const auto& [key, client] : clients.by_unique_id) {
        if (paired_uniqueid(key, client) == uniqueid->second) outcome = Outcome::NotYours;
      }
      return false;
    }
    clients.by_unique_id.erase(*own);
    outcome = Outcome::Removed;
    removed_key = *own;
    return true;
  });
  if (outcome == Outcome::NotYours) return not_authorized();
  if (outcome != Outcome::Removed) return unpaired_reply(404, "Not paired");
  // The pairing stays, in memory as on disk: after a restart it would be back.
  if (!removed) return xml_reply(500, "The host could not save the change");
  // Gone by its own hand: nothing left to ask the person about it.
  drop_forget_ask(*host.admission->ledger, removed_key);
  return xml_reply(200, std::nullopt, "<paired>0</paired>");
}

}  // namespace larkspool::stream_host
