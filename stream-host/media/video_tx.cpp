// Frame prefix, datagram headers, block plan, Cauchy parity, reports and the paced hand-over.
#include "stream-host/media/video_tx.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/big_endian.h"
#include "core/little_endian.h"
#include "core/text/hex.h"
#include "stream-host/media/rs.h"

namespace larkspool::stream_host {
namespace {

// Turns an encoded frame into one buffer of equal-length datagrams and sends it in timed groups.
// packetize_video_frame puts a short prefix before the frame, asks plan_fec_blocks for the blocks,
// writes a block's data datagrams in full and then computes its parity from those finished rows.
// VideoTx carries the sequence numbers and the repair share from frame to frame, so frames must
// pass through it one at a time in sending order. send_frame_paced hands the result over at the
// times plan_frame_pacing sets.
constexpr std::uint32_t min_fec_percent = 5;
constexpr std::uint32_t max_fec_percent = 60;
constexpr std::uint32_t max_blocks = 4;

constexpr std::size_t longest_prefix = 20;

std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) { return (a + b - 1) / b; }

// The most data datagrams a block with parity takes: its parity fits beside them within 255.
std::uint32_t largest_block(std::uint32_t fec_percent) {
  // 25500 / (f + 100) is the data count at which data plus f percent parity reaches 255; three
  // less leaves room for the rounding up in block_parity. At 20 % q is 212 and the block takes
  // 209; its parity comes to 44, which makes 253.
  const std::uint32_t q = 25500 / (fec_percent + 100);
  return q > 4 ? q - 3 : 1;
}

// Parity count of one block of d data datagrams: the count a receiver derives from f and d.
FecBlock block_parity(std::uint32_t first, std::uint32_t d, std::uint32_t fec_percent, std::uint32_t min_fec_packets) {
  // d must lie within 1..255: a larger one would wrap this subtraction, and 0 would divide by zero
  // below.
  const std::uint32_t room = 255 - d;
  std::uint32_t p = ceil_div(fec_percent * d, 100);
  p = std::max({p, min_fec_packets, 1u});
  p = std::min(p, room);
  // The percentage rounds up from p and the parity count rounds up again from the percentage, so
  // the result can exceed p and even the room. With d = 209 and a minimum of 46, p = 46 gives 23 %
  // and 49 parity datagrams, too many for the room of 46; p = 45 gives 22 % and exactly 46.
  while (p > 0) {
    const std::uint32_t f = std::min(ceil_div(p * 100, d), 255u);
    const std::uint32_t parity = ceil_div(f * d, 100);
    if (parity <= room) return {first, d, f, parity};
    --p;
  }
  return {first, d, 0, 0};
}

struct Crc32Tables {
  std::uint32_t t[8][256];
};

Crc32Tables build_crc_tables() {
  Crc32Tables c{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t v = i;
    for (int k = 0; k < 8; ++k) v = (v >> 1) ^ (0xEDB88320u & (0u - (v & 1u)));
    c.t[0][i] = v;
  }
  // t[s][i] is the effect of byte i followed by s zero bytes, which lets crc32_ieee look up eight
  // bytes independently. Each row is built from the one before, and t[0] must be complete first.
  for (std::uint32_t i = 0; i < 256; ++i) {
    for (int s = 1; s < 8; ++s) c.t[s][i] = (c.t[s - 1][i] >> 8) ^ c.t[0][c.t[s - 1][i] & 0xFF];
  }
  return c;
}

// The data datagram's header; the parity datagrams take part of it later.
void write_data_header(std::uint8_t* p, std::uint16_t seq, std::uint32_t timestamp, std::uint32_t packet_index,
                       std::uint32_t frame_index, std::uint8_t flags, std::uint8_t multi_fec_blocks,
                       std::uint32_t fec_info) {
  p[0] = 0x90;
  p[1] = 0;
  core::put_be16(p + 2, seq);
  core::put_be32(p + 4, timestamp);
  std::memset(p + 8, 0, 8);
  // The index sits in the upper three bytes, so it wraps after 2^24 data datagrams.
  core::put_le32(p + 16, packet_index << 8);
  core::put_le32(p + 20, frame_index);
  p[24] = flags;
  p[25] = 0;
  p[26] = 0x10;
  p[27] = multi_fec_blocks;
  core::put_le32(p + 28, fec_info);
}

// Bytes 16..19 and 24..26 stay as computed parity.
void write_parity_header(std::uint8_t* p, std::uint16_t seq, std::uint32_t timestamp, std::uint32_t frame_index,
                         std::uint8_t multi_fec_blocks, std::uint32_t fec_info) {
  p[0] = 0x90;
  p[1] = 0;
  core::put_be16(p + 2, seq);
  core::put_be32(p + 4, timestamp);
  std::memset(p + 8, 0, 8);
  core::put_le32(p + 20, frame_index);
  p[27] = multi_fec_blocks;
  core::put_le32(p + 28, fec_info);
}

// Copies bytes [begin, begin + size) of prefix ++ frame ++ zeros to out.
void fill_payload(std::uint8_t* out, std::size_t begin, std::size_t size, ByteView prefix, ByteView frame) {
  // Any of the three runs may be empty. With an 8-byte prefix, a 100-byte frame and 64 bytes per
  // datagram, the first call copies 8 prefix and 56 frame bytes, the second 44 frame bytes and 20
  // zeros.
  std::size_t pos = begin;
  const std::size_t end = begin + size;
  if (pos < prefix.size()) {
    const std::size_t upto = std::min(end, prefix.size());
    std::memcpy(out, prefix.data() + pos, upto - pos);
    out += upto - pos;
    pos = upto;
  }
  const std::size_t frame_end = prefix.size() + frame.size();
  if (pos < end && pos < frame_end) {
    const std::size_t upto = std::min(end, frame_end);
    std::memcpy(out, frame.data() + (pos - prefix.size()), upto - pos);
    out += upto - pos;
    pos = upto;
  }
  if (pos < end) std::memset(out, 0, end - pos);
}

}  // namespace

