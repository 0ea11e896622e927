// USB descriptor dumps from the phone: the parser that summarises them and the trimmer that
// keeps what the attach tool is shown.
#include "fuzz/fuzz_bytes.h"
#include "usbip-protocol/device.h"

using namespace larkspool;
using namespace larkspool::usbip_protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView descriptors(data, size);
  auto summary = parse_device_descriptors(descriptors);
  auto trimmed = trim_descriptor_tree(descriptors);
  if (summary) (void)build_exported_device(*summary, 3);
  (void)parse_device_descriptors(trimmed);
  return 0;
}
