/*
 * Checks the path a video frame takes to the wire: plan_fec_blocks splits it into blocks with
 * parity, packetize_video_frame writes the datagrams, and plan_frame_pacing and send_frame_paced
 * spread them over time. VideoTx carries the sequence number, stream packet index and frame index
 * from one packetize call to the next, so tests that read those counters depend on the order of
 * calls. One test plays the receiver, dropping datagrams and rebuilding the frame with a separate
 * erasure decoder. The rest covers the CRC, the log texts, the time conversions and the clamping
 * of the repair percentage.
 */
#include "stream-host/media/video_tx.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <algorithm>
#include <random>
#include <vector>

#include "core/big_endian.h"
#include "core/text/hex.h"
#include "stream-host/tests/media/erasure_decoder.h"
#include "testkit/manual_clock.h"

namespace larkspool::stream_host {
namespace {

using erasure::field_inv;
using erasure::field_mul;

// Reads the lowest byte first. Each byte is widened to 32 unsigned bits before its shift, so a top
// byte of 0x80 or more cannot run into the sign bit of an int. The view must hold at least at + 4
// bytes.
std::uint32_t le32(ByteView d, std::size_t at) {
  return std::uint32_t{d[at]} | std::uint32_t{d[at + 1]} << 8 | std::uint32_t{d[at + 2]} << 16 |
         std::uint32_t{d[at + 3]} << 24;
}

// The word at offset 28 taken apart: data datagrams in the block, this datagram's place among data
// and parity together, and the parity percentage. A shard of d or more marks a parity datagram.
struct Fec {
  std::uint32_t d, shard, percent;
};
// The count sits in the top 10 bits, the shard in the next 10 and the percentage in the 8 above
// the lowest 4. Bytes 80 0C 40 00 make 0x00400C80, which reads as d 1, shard 0 and percentage 200.
Fec fec_of(ByteView datagram) {
  const std::uint32_t v = le32(datagram, 28);
  return {v >> 22, (v >> 12) & 0x3FF, (v >> 4) & 0xFF};
}

// std::mt19937 gives the same sequence for the same seed on every platform, so a failing frame can
// be made again from its seed. The cast keeps the low 8 bits of each draw.
Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// A frame of exactly n datagrams at this packet size and prefix length.
Bytes frame_of_datagrams(std::size_t n, std::size_t packet_size, std::size_t prefix, std::uint32_t seed) {
  // A datagram carries packet_size - 16 bytes and the prefix takes its share of the first one, so
  // 400 datagrams at 1376 with an 8-byte prefix need 1360 * 400 - 8 = 543,992 frame bytes. The
  // subtraction is unsigned: the prefix must not exceed the product.
  return random_bytes((packet_size - 16) * n - prefix, seed);
}

// Without timing the prefix is the 8-byte one, so a caller that needs an exact datagram count
// sizes its frame with a prefix of 8.
VideoDatagrams packetize(VideoTx& tx, ByteView frame) {
  return packetize_video_frame(tx, frame, 0, 0, frame_type_ordinary, std::nullopt);
}

struct PlanCase {
  std::uint32_t n, percent, min_fec;
  std::vector<std::vector<std::uint32_t>> blocks;  // (d, f, parity) per block
};

// The percentage sent must let the receiver derive the parity count, so it is rounded up and the
// parity follows it. For 209 at 20 %: (4180 + 99) / 100 = 42, then 4200 / 209 rounds up to 21, and
// (21 * 209 + 99) / 100 = 44, for 253 datagrams in all.
TEST(PlanFecBlocks, Table) {
  const std::vector<PlanCase> cases = {
      {1, 20, 2, {{1, 200, 2}}},
      {3, 20, 2, {{3, 67, 3}}},  // more parity than the percentage and minimum ask for
      {209, 20, 2, {{209, 21, 44}}},
      {836, 20, 2, {{209, 21, 44}, {209, 21, 44}, {209, 21, 44}, {209, 21, 44}}},
      {837, 20, 2, {{210, 0, 0}, {210, 0, 0}, {210, 0, 0}, {207, 0, 0}}},
      {1021, 5, 2, {{205, 0, 0}, {205, 0, 0}, {205, 0, 0}, {205, 0, 0}, {201, 0, 0}}},
      {10, 20, 100, {{10, 255, 26}}},   // f capped at 255
      {156, 60, 200, {{156, 63, 99}}},  // p lowered to the room, then once more for rounding
      {239, 5, 2, {{239, 6, 15}}},      // the largest block at 5 %
      {240, 5, 2, {{120, 5, 6}, {120, 5, 6}}},
      {210, 20, 2, {{105, 20, 21}, {105, 20, 21}}},
      {157, 60, 2, {{79, 61, 49}, {78, 61, 48}}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << " datagrams at " << c.percent << " %, min " << c.min_fec);
    const auto plan = plan_fec_blocks(c.n, c.percent, c.min_fec);
    std::vector<std::vector<std::uint32_t>> got;
    std::uint32_t next = 0;
    // Blocks must tile the frame: each begins where the one before ended, and their sizes add up
    // to n. The expected rows hold no start index, so a gap or an overlap would go unnoticed
    // without this check.
    for (const FecBlock& b : plan) {
      EXPECT_EQ(b.first, next);
      next += b.data;
      got.push_back({b.data, b.percent, b.parity});
    }
    EXPECT_EQ(next, c.n);
    EXPECT_EQ(got, c.blocks);
  }
}

// The Part's smallest frame, byte for byte: one data datagram and its two parity datagrams.
TEST(PacketizeVideoFrame, HeaderBytesOfDataAndParity) {
  VideoTx tx = make_video_tx(40, 2);  // raised to 80: 64 payload bytes, 96-byte datagrams
  ASSERT_EQ(tx.packet_size, 80u);
  const Bytes frame{0x5A};
  const VideoDatagrams out = packetize_video_frame(tx, frame, 0x1234, 0xAABBCCDD, frame_type_key, std::nullopt);
  ASSERT_EQ(out.size(), 3u);

  Bytes data(out[0].begin(), out[0].end());
  ASSERT_EQ(data.size(), 96u);
  // The RTP timestamp goes out high byte first, while the encode time 0x1234 and the frame index
  // go out low byte first. The 9 meaningful bytes are the 8 of the prefix and the single one of
  // the frame.
  const Bytes head{0x90, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00,
                   0x00,                    // streamPacketIdx 0
                   0x01, 0x00, 0x00, 0x00,  // frameIdx 1
                   0x07, 0x00, 0x10, 0x00,  // flags first|last|1, 0, 0x10, one block
                   0x80, 0x0C, 0x40, 0x00,  // d 1, shard 0, f 200
                   // prefix kind 1: encode time, key frame, 9 meaningful bytes, then the frame
                   0x01, 0x34, 0x12, 0x02, 0x09, 0x00, 0x00, 0x00, 0x5A};
  EXPECT_EQ(Bytes(data.begin(), data.begin() + head.size()), head);
  EXPECT_TRUE(std::all_of(data.begin() + head.size(), data.end(), [](std::uint8_t b) { return b == 0; }));

  for (std::size_t j = 0; j < 2; ++j) {
    SCOPED_TRACE(j);
    const ByteView p = out[1 + j];
    ASSERT_EQ(p.size(), 96u);
    EXPECT_EQ(p[0], 0x90);
    EXPECT_EQ(p[1], 0x00);
    EXPECT_EQ(core::get_be16(&p[2]), 1 + j);
    // The same timestamp as in the data datagram, AA BB CC DD on the wire, read here low byte
    // first.
    EXPECT_EQ(le32(p, 4), 0xDDCCBBAAu);
    EXPECT_TRUE(std::all_of(p.begin() + 8, p.begin() + 16, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(le32(p, 20), 1u);
    EXPECT_EQ(p[27], 0x00);
    EXPECT_EQ(le32(p, 28), (1u << 22) | ((1u + j) << 12) | (200u << 4));
    // Everything else is parity of the data datagram: coefficient 1 / (j XOR 2) times it,
    // also over its streamPacketIdx and flags bytes.
    const std::uint8_t c = field_inv(static_cast<std::uint8_t>(j ^ 2));
    // Offsets 20 to 23, 27 and 28 to 31 are missing from this list because they stay plain header
    // in parity datagrams too: a receiver has to read the frame index, the block byte and the FEC
    // word before it can restore anything.
    for (std::size_t k : {16, 17, 18, 19, 24, 25, 26}) EXPECT_EQ(p[k], field_mul(c, data[k])) << k;
    for (std::size_t k = 32; k < 96; ++k) ASSERT_EQ(p[k], field_mul(c, data[k])) << k;
  }
  // The counters hold the values for the next frame: this one was sent as frame 1, and its three
  // datagrams used sequence numbers 0 to 2.
  EXPECT_EQ(tx.frame_index, 2u);
  EXPECT_EQ(tx.rtp_seq, 3u);
  EXPECT_EQ(tx.stream_packet_index, 1u);  // parity takes no stream packet index
}

// The timing decides the prefix: none gives kind 1, timing gives kind 2, and timing that also asks
// for a CRC gives kind 3.
struct PrefixCase {
  std::optional<FrameTiming> timing;
  std::size_t prefix_len;
  std::uint8_t kind;
};

TEST(PacketizeVideoFrame, PrefixKindsAndLastPayloadLength) {
  const std::vector<PrefixCase> cases = {
      {std::nullopt, 8, 1},
      {FrameTiming{0x01020304, 0x0506, false}, 16, 2},
      {FrameTiming{0x01020304, 0x0506, true}, 20, 3},
  };
  for (const PrefixCase& c : cases) {
    SCOPED_TRACE(c.prefix_len);
    VideoTx tx = make_video_tx(116, 2);  // 100-byte payloads
    // Prefix and frame fill exactly two payloads: the last one is full.
    const Bytes frame = random_bytes(200 - c.prefix_len, 3);
    const VideoDatagrams out = packetize_video_frame(tx, frame, 0x0506, 0, frame_type_recovery, c.timing);
    ASSERT_EQ(fec_of(out[0]).d, 2u);
    const ByteView p = out[0].subspan(video_header_len);
    EXPECT_EQ(p[0], c.kind);
    EXPECT_EQ(p[1] | p[2] << 8, 0x0506);
    EXPECT_EQ(p[3], frame_type_recovery);
    EXPECT_EQ(p[4] | p[5] << 8, 100);
    EXPECT_EQ(p[6] | p[7], 0);
    if (c.timing) {
      EXPECT_EQ(le32(p, 8), 0x01020304u);
      EXPECT_EQ(p[12] | p[13] << 8, 0x0506);
      EXPECT_EQ(p[14] | p[15], 0);
    }
    if (c.kind == 3) {
      // The CRC covers the frame alone, not the prefix that carries it.
      EXPECT_EQ(le32(p, 16), crc32_ieee(frame));
    }
    // The prefix takes its room from the first payload, which therefore holds 92, 84 or 80 frame
    // bytes for prefixes of 8, 16 and 20. The last 100 frame bytes travel in out[1].
    EXPECT_EQ(Bytes(p.begin() + static_cast<std::ptrdiff_t>(c.prefix_len), p.end()),
              Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(100 - c.prefix_len)));
    // Bit value 1 is set in both datagrams, 4 marks the first of the frame and 2 the last. A frame
    // of one datagram carries all three, which makes 7.
    EXPECT_EQ(out[0][24], 1 | 4);
    EXPECT_EQ(out[1][24], 1 | 2);
  }
}

TEST(PacketizeVideoFrame, EmptyFrameStillGetsOneDatagram) {
  VideoTx tx = make_video_tx(1376, 2);
  const VideoDatagrams out = packetize_video_frame(tx, {}, 0, 0, frame_type_ordinary, FrameTiming{0, 0, true});
  ASSERT_EQ(fec_of(out[0]).d, 1u);
  const ByteView p = out[0].subspan(video_header_len);
  EXPECT_EQ(p[4] | p[5] << 8, 20);  // the prefix alone
  EXPECT_EQ(le32(p, 16), 0u);       // no CRC of nothing
  EXPECT_EQ(out[0][24], 7);
}

TEST(Crc32Ieee, CheckValue) {
  const std::string text = "123456789";
  EXPECT_EQ(crc32_ieee({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}), 0xCBF43926u);
  EXPECT_EQ(crc32_ieee({}), 0u);
  // The eight-byte steps and the tail agree with a bit-at-a-time CRC over odd lengths.
  const Bytes bytes = random_bytes(1000, 9);
  for (std::size_t len : {1u, 7u, 8u, 9u, 63u, 1000u}) {
    // Starting from all ones and inverting at the end is also why an empty input yields 0.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < len; ++i) {
      crc ^= bytes[i];
      // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial
      // is folded in only when a 1 is shifted out.
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    EXPECT_EQ(crc32_ieee({bytes.data(), len}), ~crc) << len;
  }
}

// The first data datagram of block 1 follows the last parity datagram of block 0; the counters go
// on across frames and wrap.
TEST(PacketizeVideoFrame, SequenceRunsOnThroughParityAndPacketIndexThroughDataAlone) {
  VideoTx tx = make_video_tx(1376, 2);
  // Both counters start just short of a limit. The sequence number wraps to 0 at i = 36, and the
  // packet index outgrows 24 bits after 16 data datagrams, where the shift by 8 drops the carry.
  tx.rtp_seq = 65500;
  tx.stream_packet_index = 0x00FFFFF0;
  const Bytes frame = frame_of_datagrams(400, 1376, 8, 4);  // two blocks of 200
  const VideoDatagrams out = packetize(tx, frame);

  const auto plan = plan_fec_blocks(400, 20, 2);
  ASSERT_EQ(plan.size(), 2u);
  // Each block has 200 data and 40 parity datagrams, so block 1 starts at index 240 of 480.
  const std::size_t first_of_block1 = plan[0].data + plan[0].parity;
  std::uint32_t data_seen = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(core::get_be16(&out[i][2]), static_cast<std::uint16_t>(65500 + i));
    EXPECT_EQ(le32(out[i], 20), 1u);
    EXPECT_EQ(out[i][27], i < first_of_block1 ? 0x40 : 0x50);  // two blocks; block 0, then 1
    // In a parity datagram bytes 16 to 19 are themselves parity, so the packet index can be read
    // from data datagrams alone, and data_seen advances only for those.
    const bool parity = fec_of(out[i]).shard >= fec_of(out[i]).d;
    if (!parity) {
      EXPECT_EQ(le32(out[i], 16), (0x00FFFFF0u + data_seen++) << 8);  // low 24 bits kept
    }
  }
  // Block 1's first data datagram follows block 0's last data datagram by one, its parity between.
  EXPECT_EQ(le32(out[first_of_block1], 16), (0x00FFFFF0u + plan[0].data) << 8);
  EXPECT_EQ(fec_of(out[first_of_block1]).shard, 0u);
  EXPECT_EQ(fec_of(out[first_of_block1 - 1]).shard, plan[0].data + plan[0].parity - 1);
  EXPECT_EQ(static_cast<std::uint16_t>(core::get_be16(&out[first_of_block1 - 1][2]) + 1),
            core::get_be16(&out[first_of_block1][2]));

  const VideoDatagrams next = packetize(tx, Bytes{1, 2, 3});
  EXPECT_EQ(core::get_be16(&next[0][2]), static_cast<std::uint16_t>(65500 + out.size()));
  // 0x00FFFFF0 + 400 is 0x01000180, and the shift leaves 0x00018000. The 80 parity datagrams of
  // the first frame moved the sequence number but not this index.
  EXPECT_EQ(le32(next[0], 16), (0x00FFFFF0u + 400u) << 8);
  EXPECT_EQ(le32(next[0], 20), 2u);
}

TEST(PacketizeVideoFrame, FrameWithoutParityNumbersFiveBlocksModuloFour) {
  VideoTx tx = make_video_tx(1376, 2);
  tx.fec_percent = 5;
  const VideoDatagrams out = packetize(tx, frame_of_datagrams(1021, 1376, 8, 5));
  ASSERT_EQ(out.size(), 1021u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Blocks 0 to 3 hold 205 datagrams each and end at index 819, so indices 820 to 1020 are block
    // 4, whose number is written as 0.
    const std::uint8_t block = static_cast<std::uint8_t>(i / 205);
    ASSERT_EQ(out[i][27], (block % 4) << 4) << i;  // the last block index, 4, reads 0
    ASSERT_EQ(fec_of(out[i]).percent, 0u);
    ASSERT_EQ(fec_of(out[i]).d, i < 820 ? 205u : 201u);
  }
}

// What a receiver does: any d datagrams of each block restore the block's data datagrams (the
// bytes the parity covers), and the data datagrams give back the frame.
struct ReceiverCase {
  std::size_t datagrams;
  std::uint32_t percent;
  std::uint32_t min_fec;
  std::optional<FrameTiming> timing;
};

std::size_t prefix_len_of(std::uint8_t kind) { return kind == 1 ? 8 : kind == 2 ? 16 : 20; }

// Bytes 16..19, 24..26 and 32.. are parity in every parity datagram; the rest is header.
Bytes covered(ByteView d) {
  // The seven header bytes come first, so the payload starts at index 7 of the result. The
  // receiver test strips exactly that many when it puts the frame together.
  Bytes out(d.begin() + 16, d.begin() + 20);
  out.insert(out.end(), d.begin() + 24, d.begin() + 27);
  out.insert(out.end(), d.begin() + 32, d.end());
  return out;
}

TEST(PacketizeVideoFrame, AnyDataCountOfEachBlockRestoresTheFrame) {
  const std::vector<ReceiverCase> cases = {
      {1, 20, 2, std::nullopt},     {3, 20, 2, FrameTiming{7, 8, false}},  {40, 20, 2, FrameTiming{7, 8, true}},
      {209, 20, 2, std::nullopt},   {400, 20, 2, FrameTiming{7, 8, true}}, {836, 20, 2, std::nullopt},
      {156, 60, 200, std::nullopt}, {10, 20, 100, std::nullopt},           {239, 5, 2, std::nullopt},
  };
  std::mt19937 rng(20240611);
  std::uint32_t seed = 100;
  for (const ReceiverCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.datagrams << " datagrams at " << c.percent << " %");
    VideoTx tx = make_video_tx(1376, c.min_fec);
    tx.fec_percent = c.percent;
    // Has to match the prefix that packetize_video_frame picks for this timing, since the frame
    // size below is worked out from it.
    const std::size_t prefix = !c.timing ? 8 : c.timing->crc_wanted ? 20 : 16;
    // One byte short of full, so the last payload carries padding.
    const Bytes frame = c.datagrams == 1 ? Bytes{0x42} : frame_of_datagrams(c.datagrams, 1376, prefix + 1, ++seed);
    const VideoDatagrams out = packetize_video_frame(tx, frame, 3, 90, frame_type_ordinary, c.timing);

    Bytes payloads;
    std::size_t at = 0;
    while (at < out.size()) {
      const Fec fec = fec_of(out[at]);
      const std::size_t d = fec.d;
      // Adding 99 rounds the division up: for d = 3 at 67 %, 201 + 99 = 300 gives 3 parity
      // datagrams. A wrong percentage in the header would move the start of the next block.
      const std::size_t parity = (fec.percent * d + 99) / 100;  // as a receiver derives it
      ASSERT_LE(at + d + parity, out.size());

      std::vector<Bytes> shards;
      for (std::size_t k = 0; k < d + parity; ++k) {
        ASSERT_EQ(fec_of(out[at + k]).shard, k);
        shards.push_back(covered(out[at + k]));
      }
      std::vector<std::size_t> order(d + parity);
      for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
      std::shuffle(order.begin(), order.end(), rng);
      const std::size_t lost = std::uniform_int_distribution<std::size_t>(0, parity)(rng);
      std::vector<erasure::Shard> received;
      // Skips the first lost entries of the shuffled order and takes the next d, so exactly d
      // datagrams arrive, out of order and with data and parity mixed. As lost is at most parity,
      // lost + d stays within order.
      for (std::size_t k = lost; k < lost + d; ++k) received.push_back({order[k], shards[order[k]]});

      const auto restored = erasure::restore_data(erasure::cauchy_rows(d, parity), d, received);
      ASSERT_TRUE(restored.has_value());
      for (std::size_t i = 0; i < d; ++i) {
        ASSERT_EQ((*restored)[i], shards[i]) << "data datagram " << i;
        payloads.insert(payloads.end(), (*restored)[i].begin() + 7, (*restored)[i].end());
      }
      at += d + parity;
    }

    const std::size_t payload = 1376 - 16;
    const std::size_t n = payloads.size() / payload;
    const std::size_t g = prefix_len_of(payloads[0]);
    // Payloads before the last are full, and bytes 4 and 5 of the prefix tell how much of the last
    // one counts. With 40 datagrams and a 20-byte prefix, 1360 * 39 + 1359 = 54,399 bytes, of
    // which 54,379 are the frame.
    const std::size_t total = payload * (n - 1) + (payloads[4] | payloads[5] << 8);
    EXPECT_EQ(
        Bytes(payloads.begin() + static_cast<std::ptrdiff_t>(g), payloads.begin() + static_cast<std::ptrdiff_t>(total)),
        frame);
  }
}

TEST(FirstFrameReport, SelfCheckByteMatchesTheEmittedOne) {
  VideoTx tx = make_video_tx(1376, 2);
  const Bytes frame = frame_of_datagrams(209, 1376, 8, 6);
  const VideoDatagrams out = packetize(tx, frame);
  const auto views = out.views();
  ASSERT_EQ(views.size(), 253u);
  // Index 209 is the first parity datagram, right after the data ones, and byte 32 is the first
  // byte of its payload.
  EXPECT_EQ(cauchy_selfcheck_byte(209, 44, views), views[209][32]);

  const std::string report = first_frame_report(frame.size(), views);
  const std::string head = "first frame fec: " + std::to_string(frame.size()) +
                           " bytes, n=209 pct=21 datagrams=253 sizes=1392 heads(d0..,p0..)=" +
                           core::hex_upper(views[0].subspan(32, 8)) + " " + core::hex_upper(views[1].subspan(32, 8)) +
                           " ";
  EXPECT_EQ(report.substr(0, head.size()), head);
  const std::string byte = fmt::format("{:#04x}", views[209][32]);
  // The report's start and end are compared as text, its middle by length alone. The start already
  // contains two heads with their spaces, hence the 2 * 17 taken off below, and the last head has
  // no space of its own, hence the 1.
  const std::string tail = " selfcheck p0[32] (Cauchy m=44): emitido " + byte + " recalculado " + byte;
  // Without this stop, a report shorter than the tail would wrap the unsigned difference below and
  // make substr throw.
  ASSERT_GE(report.size(), tail.size());
  EXPECT_EQ(report.substr(report.size() - tail.size()), tail);
  // 213 heads of 16 digits, separated by spaces.
  EXPECT_EQ(report.size(), head.size() - 2 * 17 + 213 * 17 - 1 + tail.size());
}

TEST(FirstFrameReport, SmallFrameReadsInFull) {
  VideoTx tx = make_video_tx(80, 2);
  const VideoDatagrams out = packetize_video_frame(tx, Bytes{0x5A}, 0x1234, 0, frame_type_key, std::nullopt);
  const auto views = out.views();
  // The first parity datagram uses the coefficient 1 / (0 XOR 2). Byte 32 of the only data
  // datagram is the prefix kind, 1, so the expected byte is the coefficient itself.
  const std::uint8_t c = field_inv(2);
  EXPECT_EQ(first_frame_report(1, views),
            fmt::format("first frame fec: 1 bytes, n=1 pct=200 datagrams=3 sizes=96 "
                        "heads(d0..,p0..)=0134120209000000 {} {} selfcheck p0[32] (Cauchy m=2): "
                        "emitido {:#04x} recalculado {:#04x}",
                        core::hex_upper(views[1].subspan(32, 8)), core::hex_upper(views[2].subspan(32, 8)),
                        field_mul(c, 0x01), field_mul(c, 0x01)));
}

// A text comes back only when the value clamped to 5..60 differs from the one in force. Asking for
// 20 changes nothing at the start, 1 becomes 5 and is reported, and 0 becomes 5 again and stays
// silent.
TEST(TakeRepairPercent, ClampsAndLogsChanges) {
  VideoTx tx = make_video_tx(1376, 2);
  EXPECT_EQ(take_repair_percent(tx, 20), std::nullopt);
  EXPECT_EQ(take_repair_percent(tx, 1), "reparación: 5 % (la pide el cliente)");
  EXPECT_EQ(take_repair_percent(tx, 0), std::nullopt);  // still 5
  EXPECT_EQ(take_repair_percent(tx, 200), "reparación: 60 % (la pide el cliente)");
  EXPECT_EQ(tx.fec_percent, 60u);
}

TEST(FrameValues, EncodeTimeAndTimestamp) {
  using namespace std::chrono;
  // Units of 100 microseconds, rounded down and held at the largest 16-bit value: 10 seconds would
  // be 100,000 units.
  EXPECT_EQ(encode_time_units(microseconds(4321)), 43);
  EXPECT_EQ(encode_time_units(microseconds(10'000'000)), 65535);
  // Whole milliseconds count: 1,999,999 ns is cut to 1 ms, hence 90 ticks and not 180.
  EXPECT_EQ(rtp_timestamp_90k(nanoseconds(1'999'999)), 90u);
  // 90 times the milliseconds, wrapping in 32 bits.
  EXPECT_EQ(rtp_timestamp_90k(milliseconds(50'000'000)), static_cast<std::uint32_t>(50'000'000u * 90u));
}

TEST(VideoSetupReport, LinesAsLogged) {
  VideoSetupReport r{.codec = "HEVC",
                     .width = 1920,
                     .height = 1080,
                     .fps = 60,
                     .requested_kbps = 20000,
                     .encoder_kbps = 18000,
                     .packet_size = 1392,
                     .slices = 4,
                     .capture_width = 2560,
                     .capture_height = 1440,
                     .display = "\\\\.\\DISPLAY1",
                     .frame_times = 2};
  // The repair percentage is not set above, so the 20 % in the text is the report's default.
  EXPECT_EQ(
      video_setup_report(r),
      std::vector<std::string>{"vídeo acordado: HEVC 1920×1080@60 · pedidos 20000 kb/s (al codificador 18000) · "
                               "paquete 1392 B · reparación 20 % · 4 rebanada(s) · captura 2560×1440 en "
                               "\\\\.\\DISPLAY1 · sello de fotograma pedido 2 (emite cabecera 0x03, con tiempos y "
                               "suma)"});
  // The values 0, 1 and 2 of frame_times are reported as header kinds 0x01, 0x02 and 0x03. The
  // second line appears once the client has sent extensions.
  r.frame_times = 0;
  r.client_extensions = "x=1";
  const auto lines = video_setup_report(r);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("(emite cabecera 0x01, la corta)"), std::string::npos);
  EXPECT_EQ(lines[1], "anuncio del aparato (atributos Larkspool): x=1");
  r.frame_times = 1;
  EXPECT_NE(video_setup_report(r)[0].find("(emite cabecera 0x02, con tiempos)"), std::string::npos);
}