VideoTx make_video_tx(std::uint64_t packet_size, std::uint32_t min_fec_packets) {
  VideoTx tx;
  tx.packet_size = std::max(packet_size, min_video_packet_size);
  tx.min_fec_packets = min_fec_packets;
  return tx;
}

std::optional<std::string> take_repair_percent(VideoTx& tx, std::uint32_t requested) {
  const std::uint32_t value = std::clamp(requested, min_fec_percent, max_fec_percent);
  // The comparison uses the clamped value: a request for 90 while 60 is in use changes nothing and
  // logs nothing.
  if (value == tx.fec_percent) return std::nullopt;
  tx.fec_percent = value;
  return fmt::format("reparación: {} % (la pide el cliente)", value);
}

std::vector<FecBlock> plan_fec_blocks(std::uint32_t n, std::uint32_t fec_percent, std::uint32_t min_fec_packets) {
  // n must be at least 1, or the division by blocks fails. At 20 %, 500 datagrams need three
  // blocks of at most 209 and are split 167, 167, 166; 900 would need five, so they go as four
  // blocks of 225 without parity.
  std::uint32_t blocks = ceil_div(n, largest_block(fec_percent));
  const bool with_parity = blocks <= max_blocks;
  if (!with_parity) blocks = ceil_div(n, 255);
  const std::uint32_t per_block = ceil_div(n, blocks);

  std::vector<FecBlock> plan;
  for (std::uint32_t w = 0; w < blocks; ++w) {
    const std::uint32_t first = w * per_block;
    const std::uint32_t end = std::min(first + per_block, n);
    if (first >= end) break;
    const std::uint32_t d = end - first;
    plan.push_back(with_parity ? block_parity(first, d, fec_percent, min_fec_packets) : FecBlock{first, d, 0, 0});
  }
  return plan;
}

