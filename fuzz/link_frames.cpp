// The phone link's byte stream: wire frames and the 33-byte header, then every message body the
// pump and the session loop decode, and the LZ4 records.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "client-vh/attachment/haptics/server_haptic.h"
#include "client-vh/attachment/link_latency.h"
#include "client-vh/attachment/urb_relay.h"
#include "client-vh/link/link_message.h"
#include "client-vh/link/server_records.h"
#include "core/little_endian.h"
#include "fuzz/fuzz_bytes.h"
#include "usbip-protocol/device.h"

using namespace larkspool;
using namespace larkspool::client_vh;

namespace {

// The stream as the socket would give it, in pieces of the size the input's first byte sets.
class MemoryReader final : public ByteReader {
 public:
  MemoryReader(ByteView bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
  asio::awaitable<core::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    std::size_t n = std::min({buffer.size(), bytes_.size(), piece_});
    std::copy_n(bytes_.begin(), n, buffer.begin());
    bytes_ = bytes_.subspan(n);
    co_return n;
  }

 private:
  ByteView bytes_;
  std::size_t piece_;
};

void decode_body(ByteView m, ClockState& clock) {
  if (m.empty()) return;
  (void)LinkMessageHeader::parse(m);
  (void)decode_phone_event(m);
  (void)decode_phone_action(m);
  (void)decode_haptic_request(m);
  (void)decode_urb_completion(m);
  if (m.size() >= 49) {
    clock_offset_sample(clock, core::get_le64(&m[33]), core::get_le64(&m[41]), 5'000'000);
    record_latency_sample(clock, core::get_le64(&m[33]), core::get_le64(&m[41]), 5'000'000);
    (void)latency_statistics_pass(clock, 6'000'000);
  }
}

// As the session loop reads each record it waits for.
void decode_record(ByteView content, std::uint32_t tag) {
  if (tag == record_size::device_offer) (void)decode_device_offer(content);
  if (tag == record_size::server_details) (void)decode_server_details(content);
  if (tag == record_size::descriptor_dump) {
    auto raw = decompress_record(content, record_size::descriptor_dump);
    if (!raw) return;
    auto tree = usbip_protocol::trim_descriptor_tree(ByteView(*raw).subspan(38));
    (void)usbip_protocol::parse_device_descriptors(tree);
  }
}

asio::awaitable<void> read_all(ByteReader& reader) {
  ClockState clock;
  for (;;) {
    auto frame = co_await control_frame_reader(reader, std::chrono::hours(1));
    if (!frame) co_return;
    if (frame->is_control()) {
      decode_body(frame->body, clock);
    } else {
      decode_record(frame->body, frame->tag);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzBytes in(data, size);
  std::size_t piece = 1 + in.byte() % 64;
  MemoryReader reader(in.rest(), piece);
  asio::io_context io;
  auto done = asio::co_spawn(io, read_all(reader), asio::use_future);
  io.run();
  done.get();
  return 0;
}
