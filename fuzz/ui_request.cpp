// The local interface's request head, the gate before the routes, and the query readers the
// routes use on the target.
#include "client-vh/web/ui_request.h"
#include "client-vh/web/routes/query_readers.h"
#include "client-vh/web/routes/route_table.h"
#include "fuzz/fuzz_bytes.h"

using namespace larkspool::client_vh;

// The head goes through parsing and the gate first, and the query readers then work on the
// admission's target rather than the raw input. The last readers take the whole head, so they also
// see text no request would deliver. Results are discarded: a run fails by crashing, hanging or
// tripping a sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto head = larkspool::fuzz::as_text(data, size);
  UiRequest request = parse_ui_request(head);
  // The token is fixed so that strip_token below searches for the same one the gate was given.
  UiGate gate{7580, "0123456789abcdef0123456789abcdef"};
  Admission admission = admit_request(request, gate);
  (void)route_path(match_route(admission.target));
  const std::string& target = admission.target;
  auto query = query_of(target);
  (void)query_param(target, "id");
  (void)query_text(target, "name");
  (void)query_param_hex16(target, "vid");
  (void)query_param_level(target, "level");
  (void)query_raw(query, "text=");
  (void)query_param_text(query, "name=");
  (void)query_param_f32(query, "volume=");
  (void)query_param_u32(query, "ms=");
  (void)query_flag(query, "on");
  (void)url_decode(head);
  (void)drop_control_chars(head);
  (void)strip_token(head, gate.token);
  (void)parse_u32_decimal(head);
  (void)parse_f32(head);
  return 0;
}
