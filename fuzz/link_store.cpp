// link.bin's JSON once unsealed (the seal itself is an authenticated cipher).
#include "client-vh/link/link_store.h"
#include "fuzz/fuzz_bytes.h"

using namespace larkspool::client_vh;

// Requires that a link store, once accepted, keeps its peers and our_priv through a write and a
// second read. Key decoding is run on the raw input and on each accepted peer's static_hex.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = larkspool::fuzz::as_text(data, size);
  auto store = parse_link_store_json(text);
  (void)key_from_hex(text);
  if (!store) return 0;
  auto again = parse_link_store_json(link_store_json(*store));
  if (!again || !(again->peers == store->peers) || again->our_priv != store->our_priv) __builtin_trap();
  for (const auto& [id, peer] : store->peers) (void)key_from_hex(peer.static_hex);
  return 0;
}
