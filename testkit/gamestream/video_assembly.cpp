// Video reassembly with a Cauchy Reed-Solomon decoder over GF(256) of its own.
#include "testkit/gamestream/video_assembly.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace larkspool::testkit {

namespace {

// Turns datagrams into frames, one frame and one block at a time. take picks the frame by its
// index, take_in_frame checks the datagram against that frame and block and stores it by shard
// number, and finish_block runs once the block holds as many distinct shards as it has data. It
// calls restore first, then reads flags, packet indexes and payloads in order. The state lives in
// frame_, whose ended flag stops further work on a frame that is delivered, lost or corrupt.
constexpr std::size_t header_len = 32;

struct Field {
  std::array<std::uint8_t, 512> exp{};
  std::array<std::uint8_t, 256> log{};
  Field() {
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = std::uint8_t(x);
      log[x] = std::uint8_t(i);
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
    // The powers repeat after 255, so mul can add two logs, at most 254 + 254 = 508, without
    // reducing the sum.
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
  }
  std::uint8_t mul(std::uint8_t a, std::uint8_t b) const { return a == 0 || b == 0 ? 0 : exp[log[a] + log[b]]; }
  // Needs a non-zero argument, as zero has no inverse. For 1 the log is 0, and exp[255] repeats
  // exp[0], which is 1.
  std::uint8_t inv(std::uint8_t a) const { return exp[255 - log[a]]; }
};
const Field& field() {
  static const Field f;
  return f;
}

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
}
std::uint32_t be32(const std::uint8_t* p) { return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The bytes a parity datagram covers: everything but the header fields it carries itself.
bool covered(std::size_t k) { return (k >= 16 && k < 20) || (k >= 24 && k < 27) || k >= header_len; }

struct Fec {
  std::uint32_t shard, percent, data;
};
Fec fec_of(const std::uint8_t* d) {
  const std::uint32_t v = le32(d + 28);
  return {(v >> 12) & 0x3FF, (v >> 4) & 0xFF, v >> 22};
}

// Rebuilds the missing data datagrams of a block from any `data` of its shards.
void restore(std::map<std::uint32_t, std::vector<std::uint8_t>>& shards, std::uint32_t d, std::uint32_t parity,
             std::size_t len) {
  const Field& gf = field();
  std::vector<std::uint32_t> missing;
  for (std::uint32_t i = 0; i < d; ++i)
    if (shards.count(i) == 0) missing.push_back(i);
  if (missing.empty()) return;
  // Solve C[J][L] · D[L] = P[J] − C[J][K] · D[K] for the lost data rows L.
  std::vector<std::uint32_t> rows;
  for (const auto& [s, bytes] : shards)
    if (s >= d && rows.size() < missing.size()) rows.push_back(s - d);
  const std::size_t k = missing.size();
  // j is below parity and parity + i is not, so the XOR is never zero and has an inverse. The
  // limit of 255 shards checked in take_in_frame keeps both within a byte.
  auto coef = [&](std::uint32_t j, std::uint32_t i) { return gf.inv(std::uint8_t(j ^ (parity + i))); };
  std::vector<std::vector<std::uint8_t>> rhs(k);
  std::vector<std::vector<std::uint8_t>> m(k, std::vector<std::uint8_t>(k));
  for (std::size_t r = 0; r < k; ++r) {
    // Starts from a copy of the whole parity datagram, so bytes outside covered() keep the
    // parity's own header values; finish_block reads only covered bytes of a shard.
    rhs[r] = shards[d + rows[r]];
    for (const auto& [i, bytes] : shards) {
      if (i >= d) continue;
      const std::uint8_t c = coef(rows[r], i);
      for (std::size_t b = 0; b < len; ++b)
        if (covered(b)) rhs[r][b] ^= gf.mul(c, bytes[b]);
    }
    for (std::size_t c = 0; c < k; ++c) m[r][c] = coef(rows[r], missing[c]);
  }
  for (std::size_t c = 0; c < k; ++c) {
    // The search needs no bound: every square part of a Cauchy matrix is invertible, so a non-zero
    // pivot exists at or below row c.
    std::size_t p = c;
    while (m[p][c] == 0) ++p;
    std::swap(m[p], m[c]);
    std::swap(rhs[p], rhs[c]);
    const std::uint8_t scale = gf.inv(m[c][c]);
    for (auto& v : m[c]) v = gf.mul(v, scale);
    for (std::size_t b = 0; b < len; ++b)
      if (covered(b)) rhs[c][b] = gf.mul(rhs[c][b], scale);
    for (std::size_t r = 0; r < k; ++r) {
      if (r == c || m[r][c] == 0) continue;
      const std::uint8_t f = m[r][c];
      for (std::size_t x = 0; x < k; ++x) m[r][x] ^= gf.mul(f, m[c][x]);
      for (std::size_t b = 0; b < len; ++b)
        if (covered(b)) rhs[r][b] ^= gf.mul(f, rhs[c][b]);
    }
  }
  for (std::size_t c = 0; c < k; ++c) shards[missing[c]] = std::move(rhs[c]);
}

}  // namespace

