// The page's reading of the waiting admission.
#include "stream-host/controls/host_controls.h"

#include <fmt/format.h>

#include "core/text/json_writer.h"

namespace larkspool::stream_host {

// Builds one JSON reply from the waiting devices, keeping the order of the vector; the attempt
// number goes with each so that an answer can name it.
std::string pending_admission_json(const std::vector<PendingAdmissionView>& waiting) {
  if (waiting.empty()) return "{\"waiting\":false}";
  std::string list;
  for (const auto& p : waiting) {
    // The first entry opens the array and later ones add a comma; the empty case returned above,
    // so the bracket closed below was always opened.
    list += list.empty() ? "[" : ",";
    list += fmt::format("{{\"attempt\":{},\"id\":{},\"name\":{},\"code\":{},\"from\":{},\"since\":{},\"claims\":{}}}",
                        p.attempt, core::json_escape_into(p.uniqueid), core::json_escape_into(p.device_name),
                        core::json_escape_into(p.code), core::json_escape_into(p.from), p.since,
                        core::json_escape_into(p.claims));
  }
  return "{\"waiting\":true,\"requests\":" + list + "]}";
}

}  // namespace larkspool::stream_host