struct PacingCase {
  std::size_t count;
  std::uint64_t bytes;
  std::chrono::nanoseconds interval;
  std::size_t groups;
  std::chrono::nanoseconds window;
};

// Up to 24 datagrams form one group with no window; beyond that the count is divided by eight and
// rounded up, so 25 makes 4 groups. In the third row 4,454,400 bits would need 22.272 ms at 200
// Mbit/s, longer than half of the 16.67 ms frame, so the half applies.
TEST(PlanFramePacing, Table) {
  using namespace std::chrono;
  const nanoseconds fps60(16'666'666);
  const std::vector<PacingCase> cases = {
      {24, 24 * 1392, fps60, 1, nanoseconds(0)},
      {25, 25 * 1392, fps60, 4, microseconds(1392)},         // 278,400 bits at 200 Mbit/s
      {400, 400 * 1392, fps60, 50, nanoseconds(8'333'333)},  // half a frame is shorter
      {25, 25'000'000, seconds(4), 4, seconds(2)},           // 200,000,000 bits: half a frame
  };
  for (const PacingCase& c : cases) {
    SCOPED_TRACE(c.count);
    const FramePacing p = plan_frame_pacing(c.count, c.bytes, c.interval);
    EXPECT_EQ(p.groups, c.groups);
    EXPECT_EQ(p.window, c.window);
  }
}