std::optional<ReceivedFrame> VideoAssembler::take(std::span<const std::uint8_t> d) {
  // More than 8 payload bytes are required, so finish_block can read the prefix fields up to byte
  // 5 even in a frame of one datagram.
  if (d.size() <= header_len + 8 || d[0] != 0x90) return std::nullopt;
  const std::uint32_t index = le32(d.data() + 20);
  if (!frame_ || frame_->index != index) {
    if (frame_) {
      if (!frame_->ended) drop_lost();
      // The signed difference survives wraparound of the index. Going from frame 5 to 8 gives 3
      // and counts 6 and 7 as lost; an unfinished 5 was already counted by drop_lost.
      const auto ahead = std::int32_t(index - frame_->index);
      if (ahead <= 0) {
        // The frame index went back: the host rebuilt its pipeline and numbers from 1 again.
        ++run_;
      } else {
        lost_ += std::uint32_t(ahead) - 1;  // frames that never showed at all
      }
    }
    frame_.emplace();
    frame_->index = index;
    frame_->timestamp = be32(d.data() + 4);
    frame_->last_block = (d[27] >> 6) & 3;
    frame_->datagram_len = d.size();
  }
  if (frame_->ended) return std::nullopt;
  return take_in_frame(d);
}

std::optional<ReceivedFrame> VideoAssembler::take_in_frame(std::span<const std::uint8_t> d) {
  Frame& f = *frame_;
  const Fec fec = fec_of(d.data());
  const std::uint32_t block = (d[27] >> 4) & 3;
  const std::uint32_t last_block = (d[27] >> 6) & 3;
  const std::uint16_t seq = be16(d.data() + 2);
  if (d.size() != f.datagram_len) {
    drop_corrupt(fmt::format("datagram of {} bytes in a frame of {}-byte datagrams", d.size(), f.datagram_len));
    return std::nullopt;
  }
  if (be32(d.data() + 4) != f.timestamp || last_block != f.last_block) {
    drop_corrupt("timestamp or last block index differs within the frame");
    return std::nullopt;
  }
  // Rounds up: 20 percent of 11 data shards is (220 + 99) / 100 = 3.
  const std::uint32_t parity = (fec.percent * fec.data + 99) / 100;
  if (fec.data == 0 || fec.data + parity > 255 || fec.shard >= fec.data + parity) {
    drop_corrupt(fmt::format("shard {} of a block of {} data and {} parity", fec.shard, fec.data, parity));
    return std::nullopt;
  }

  if (!f.block || f.block->index != block) {
    const std::uint32_t expected = f.block ? f.block->index + 1 : 0;
    if (f.block && !f.block->whole) {
      drop_lost();  // the block in hand cannot be completed any more
      return std::nullopt;
    }
    if (block != expected) {
      drop_corrupt(expected == 0
                       ? fmt::format("the frame opens with block {}", block)
                       : fmt::format("block {} after block {} (last block {})", block, expected - 1, last_block));
      return std::nullopt;
    }
    if (block > last_block) {
      drop_corrupt(fmt::format("block {} beyond the last block index {}", block, last_block));
      return std::nullopt;
    }
    // Shard numbers run along with sequence numbers, so any shard gives the block's first one. The
    // cast wraps: sequence 2 with shard 5 gives 65533.
    const auto first_seq = std::uint16_t(seq - fec.shard);
    if (f.next_seq && first_seq != *f.next_seq) {
      drop_corrupt(fmt::format("block {} starts at sequence {}, not {}", block, first_seq, *f.next_seq));
      return std::nullopt;
    }
    f.block.emplace();
    f.block->index = block;
    f.block->data = fec.data;
    f.block->percent = fec.percent;
    f.block->parity = parity;
    f.block->first_seq = first_seq;
  }
  Block& b = *f.block;
  if (b.whole) return std::nullopt;  // parity left over after the block came whole
  if (fec.data != b.data || fec.percent != b.percent || std::uint16_t(seq - fec.shard) != b.first_seq) {
    drop_corrupt(fmt::format("block {}: shard {} disagrees on its block's data count, percentage or first sequence",
                             block, fec.shard));
    return std::nullopt;
  }
  // A repeated shard overwrites its own entry, so only distinct shards count towards completion.
  b.shards[fec.shard].assign(d.begin(), d.end());
  if (b.shards.size() < b.data) return std::nullopt;
  return finish_block();
}

