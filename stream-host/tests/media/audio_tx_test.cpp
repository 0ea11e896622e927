/*
 * Checks how audio payloads become RTP datagrams: each call adds one payload to the running block,
 * and the fourth call also returns two parity datagrams when the block's payloads are equally
 * long. The AudioFec object carries sequence, timestamp and pending block from call to call, so
 * payloads must be fed in order through the same object. Later tests drop datagrams and rebuild
 * the payloads with a separate erasure decoder, first in plain form and then sealed by the cipher.
 */
#include "stream-host/media/audio_tx.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "core/big_endian.h"
#include "stream-host/tests/media/erasure_decoder.h"
#include "testkit/gamestream/audio_opening.h"

namespace larkspool::stream_host {
namespace {

// In the RTP header the sequence sits in bytes 2 and 3 and the timestamp in bytes 4 to 7, both
// big-endian.
std::uint16_t seq_of(const Datagram& d) { return core::get_be16(&d[2]); }
std::uint32_t ts_of(const Datagram& d) { return core::get_be32(&d[4]); }

// The standard fixes the output of mt19937, so the same length and seed give the same bytes again.
// Tests rely on this to regenerate an expected payload instead of storing it.
Bytes payload_of(std::size_t len, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(len);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// 97 is 0x61 in the second byte, with the marker bit clear. Bytes 8 to 11, the RTP source
// identifier, are zero, and the payload starts at byte 12.
TEST(RtpPacket, Layout) {
  const Bytes payload{1, 2, 3};
  EXPECT_EQ(rtp_packet(97, 0x1234, 0xA1B2C3D4, payload),
            (Bytes{0x80, 0x61, 0x12, 0x34, 0xA1, 0xB2, 0xC3, 0xD4, 0, 0, 0, 0, 1, 2, 3}));
}

TEST(BuildAudioFecPackets, FirstBlockNumbersAndParityHeaders) {
  AudioFec fec = make_audio_fec(5);
  std::vector<std::vector<Datagram>> calls;
  for (std::uint32_t i = 0; i < 4; ++i) calls.push_back(build_audio_fec_packets(fec, payload_of(120, i)));

  for (std::uint16_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Fatal on purpose: the parity loop below indexes calls[3][1] and calls[3][2], which exist
    // only if the fourth call returned three datagrams.
    ASSERT_EQ(calls[i].size(), i < 3 ? 1u : 3u);
    const Datagram& d = calls[i][0];
    EXPECT_EQ(d.size(), 12u + 120u);
    EXPECT_EQ(d[0], 0x80);
    EXPECT_EQ(d[1], 97);
    EXPECT_EQ(seq_of(d), i);
    EXPECT_EQ(ts_of(d), 5u * i);
    EXPECT_EQ(Bytes(d.begin() + 12, d.end()), payload_of(120, i));
  }
  // A parity datagram has 24 header bytes: 12 of RTP with type 127, then the parity index, the
  // data packets' type 0x61, the block's first sequence (2 bytes), its first timestamp (4 bytes)
  // and four zeros.
  for (std::uint8_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const Datagram& p = calls[3][1 + k];
    ASSERT_EQ(p.size(), 24u + 120u);
    EXPECT_EQ(p[1], 127);
    EXPECT_EQ(seq_of(p), 4 + k);
    EXPECT_EQ(ts_of(p), 0u);
    EXPECT_EQ(Bytes(p.begin() + 12, p.begin() + 24), (Bytes{k, 0x61, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  }
  // The parity datagrams took sequences 4 and 5, yet the counter stands at 4: parity does not use
  // up numbers, so the next data packet is 4 too. The timestamp has moved on by four steps of 5.
  EXPECT_EQ(fec.sequence, 4);
  EXPECT_EQ(fec.timestamp, 20u);
  EXPECT_TRUE(fec.pending.empty());
}

// The four data packets are numbered 65534, 65535, 0 and 1, and the parity follows as 2 and 3. The
// base stored in the parity header must stay 65534, the block's first number, for a receiver to
// place the packets. The last timestamp is 2^32 - 16 + 60, which wraps to 44.
TEST(BuildAudioFecPackets, ParitySequenceWrapsButBaseSequenceDoesNot) {
  AudioFec fec = make_audio_fec(20);
  fec.sequence = 65534;
  fec.timestamp = 0xFFFFFFF0u;
  std::vector<Datagram> last;
  for (int i = 0; i < 4; ++i) last = build_audio_fec_packets(fec, payload_of(60, 9));
  ASSERT_EQ(last.size(), 3u);
  EXPECT_EQ(seq_of(last[0]), 1);
  EXPECT_EQ(ts_of(last[0]), 0xFFFFFFF0u + 60u);  // wrapped
  EXPECT_EQ(seq_of(last[1]), 2);
  EXPECT_EQ(seq_of(last[2]), 3);
  EXPECT_EQ(ts_of(last[1]), 0xFFFFFFF0u);
  EXPECT_EQ(core::get_be16(&last[1][14]), 0xFFFE);
  EXPECT_EQ(core::get_be16(&last[2][14]), 0xFFFE);
  // The slice drops the first 12 bytes, so ts_of reads bytes 16 to 19 of the datagram, the base
  // timestamp in the parity header.
  EXPECT_EQ(ts_of(Datagram(last[2].begin() + 12, last[2].end())), 0xFFFFFFF0u);
}

// The 119 sits in the first block of four, so its fourth call returns just the data packet and the
// block is counted as lacking parity. The block is still closed there: packets five to eight form
// a new one and yield parity again.
TEST(BuildAudioFecPackets, UnequalLengthsGiveNoParityAndStartAFreshBlock) {
  AudioFec fec = make_audio_fec(10);
  const std::size_t lengths[] = {120, 120, 119, 120, 120, 120, 120, 120};
  std::vector<std::size_t> sizes;
  for (std::size_t len : lengths) sizes.push_back(build_audio_fec_packets(fec, Bytes(len, 1)).size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 1, 1, 1, 1, 1, 1, 3}));
  EXPECT_EQ(fec.blocks_without_parity, 1u);
}

TEST(BuildAudioFecPackets, ParityOfZerosAndOfOnePacket) {
  AudioFec zeros = make_audio_fec(5);
  std::vector<Datagram> out;
  for (int i = 0; i < 4; ++i) out = build_audio_fec_packets(zeros, Bytes(80, 0));
  EXPECT_EQ(Bytes(out[1].begin() + 24, out[1].end()), Bytes(80, 0));
  EXPECT_EQ(Bytes(out[2].begin() + 24, out[2].end()), Bytes(80, 0));

  // With three payloads of zeros, their terms vanish from the parity sum, leaving the first
  // payload times its coefficient. This pins those coefficients, 0x77 for the first parity row and
  // 0xC7 for the second.
  AudioFec one = make_audio_fec(5);
  const Bytes d = payload_of(80, 5);
  build_audio_fec_packets(one, d);
  for (int i = 0; i < 3; ++i) out = build_audio_fec_packets(one, Bytes(80, 0));
  for (std::size_t k = 0; k < d.size(); ++k) {
    ASSERT_EQ(out[1][24 + k], erasure::field_mul(0x77, d[k])) << k;
    ASSERT_EQ(out[2][24 + k], erasure::field_mul(0xC7, d[k])) << k;
  }
}

// Every choice of four of the six datagrams restores the block, for payloads of every length class
// the kernels handle.
TEST(BuildAudioFecPackets, AnyFourOfSixRestoreTheBlock) {
  const auto parity_rows = erasure::vandermonde_parity_rows(4, 2);
  std::uint32_t seed = 1;
  for (std::size_t len : {1u, 15u, 16u, 40u, 120u, 160u, 400u, 1275u}) {
    SCOPED_TRACE(len);
    AudioFec fec = make_audio_fec(5);
    std::vector<Bytes> data;
    std::vector<Datagram> sent;
    for (int i = 0; i < 4; ++i) {
      data.push_back(payload_of(len, ++seed));
      for (Datagram& d : build_audio_fec_packets(fec, data.back())) sent.push_back(std::move(d));
    }
    ASSERT_EQ(sent.size(), 6u);
    // Shards as a receiver sees them: payloads of the data datagrams, parity shards after the
    // parity header.
    std::vector<Bytes> shards;
    for (int i = 0; i < 4; ++i) shards.emplace_back(sent[i].begin() + 12, sent[i].end());
    for (int k = 0; k < 2; ++k) shards.emplace_back(sent[4 + k].begin() + 24, sent[4 + k].end());

    // Of the 64 masks, 15 have exactly four bits set. Mask 15 keeps just the data packets, while
    // mask 60 loses packets 0 and 1 and needs both parities. Shard numbers 0 to 3 are data and 4
    // and 5 parity, the numbering the decoder is given.
    for (unsigned mask = 0; mask < 64; ++mask) {
      if (__builtin_popcount(mask) != 4) continue;
      std::vector<erasure::Shard> received;
      for (std::size_t s = 0; s < 6; ++s)
        if (mask & (1u << s)) received.push_back({s, shards[s]});
      const auto restored = erasure::restore_data(parity_rows, 4, received);
      ASSERT_TRUE(restored.has_value()) << mask;
      for (std::size_t i = 0; i < 4; ++i) ASSERT_EQ((*restored)[i], data[i]) << "mask " << mask;
    }
  }
}

// The sum is taken in 32 bits and wraps: key id 0xFFFFFFFE with sequence 65534 gives 0xFFFC.
std::optional<Bytes> open_as_client(const AudioKey& key, std::uint16_t sequence, ByteView sealed) {
  return testkit::open_audio_payload(key.key, key.key_id + sequence, sealed);
}

// Sealed payloads: the header stays as the plain stream's, the parity covers the payloads as sent
// (plain lengths 100 to 111 all seal to 112 bytes, so the block gets parity), and a packet lost
// and rebuilt from parity opens under its own sequence.
TEST(BuildAudioDatagrams, ParityCoversTheSealedPayloadsAndARebuiltPacketOpens) {
  const AudioKey key{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0xFFFFFFFE};
  auto cipher = AudioCipher::create(key);
  ASSERT_TRUE(cipher.has_value());
  AudioFec sealed_fec = make_audio_fec(5);
  AudioFec plain_fec = make_audio_fec(5);
  sealed_fec.sequence = plain_fec.sequence = 65534;  // the IV word wraps on the way
  // Padding brings all four to (len / 16 + 1) * 16 = 112 bytes when sealed. Unsealed they differ,
  // so the plain stream beside it ends its block without parity.
  const std::size_t lengths[] = {100, 111, 104, 109};
  std::vector<Bytes> opus;
  std::vector<Datagram> sent;
  for (std::size_t i = 0; i < 4; ++i) {
    opus.push_back(payload_of(lengths[i], static_cast<std::uint32_t>(i)));
    auto built = build_audio_datagrams(sealed_fec, &*cipher, opus.back());
    ASSERT_TRUE(built.has_value());
    auto plain = build_audio_datagrams(plain_fec, nullptr, opus.back());
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(Bytes((*built)[0].begin(), (*built)[0].begin() + 12),
              Bytes((*plain)[0].begin(), (*plain)[0].begin() + 12));
    EXPECT_EQ(Bytes((*plain)[0].begin() + 12, (*plain)[0].end()), opus.back());
    for (Datagram& d : *built) sent.push_back(std::move(d));
  }
  EXPECT_EQ(plain_fec.blocks_without_parity, 1u);
  EXPECT_EQ(sealed_fec.blocks_without_parity, 0u);
  ASSERT_EQ(sent.size(), 6u);

  std::vector<Bytes> shards;
  for (int i = 0; i < 4; ++i) shards.emplace_back(sent[i].begin() + 12, sent[i].end());
  for (int k = 0; k < 2; ++k) shards.emplace_back(sent[4 + k].begin() + 24, sent[4 + k].end());
  const auto parity_rows = erasure::vandermonde_parity_rows(4, 2);
  for (std::size_t lost = 0; lost < 4; ++lost) {
    SCOPED_TRACE(lost);
    std::vector<erasure::Shard> received;
    // The second parity is withheld as well, leaving three data shards and the first parity:
    // exactly the four needed, so the lost payload has to come out of the parity.
    for (std::size_t s = 0; s < 6; ++s)
      if (s != lost && s != 5) received.push_back({s, shards[s]});
    auto restored = erasure::restore_data(parity_rows, 4, received);
    ASSERT_TRUE(restored.has_value());
    // What the decoder restores is still sealed. It opens only with the sequence of the lost
    // packet, as the IV is derived from it.
    EXPECT_EQ(open_as_client(key, seq_of(sent[lost]), (*restored)[lost]), opus[lost]);
  }
}

}  // namespace
}  // namespace larkspool::stream_host
