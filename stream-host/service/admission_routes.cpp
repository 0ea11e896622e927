// /pending and /decide.
#include "stream-host/service/admission_routes.h"

#include <algorithm>
#include <string>

#include "core/text/decimal.h"
#include "stream-host/service/service_host.h"
#include "stream-host/service/xml.h"

namespace larkspool::stream_host {

namespace {

std::optional<std::string> query_value(const NvRequest& request, const char* name) {
  auto found = request.query.find(name);
  if (found == request.query.end()) return std::nullopt;
  return found->second;
}

void push_admission(XmlReply& reply, const PendingAdmissionView& waiting) {
  xml_push_text(reply, "uniqueid", waiting.uniqueid);
  xml_push_text(reply, "devicename", waiting.device_name);
  xml_push_text(reply, "code", waiting.code);
  xml_push_text(reply, "from", waiting.from);
  xml_push_u64(reply, "since", waiting.since);
  // The paired device whose key it sent: shown so the person can tell a claim from a stranger.
  if (!waiting.claims.empty()) xml_push_text(reply, "claims", waiting.claims);
  xml_push_u64(reply, "attempt", waiting.attempt);
}

}  // namespace

NvReply handle_pending(const ServiceHost& host, const CertDer& cert) {
  if (!host.paired->is_certificate_trusted(cert)) return xml_reply(403, "This device is not allowed to let others in");
  auto waiting = pending_admissions_snapshot(*host.admission);
  if (waiting.empty()) return xml_reply(200, std::nullopt, "<waiting>0</waiting>");
  // The oldest as the elements of the reply itself, for a device that reads one at a time; each
  // of the others in a <more> element of its own.
  XmlReply reply;
  reply_with_flag(reply, "waiting", true);
  push_admission(reply, waiting.front());
  for (std::size_t i = 1; i < waiting.size(); ++i) {
    XmlReply more;
    push_admission(more, waiting[i]);
    reply.inner += "<more>" + more.inner + "</more>";
  }
  return NvReply{std::move(reply)};
}

NvReply handle_decide(const ServiceHost& host, const NvRequest& request, const std::optional<CertDer>& cert) {
  if (!cert) return xml_reply(401, std::string(not_authorized_message));
  if (!host.paired->is_certificate_trusted(*cert)) return xml_reply(403, "This device is not allowed to let others in");
  auto uniqueid = query_value(request, "uniqueid");
  if (!uniqueid) return xml_reply(400, "Missing uniqueid");
  std::uint8_t answer = query_value(request, "accept") == "1" ? 0 : 1;
  // The attempt named, when it still waits under that uniqueid; without one, the one request that
  // waits under it. Several under one uniqueid are never answered by guess.
  std::optional<std::uint64_t> attempt;
  if (auto named = query_value(request, "attempt")) {
    auto number = core::parse_decimal_as<std::uint64_t>(*named);
    auto waiting = pending_admissions_snapshot(*host.admission);
    if (number && std::ranges::any_of(waiting, [&](const PendingAdmissionView& w) {
          return w.attempt == *number && w.uniqueid == *uniqueid;
        }))
      attempt = *number;
  } else {
    attempt = admission_attempt_of(*host.admission, *uniqueid);
    if (!attempt && std::ranges::count_if(pending_admissions_snapshot(*host.admission),
                                          [&](const auto& w) { return w.uniqueid == *uniqueid; }) > 1)
      return xml_reply(409, "Several devices wait under that uniqueid; name the attempt", "<decided>0</decided>");
  }
  if (attempt && answer_admission_attempt(*host.admission, *attempt, answer))
    return xml_reply(200, std::nullopt, "<decided>1</decided>");
  return xml_reply(409, "That request is no longer waiting", "<decided>0</decided>");
}

}  // namespace larkspool::stream_host
