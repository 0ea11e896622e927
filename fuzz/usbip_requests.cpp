// What the local USB/IP server reads from the attach tool: the bus id of an import, and the
// commands of an attached device's URB stream.
#include "client-vh/usbip/local_usbip_server.h"
#include "fuzz/fuzz_bytes.h"
#include "usbip-protocol/urb.h"

using namespace larkspool::client_vh;
using namespace larkspool::usbip_protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  larkspool::fuzz::FuzzBytes in(data, size);
  auto busid = in.take(32);
  if (busid.size() == 32) (void)import_busid(std::span<const std::uint8_t, 32>(busid.data(), 32));
  while (!in.empty()) {
    auto header = in.take(usbip_header_size);
    if (header.size() < usbip_header_size) break;
    auto command = parse_cmd_submit(std::span<const std::uint8_t, usbip_header_size>(header.data(), usbip_header_size));
    if (!command) continue;
    // The OUT data as the relay takes it: the length the header gives, as far as there is any.
    if (command->direction == 0) (void)in.take(command->buffer_length());
  }
  return 0;
}