// Records what the sender did, in order: datagram lengths and deadline waits.
class RecordingSocket final : public DatagramSocket {
 public:
  // Accepts every datagram whole, so the sender has no reason to retry and a call to
  // pause_before_retry is a test failure.
  SendAttempt try_send_to(ByteView datagram, const asio::ip::udp::endpoint&) override {
    events.push_back(static_cast<long long>(datagram.size()));
    return {SendStatus::Sent, datagram.size()};
  }
  void pause_before_retry() override { ADD_FAILURE() << "no datagram was refused"; }
  std::vector<long long> events;  // > 0: a datagram of that length; < 0: a wait
};

// A clock whose waits run out at once, noted among the datagrams with the deadline each waited for.
struct PacedClock {
  // The callback keeps this and the socket by reference, so the object must stay where it was
  // built and the socket must outlive its use. Deadlines are stored as offsets from start, which
  // makes them comparable with the plan.
  explicit PacedClock(RecordingSocket& socket) {
    clock.on_sleep = [this, &socket](testkit::ManualClock::duration length, std::size_t) {
      deadlines.push_back(clock.now() + length - start);
      socket.events.push_back(-1);
      return true;
    };
  }
  testkit::ManualClock clock;
  // Declared after clock because its initializer reads it.
  testkit::ManualClock::time_point start = clock.now();
  std::vector<std::chrono::nanoseconds> deadlines;
};

