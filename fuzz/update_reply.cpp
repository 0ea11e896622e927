// The update service's JSON reply.
#include "client-vh/update/update_reply.h"
#include "fuzz/fuzz_bytes.h"

// The parsed reply is discarded; only a crash, hang or sanitizer report counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)larkspool::client_vh::parse_update_reply(larkspool::fuzz::as_text(data, size));
  return 0;
}
