// Record contents from the phone server, each one LZ4 block: device offers, server details and
// descriptor dumps.
#include "client-vh/link/server_records.h"
#include "fuzz/fuzz_bytes.h"
#include "usbip-protocol/device.h"

using namespace larkspool;
using namespace larkspool::client_vh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView content(data, size);
  (void)decode_device_offer(content);
  (void)decode_server_details(content);
  if (auto raw = decompress_record(content, record_size::descriptor_dump)) {
    if (raw->size() != record_size::descriptor_dump) __builtin_trap();
    auto tree = usbip_protocol::trim_descriptor_tree(ByteView(*raw).subspan(38));
    (void)usbip_protocol::parse_device_descriptors(tree);
  }
  (void)nul_padded_text(content);
  return 0;
}
