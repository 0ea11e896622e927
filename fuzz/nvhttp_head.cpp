// The head and query of a request to the GameStream HTTP and HTTPS services.
#include "core/net/http_head.h"
#include "fuzz/fuzz_bytes.h"
#include "stream-host/service/nvhttp_format.h"
#include "stream-host/service/pairing.h"

using namespace larkspool::stream_host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = larkspool::fuzz::as_text(data, size);
  (void)larkspool::core::find_head_end(text, 0);
  auto request = parse_request_head(text);
  (void)percent_decode(text);
  for (auto& [key, value] : query_pairs(text)) (void)key;
  if (!request) return 0;
  (void)pairing_device_name(request->query);
  (void)parse_device_key(request->query);
  return 0;
}
