// The display witness files the roads back read after a crash: display-attached.txt and
// hdr-switched.txt, as a killed session or a damaged disk may have left them.
#include "fuzz/fuzz_bytes.h"
#include "stream-host/display/witness_files.h"

using namespace larkspool::stream_host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = larkspool::fuzz::as_text(data, size);
  // What was read is written back as it was read: a session that finds an earlier witness keeps
  // its display and primary in the one it writes.
  if (auto attach = parse_attach_witness_text(text)) {
    auto again = parse_attach_witness_text(attach_witness_text(attach->display, attach->primary, attach->parked));
    if (!again || again->display != attach->display || again->primary != attach->primary ||
        again->parked != attach->parked)
      __builtin_trap();
  }
  if (auto hdr = parse_hdr_witness_text(text)) {
    if (hdr->device.empty() || parse_hdr_witness_text(hdr_witness_text(hdr->device, hdr->switched_on)) != hdr)
      __builtin_trap();
  }
  return 0;
}
