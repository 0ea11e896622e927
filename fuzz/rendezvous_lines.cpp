// Lines from the rendezvous server, and the Base64 inside them.
#include "fuzz/fuzz_bytes.h"
#include "stream-host/rendezvous/base64.h"
#include "stream-host/rendezvous/ip_text.h"
#include "stream-host/rendezvous/rendezvous_message.h"

using namespace larkspool::stream_host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = larkspool::fuzz::as_text(data, size);
  (void)decode_from_server(text);
  (void)parse_ip_text(text);
  if (auto bytes = decode_b64(text)) {
    // Whatever decodes must encode to a text that decodes to the same bytes.
    auto again = decode_b64(encode_b64(*bytes));
    if (!again || *again != *bytes) __builtin_trap();
  }
  return 0;
}