TEST(SendFramePaced, SmallFramesLeaveAtOnceLargeOnesInGroupsOfEight) {
  using namespace std::chrono;
  // RecordingSocket ignores the address, so nothing leaves the process.
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), 9);
  // 3 and 22 datagrams with their parity go at once; 27, 48 and 480 in groups.
  for (std::size_t n : {1u, 18u, 21u, 40u, 400u}) {
    SCOPED_TRACE(n);
    VideoTx tx = make_video_tx(1376, 2);
    const VideoDatagrams frame = packetize(tx, frame_of_datagrams(n, 1376, 8, 7));
    RecordingSocket socket;
    PacedClock clock(socket);
    const SendTally tally = send_frame_paced(socket, to, frame, nanoseconds(16'666'666), clock.clock);
    EXPECT_EQ(tally.bytes_sent, frame.size() * 1392);
    EXPECT_EQ(tally.dropped, 0u);

    const FramePacing plan = plan_frame_pacing(frame.size(), frame.size() * 1392, nanoseconds(16'666'666));
    std::vector<long long> want;
    for (std::size_t i = 0; i < frame.size(); ++i) {
      // A wait stands before each group except the first, so the first eight datagrams go out
      // without delay. For 480 datagrams that makes 60 groups and 59 waits.
      if (frame.size() >= paced_frame_min && i > 0 && i % 8 == 0) want.push_back(-1);
      want.push_back(1392);
    }
    EXPECT_EQ(socket.events, want);
    ASSERT_EQ(clock.deadlines.size(), plan.groups - 1);
    for (std::size_t k = 1; k < plan.groups; ++k) {
      // Group k is due at k / groups of the window, counted from the start, so rounding does not
      // add up from group to group. For 27 datagrams the window is 1,503,360 ns in 4 groups, and
      // the waits end at 375,840, 751,680 and 1,127,520 ns.
      const double offset = static_cast<double>(plan.window.count()) * static_cast<double>(k) /
                            static_cast<double>(plan.groups);
      EXPECT_EQ(clock.deadlines[k - 1].count(), std::llround(offset)) << k;
    }
  }
}

}  // namespace
}  // namespace larkspool::stream_host