std::optional<ReceivedFrame> VideoAssembler::finish_block() {
  Frame& f = *frame_;
  Block& b = *f.block;
  b.whole = true;
  // With exactly b.data shards held, one numbered b.data or above means a data shard is absent.
  // This must be worked out before restore fills the gaps.
  const bool missing = b.shards.size() != b.data || b.shards.rbegin()->first >= b.data;
  restore(b.shards, b.data, b.parity, f.datagram_len);
  f.restored = f.restored || missing;
  f.next_seq = std::uint16_t(b.first_seq + b.data + b.parity);

  for (std::uint32_t i = 0; i < b.data; ++i) {
    const std::vector<std::uint8_t>& s = b.shards[i];
    const std::uint32_t packet = le32(s.data() + 16) >> 8;
    // The index has 24 bits and wraps to 0 after 0xFFFFFF. last_packet carries over between blocks
    // but starts empty for each frame, so a jump between frames passes.
    if (f.last_packet && packet != ((*f.last_packet + 1) & 0xFFFFFF)) {
      drop_corrupt(fmt::format("block {} data datagram {}: stream packet index {} after {}", b.index, i, packet,
                               *f.last_packet));
      return std::nullopt;
    }
    f.last_packet = packet;
    const bool first = b.index == 0 && i == 0;
    const bool last = b.index == f.last_block && i + 1 == b.data;
    const std::uint8_t flags = s[24];
    // Bit 0 must be set on every data datagram, bit 2 only on the frame's first and bit 1 only on
    // its last; a frame of one datagram carries all three.
    if ((flags & 1) == 0 || bool(flags & 4) != first || bool(flags & 2) != last) {
      drop_corrupt(fmt::format("block {} data datagram {}: flags {:#04x}", b.index, i, flags));
      return std::nullopt;
    }
    f.payload.insert(f.payload.end(), s.begin() + header_len, s.end());
  }
  b.shards.clear();
  if (b.index != f.last_block) return std::nullopt;

  f.ended = true;
  const std::vector<std::uint8_t>& buffer = f.payload;
  const std::size_t payload = f.datagram_len - header_len;
  const std::size_t prefix = buffer[0] == 1 ? 8 : buffer[0] == 2 ? 16 : buffer[0] == 3 ? 20 : 0;
  const std::size_t last = std::size_t(buffer[4]) | std::size_t(buffer[5]) << 8;
  // last says how much of the final payload is used, the others being full. Three payloads of 1024
  // with last = 100 give 3072 - 1024 + 100 = 2148, prefix included.
  const std::size_t total = buffer.size() - payload + last;
  // These limits keep the copy below inside the buffer, and total >= 20 for kind 3 does the same
  // for the checksum read at bytes 16-19.
  if (prefix == 0 || last == 0 || last > payload || total < prefix) {
    drop_corrupt(fmt::format("frame prefix kind {} with {} bytes in its last datagram", buffer[0], last));
    return std::nullopt;
  }
  ReceivedFrame frame;
  frame.index = f.index;
  frame.type = buffer[3];
  frame.data.assign(buffer.begin() + std::ptrdiff_t(prefix), buffer.begin() + std::ptrdiff_t(total));
  if (prefix == 20 && crc32(frame.data) != le32(buffer.data() + 16)) {
    drop_corrupt("the frame's CRC-32 does not match its bytes");
    return std::nullopt;
  }
  frame.rtp_timestamp = f.timestamp;
  frame.restored = f.restored;
  frame.run = run_;
  frame.blocks = f.last_block + 1;
  frame.datagram_len = f.datagram_len;
  return frame;
}

// Leaves frame_ in place with ended set, so later datagrams of the same index are ignored and the
// next frame does not count this one as lost too.
void VideoAssembler::drop_corrupt(std::string why) {
  frame_->ended = true;
  corrupt_.push_back(fmt::format("frame {}: {}", frame_->index, why));
}

void VideoAssembler::drop_lost() {
  frame_->ended = true;
  ++lost_;
}

}  // namespace larkspool::testkit
