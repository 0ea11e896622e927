// host/paired.json as another program or a damaged disk may have left it.
#include "fuzz/fuzz_bytes.h"
#include "stream-host/state/paired_clients.h"

using namespace larkspool::stream_host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto clients = parse_paired_json(larkspool::fuzz::as_text(data, size));
  if (!clients) return 0;
  // What was accepted is written back as it was read, or a save would lose pairings.
  auto again = parse_paired_json(paired_json_text(*clients));
  if (!again || !(*again == *clients)) __builtin_trap();
  return 0;
}