std::uint32_t largest_frame_bytes(std::uint64_t packet_size, std::uint32_t fec_percent) {
  const std::uint64_t payload = std::max(packet_size, min_video_packet_size) - 16;
  const std::uint64_t datagrams = max_blocks * largest_block(std::clamp(fec_percent, min_fec_percent, max_fec_percent));
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(datagrams * payload - longest_prefix, 0xFFFFFFFF));
}

// The bytes are left uninitialised; packetize_video_frame has to fill every row before the
// datagrams are sent.
VideoDatagrams::VideoDatagrams(std::size_t count, std::size_t datagram_len)
    : count_(count), len_(datagram_len), bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(count * datagram_len)) {}

// The views point into bytes_, so they hold only as long as that buffer does.
std::vector<ByteView> VideoDatagrams::views() const {
  std::vector<ByteView> out;
  out.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) out.push_back((*this)[i]);
  return out;
}

VideoDatagrams packetize_video_frame(VideoTx& tx, ByteView frame, std::uint16_t encode_time,
                                     std::uint32_t rtp_timestamp, std::uint8_t frame_type,
                                     std::optional<FrameTiming> timing) {
  const std::size_t prefix_len = !timing ? 8 : (timing->crc_wanted ? longest_prefix : 16);
  const std::size_t payload = tx.packet_size - 16;
  const std::size_t datagram_len = tx.packet_size + 16;
  const std::size_t total = prefix_len + frame.size();
  const std::size_t n = std::max<std::size_t>(1, (total + payload - 1) / payload);

  std::array<std::uint8_t, 20> prefix{};
  prefix[0] = static_cast<std::uint8_t>(prefix_len == 8 ? 1 : prefix_len == 16 ? 2 : 3);
  core::put_le16(&prefix[1], encode_time);
  prefix[3] = frame_type;
  // How many payload bytes of the last datagram are real, the rest being zero padding: 8 + 100
  // bytes at 64 per datagram give n = 2 and 44 here.
  core::put_le16(&prefix[4], static_cast<std::uint16_t>(total - payload * (n - 1)));
  if (timing) {
    core::put_le32(&prefix[8], timing->capture_offset_us);
    core::put_le16(&prefix[12], timing->encode_time);
    if (timing->crc_wanted) core::put_le32(&prefix[16], crc32_ieee(frame));
  }
  const ByteView prefix_view(prefix.data(), prefix_len);

  const std::uint32_t frame_index = tx.frame_index++;
  const std::vector<FecBlock> plan = plan_fec_blocks(static_cast<std::uint32_t>(n), tx.fec_percent, tx.min_fec_packets);
  std::size_t count = 0;
  for (const FecBlock& b : plan) count += b.data + b.parity;
  VideoDatagrams out(count, datagram_len);

  const std::uint32_t last_block = static_cast<std::uint32_t>(plan.size() - 1);
  std::vector<const std::uint8_t*> data_rows;
  std::vector<std::uint8_t*> parity_rows;
  // slot numbers the rows of the buffer, data and parity alike, while index below numbers the
  // frame's data datagrams alone; they part after the first block with parity.
  std::size_t slot = 0;
  for (std::uint32_t w = 0; w < plan.size(); ++w) {
    const FecBlock& block = plan[w];
    // fec_info holds the percentage in bits 4..11, the shard's position in the block from bit 12
    // and the data count from bit 22. Counts up to 255 keep the fields from running into each
    // other.
    const std::uint32_t base = block.data << 22 | block.percent << 4;
    // Bits 4..5 hold this block's number and bits 6..7 the last block's: block 1 of three gives
    // 0x90.
    const auto multi_fec_blocks = static_cast<std::uint8_t>((w % 4) << 4 | (last_block % 4) << 6);

    // The stream packet index counts data datagrams alone: a client checks that it runs without a
    // gap through all the data of a frame, block after block, and parity sits between the blocks.
    data_rows.clear();
    for (std::uint32_t i = 0; i < block.data; ++i) {
      const std::size_t index = block.first + i;
      std::uint8_t* p = out.data(slot++);
      const std::uint8_t flags = static_cast<std::uint8_t>(1 | (index == n - 1 ? 2 : 0) | (index == 0 ? 4 : 0));
      write_data_header(p, tx.rtp_seq++, rtp_timestamp, tx.stream_packet_index++, frame_index, flags, multi_fec_blocks,
                        base + (i << 12));
      fill_payload(p + video_header_len, index * payload, payload, prefix_view, frame);
      data_rows.push_back(p);
    }
    if (block.parity == 0) continue;

    parity_rows.clear();
    for (std::uint32_t j = 0; j < block.parity; ++j) parity_rows.push_back(out.data(slot + j));
    // The parity covers the headers too, so the block's data rows have to be complete before this
    // call, and the parity headers can only be written after it.
    cauchy_parity(data_rows, parity_rows, datagram_len);
    for (std::uint32_t j = 0; j < block.parity; ++j) {
      write_parity_header(parity_rows[j], tx.rtp_seq++, rtp_timestamp, frame_index, multi_fec_blocks,
                          base + ((block.data + j) << 12));
    }
    slot += block.parity;
  }
  return out;
}

