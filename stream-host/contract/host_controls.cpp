// The page's reading of the waiting admission.
#include "stream-host/contract/host_controls.h"

#include <fmt/format.h>

#include "core/text/json_writer.h"

namespace larkspool::stream_host {

// Turns one optional waiting device into a JSON object, where the page tells the two cases apart
// by "waiting"; text fields go through the escaper, which supplies their quotes, and `since` stays
// a bare number.
std::string pending_admission_json(const std::optional<PendingAdmissionView>& waiting) {
  if (!waiting) return "{\"waiting\":false}";
  const auto& p = *waiting;
  return fmt::format(
      "{{\"waiting\":true,\"id\":{},\"name\":{},\"code\":{},\"from\":{},\"since\":{},\"claims\":{}}}",
      core::json_escape_into(p.uniqueid), core::json_escape_into(p.device_name), core::json_escape_into(p.code),
      core::json_escape_into(p.from), p.since, core::json_escape_into(p.claims));
}

}  // namespace larkspool::stream_host
