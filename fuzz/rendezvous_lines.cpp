// Lines from the rendezvous server, and the Base64 inside them.
#include "core/text/base64.h"
#include "fuzz/fuzz_bytes.h"
#include "rendezvous-lines/rendezvous_message.h"
#include "rendezvous-server/switch/caller_lines.h"
#include "stream-host/rendezvous/ip_text.h"

using namespace larkspool::stream_host;
namespace core = larkspool::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = larkspool::fuzz::as_text(data, size);
  (void)decode_from_server(text);
  // The server's readers of hosts' and callers' lines.
  (void)decode_to_server(text);
  (void)larkspool::rendezvous_server::decode_caller_line(text);
  (void)parse_ip_text(text);
  if (auto bytes = core::base64_decode_lenient(text)) {
    // Whatever decodes must encode to a text that decodes to the same bytes.
    auto again = core::base64_decode_lenient(core::base64_encode(*bytes));
    if (!again || *again != *bytes) __builtin_trap();
  }
  return 0;
}