std::uint8_t cauchy_selfcheck_byte(std::size_t d, std::size_t m, std::span<const ByteView> datagrams) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < d && i < datagrams.size(); ++i) {
    // Row 0 of the Cauchy matrix has the inverse of m + i in column i: with m = 2 the first
    // datagram is multiplied by the inverse of 2, the second by that of 3. Products are summed by
    // XOR.
    const auto shard = static_cast<std::uint8_t>(m + i);
    if (shard == 0) continue;
    sum ^= gf_mul(gf_inv(shard), datagrams[i][video_header_len]);
  }
  return sum;
}

std::string first_frame_report(std::size_t frame_len, std::span<const ByteView> datagrams) {
  const std::uint32_t fec_info = datagrams.empty() ? 0 : core::get_le32(datagrams[0].data() + 28);
  const std::size_t d = fec_info >> 22;
  const std::uint32_t percent = (fec_info >> 4) & 0xFF;

  std::string heads;
  const std::size_t shown = std::min(d + 4, datagrams.size());
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) heads += ' ';
    heads += core::hex_upper(datagrams[i].subspan(video_header_len, 8));
  }
  std::string selfcheck;
  if (d > 0 && datagrams.size() > d) {
    const std::size_t m = datagrams.size() - d;
    selfcheck = fmt::format(" selfcheck p0[32] (Cauchy m={}): emitido {:#04x} recalculado {:#04x}", m,
                            datagrams[d][video_header_len], cauchy_selfcheck_byte(d, m, datagrams));
  }
  return fmt::format("first frame fec: {} bytes, n={} pct={} datagrams={} sizes={} heads(d0..,p0..)={}{}", frame_len, d,
                     percent, datagrams.size(), datagrams.empty() ? 0 : datagrams[0].size(), heads, selfcheck);
}

std::uint32_t crc32_ieee(ByteView bytes) {
  static const Crc32Tables tables = build_crc_tables();
  const auto& t = tables.t;
  std::uint32_t crc = 0xFFFFFFFFu;
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  // Eight bytes per step (slicing-by-8): a 4K key frame is hundreds of kilobytes.
  while (left >= 8) {
    // The running CRC is folded into the first four bytes. The first byte uses t[7] because seven
    // more follow it in the step, the last uses t[0].
    const std::uint32_t lo = core::get_le32(p) ^ crc;
    const std::uint32_t hi = core::get_le32(p + 4);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
          t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    left -= 8;
  }
  while (left-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  // Empty input skips both loops and gives 0.
  return ~crc;
}

std::uint16_t encode_time_units(std::chrono::microseconds capture_to_encoded) {
  // 12345 µs becomes 123; a negative span counts as 0, and from 6.5535 s on the result stays at
  // 65535.
  const long long units = std::max<long long>(capture_to_encoded.count(), 0) / 100;
  return static_cast<std::uint16_t>(std::min<long long>(units, 65535));
}

std::uint32_t rtp_timestamp_90k(std::chrono::nanoseconds since_start) {
  // Fractions of a millisecond are dropped before scaling, so 16.7 ms gives 16 * 90 = 1440. The
  // unsigned arithmetic wraps modulo 2^32.
  const auto ms = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count());
  return ms * 90u;
}

std::vector<std::string> video_setup_report(const VideoSetupReport& r) {
  const char* prefix = r.frame_times == 0   ? "0x01, la corta"
                       : r.frame_times == 1 ? "0x02, con tiempos"
                                            : "0x03, con tiempos y suma";
  std::vector<std::string> lines;
  lines.push_back(
      fmt::format("vídeo acordado: {} {}×{}@{} · pedidos {} kb/s (al codificador {}) · paquete {} B · "
                  "reparación {} % · {} rebanada(s) · captura {}×{} en {} · sello de fotograma pedido {} "
                  "(emite cabecera {})",
                  r.codec, r.width, r.height, r.fps, r.requested_kbps, r.encoder_kbps, r.packet_size, first_fec_percent,
                  r.slices, r.capture_width, r.capture_height, r.display, r.frame_times, prefix));
  if (!r.client_extensions.empty()) {
    lines.push_back(fmt::format("anuncio del aparato (atributos Larkspool): {}", r.client_extensions));
  }
  return lines;
}

FramePacing plan_frame_pacing(std::size_t count, std::uint64_t total_bytes, std::chrono::nanoseconds frame_interval) {
  if (count < paced_frame_min) return {1, count, std::chrono::nanoseconds{0}};
  const std::uint64_t bits = 8 * total_bytes;
  // The time the frame takes at 200 Mbit/s, but never more than half a frame interval.
  std::chrono::nanoseconds window = std::chrono::microseconds(bits / 200);
  const std::chrono::nanoseconds half = frame_interval / 2;
  // From 200,000,000 bits on, a second or more at that rate, half the interval is taken whatever
  // its length.
  if (half < window || bits >= 200'000'000) window = half;
  // At 60 frames a second, 30 datagrams of 1040 bytes are 249600 bits, so the window is 1248 µs;
  // they form four groups, leaving at 0, 312, 624 and 936 µs, and the last holds six.
  return {(count + paced_group_size - 1) / paced_group_size, paced_group_size, window};
}

SendTally send_frame_paced(DatagramSocket& socket, const asio::ip::udp::endpoint& to, const VideoDatagrams& datagrams,
                           std::chrono::nanoseconds frame_interval, core::ThreadClock& clock) {
  const std::vector<ByteView> views = datagrams.views();
  const FramePacing pacing = plan_frame_pacing(views.size(), views.size() * datagrams.datagram_len(), frame_interval);
  if (pacing.groups <= 1) return send_datagrams_paced(socket, to, views);

  SendTally tally;
  // The groups are timed from this one instant, so time spent sending one is not added to the
  // start of the next.
  const auto t = clock.now();
  const std::span<const ByteView> all(views);
  for (std::size_t k = 0; k < pacing.groups; ++k) {
    if (k > 0) {
      const double offset = static_cast<double>(pacing.window.count()) * static_cast<double>(k) /
                            static_cast<double>(pacing.groups);
      clock.block_until(t + std::chrono::nanoseconds(std::llround(offset)));
    }
    const std::size_t first = k * pacing.group_size;
    tally += send_datagrams_paced(socket, to, all.subspan(first, std::min(pacing.group_size, all.size() - first)));
  }
  return tally;
}

}  // namespace larkspool::stream_host
