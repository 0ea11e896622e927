// What the standard GameStream client makes of the packetiser's frames: the test client's
// reassembly applies its rules (stream packet index without a gap through a frame's data, start and
// end flags, block numbering and order, shard and sequence numbering) and rebuilds lost datagrams.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "stream-host/media/video_tx.h"
#include "testkit/gamestream/video_assembly.h"

namespace larkspool::stream_host {
namespace {

// Reads four little-endian bytes starting at offset at; the caller makes sure that at + 3 is
// inside the datagram.
std::uint32_t read_le32(ByteView d, std::size_t at) {
  return std::uint32_t{d[at]} | std::uint32_t{d[at + 1]} << 8 | std::uint32_t{d[at + 2]} << 16 |
         std::uint32_t{d[at + 3]} << 24;
}
void write_le32(Bytes& d, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) d[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

Bytes noise_bytes(std::size_t n, std::mt19937& rng) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Holds a copy of one datagram with the block and shard numbers read from its header. Tampering
// changes bytes alone, so the other fields keep the original numbers and can still be used to
// select datagrams.
struct SentDatagram {
  Bytes bytes;
  std::uint32_t block = 0;
  std::uint32_t shard = 0;
  std::uint32_t data = 0;  // the block's data datagrams
};

std::vector<SentDatagram> sent_datagrams(const VideoDatagrams& out) {
  std::vector<SentDatagram> list;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The word at 28 holds the data count in its top ten bits and the shard number in the ten
    // below, from bit 12. Shard 3 of a block with 150 data datagrams is 150 << 22 | 3 << 12. Bits
    // 4 and 5 of byte 27 hold the block number.
    const std::uint32_t fec = read_le32(out[i], 28);
    list.push_back({Bytes(out[i].begin(), out[i].end()), (out[i][27] >> 4) & 3u, (fec >> 12) & 0x3FF, fec >> 22});
  }
  return list;
}

// Which datagram of each block the network loses.
enum class BlockLoss { None, FirstData, MiddleData, LastData, FirstParity };

bool lost_here(const SentDatagram& d, BlockLoss loss) {
  switch (loss) {
    case BlockLoss::None: return false;
    case BlockLoss::FirstData: return d.shard == 0;
    // For a block of one data datagram the first, middle and last cases all choose shard 0; for
    // two, the middle is the last.
    case BlockLoss::MiddleData: return d.shard == d.data / 2;
    case BlockLoss::LastData: return d.shard + 1 == d.data;
    // Shards are numbered from 0 with the data first, so the first parity shard has the number
    // data.
    case BlockLoss::FirstParity: return d.shard == d.data;
  }
  return false;
}

struct BlockFrameCase {
  std::uint32_t datagrams;
  std::uint32_t percent;
  std::size_t blocks;
};

TEST(VideoTxThroughTheClient, FramesOfOneToFourBlocksAssembleAtBothPacketSizesWithALossPerBlock) {
  // The counts sit on the block limits: at 20 percent a block takes 209 data datagrams, so 209 is
  // one block, 210 two, 627 = 3 * 209 three, 628 four and 836 = 4 * 209 still four. At 60 and 5
  // percent the four blocks hold 156 and 239.
  const std::vector<BlockFrameCase> frames = {
      {1, 20, 1},   {150, 20, 1}, {209, 20, 1}, {210, 20, 2}, {300, 20, 2}, {500, 20, 3},
      {627, 20, 3}, {628, 20, 4}, {836, 20, 4}, {624, 60, 4}, {956, 5, 4},  {2, 20, 1},
  };
  const std::vector<std::optional<FrameTiming>> timings = {std::nullopt, FrameTiming{5, 6, false},
                                                           FrameTiming{7, 8, true}};
  for (std::uint64_t packet_size : {1024u, 1392u}) {
    for (BlockLoss loss :
         {BlockLoss::None, BlockLoss::FirstData, BlockLoss::MiddleData, BlockLoss::LastData, BlockLoss::FirstParity}) {
      SCOPED_TRACE(::testing::Message() << packet_size << "-byte packets, loss " << static_cast<int>(loss));
      // Each pair of packet size and loss has its own seed, 10240 to 10244 and 13920 to 13924, so
      // a failing combination can be repeated alone.
      std::mt19937 rng(static_cast<std::uint32_t>(packet_size) * 10 + static_cast<std::uint32_t>(loss));
      VideoTx tx = make_video_tx(packet_size, 2);
      // 536 sequence numbers remain before the 16-bit wrap, and 512 packet indexes before the
      // 24-bit one. The first four frames hold 570 data datagrams, so both wrap by the fourth.
      tx.rtp_seq = 65000;                   // wraps within the run
      tx.stream_packet_index = 0x00FFFE00;  // and so does the 24-bit packet index
      // One client and one tx serve the whole list, so the numbering has to carry on correctly
      // from frame to frame.
      testkit::VideoAssembler client;
      for (std::size_t k = 0; k < frames.size(); ++k) {
        const BlockFrameCase& c = frames[k];
        SCOPED_TRACE(::testing::Message() << c.datagrams << " datagrams at " << c.percent << " %");
        tx.fec_percent = c.percent;
        const std::optional<FrameTiming> timing = timings[k % timings.size()];
        // Frame data is preceded by 8 bytes without timing, 16 with it and 20 when a checksum is
        // wanted as well.
        const std::size_t prefix = !timing ? 8 : timing->crc_wanted ? 20 : 16;
        // A few bytes short of full, so the last payload carries padding.
        const std::size_t size = c.datagrams == 1 ? 3 : (packet_size - 16) * c.datagrams - prefix - 5;
        const Bytes frame = noise_bytes(size, rng);
        const std::uint8_t type = k == 0 ? frame_type_key : frame_type_ordinary;
        const VideoDatagrams out = packetize_video_frame(tx, frame, 11, 900 * static_cast<std::uint32_t>(k), type,
                                                         timing);

        std::optional<testkit::ReceivedFrame> got;
        bool dropped = false;
        for (const SentDatagram& d : sent_datagrams(out)) {
          if (lost_here(d, loss)) {
            // Only a lost data datagram has to be rebuilt. Losing parity leaves dropped false, and
            // the client must then report a frame it did not restore.
            dropped = dropped || d.shard < d.data;
            continue;
          }
          auto whole = client.take(d.bytes);
          if (whole) {
            // Parity may still arrive after the frame is complete, and must not complete it a
            // second time.
            ASSERT_FALSE(got.has_value()) << "a frame completed twice";
            got = std::move(whole);
          }
        }
        // The streamed operand is evaluated only when the assertion fails, so front() is never
        // called on an empty list.
        ASSERT_TRUE(client.corrupt().empty()) << client.corrupt().front();
        ASSERT_EQ(client.lost(), 0u);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->blocks, c.blocks);
        EXPECT_EQ(got->datagram_len, packet_size + 16);
        EXPECT_EQ(got->type, type);
        EXPECT_EQ(got->restored, dropped);
        EXPECT_EQ(got->data, frame);
      }
    }
  }
}

// Each rule the client applies drops the frame as corrupt, once, and the next frame still assembles.
struct BrokenRule {
  std::string name;
  std::function<void(std::vector<SentDatagram>&)> tamper;
  std::string why;  // what the client says of the frame
};

TEST(VideoTxThroughTheClient, AFrameBreakingARuleIsDroppedOnceAndTheNextAssembles) {
  // Returns pointers into list in sending order, valid until the list is reordered or resized.
  auto data_of_block = [](std::vector<SentDatagram>& list, std::uint32_t block) {
    std::vector<SentDatagram*> out;
    for (SentDatagram& d : list)
      if (d.block == block && d.shard < d.data) out.push_back(&d);
    return out;
  };
  // The frames used below have two blocks of 150 data datagrams. A data datagram inside a frame
  // has flags 0x01; the start flag adds 4 and the end flag 2, which gives the 0x05 and 0x03 in the
  // expected messages.
  const std::vector<BrokenRule> rules = {
      {"a gap in the stream packet index between blocks",
       [&](std::vector<SentDatagram>& list) {
         // The packet index fills the upper 24 bits of the word, so adding 3 << 8 moves it on by
         // three and leaves the low byte alone. The whole block moves together, so the gap appears
         // only at its first datagram.
         for (SentDatagram* d : data_of_block(list, 1)) write_le32(d->bytes, 16, read_le32(d->bytes, 16) + (3u << 8));
       },
       "block 1 data datagram 0: stream packet index"},
      {"the start flag on block 1", [&](std::vector<SentDatagram>& list) { data_of_block(list, 1)[0]->bytes[24] |= 4; },
       "block 1 data datagram 0: flags 0x05"},
      {"the end flag on block 0's last data datagram",
       [&](std::vector<SentDatagram>& list) { data_of_block(list, 0).back()->bytes[24] |= 2; },
       "block 0 data datagram 149: flags 0x03"},
      {"blocks out of order",
       [&](std::vector<SentDatagram>& list) {
         // Brings block 1 to the front and keeps the order inside each block, so the order of the
         // blocks is the one rule broken.
         std::stable_partition(list.begin(), list.end(), [](const SentDatagram& d) { return d.block == 1; });
       },
       "the frame opens with block 1"},
      {"a last block index that differs within the frame",
       [&](std::vector<SentDatagram>& list) { data_of_block(list, 1)[2]->bytes[27] = 0x10; },
       "last block index differs"},
      {"shard indexes that run on across blocks",
       [&](std::vector<SentDatagram>& list) {
         // Shards of block 1 now count from 150. The sum stays below 1024, so it does not carry
         // into the data count above it, and the client notices through the sequence number at
         // which the block seems to start.
         for (SentDatagram& d : list)
           if (d.block == 1) write_le32(d.bytes, 28, read_le32(d.bytes, 28) + ((list[0].data) << 12));
       },
       "block 1 starts at sequence"},
      {"sequence numbers that restart in block 1",
       [&](std::vector<SentDatagram>& list) {
         for (SentDatagram& d : list)
           if (d.block == 1) {
             // Bytes 2 and 3 are the RTP sequence number, high byte first. A shard number fits in
             // the low byte, so block 1 counts again from 0.
             d.bytes[2] = 0;
             d.bytes[3] = static_cast<std::uint8_t>(d.shard);
           }
       },
       "block 1 starts at sequence 0,"},
  };
  for (const BrokenRule& rule : rules) {
    SCOPED_TRACE(rule.name);
    VideoTx tx = make_video_tx(1024, 2);
    testkit::VideoAssembler client;
    std::mt19937 rng(7);
    std::vector<Bytes> sent;
    std::vector<Bytes> got;
    for (int k = 0; k < 3; ++k) {
      sent.push_back(noise_bytes(1008 * 300 - 20, rng));  // two blocks
      auto list = sent_datagrams(packetize_video_frame(tx, sent.back(), 1, 0, frame_type_ordinary, std::nullopt));
      // Only the second of three frames is changed. Frame indexes start at 1, so the client calls
      // it frame 2, and the first and third must arrive whole.
      if (k == 1) rule.tamper(list);
      for (const SentDatagram& d : list)
        if (auto whole = client.take(d.bytes)) got.push_back(whole->data);
    }
    // The remaining datagrams of a dropped frame still reach the client and must not count as
    // further corrupt frames.
    ASSERT_EQ(client.corrupt().size(), 1u);
    EXPECT_EQ(client.corrupt()[0].rfind("frame 2:", 0), 0u) << client.corrupt()[0];
    EXPECT_NE(client.corrupt()[0].find(rule.why), std::string::npos) << client.corrupt()[0];
    EXPECT_EQ(got, (std::vector<Bytes>{sent[0], sent[2]}));
  }
}

TEST(VideoTxThroughTheClient, AFrameOfFiveBlocksCannotBeToldApartAndIsDropped) {
  VideoTx tx = make_video_tx(1392, 2);
  tx.fec_percent = 5;
  testkit::VideoAssembler client;
  // With the 8-byte prefix this fills exactly 1021 payloads of 1376 bytes. Four blocks of 255
  // shards hold 1020, so one datagram more forces a fifth, which the two-bit block number shows as
  // 0.
  const Bytes frame(1376 * 1021 - 8, 0x42);  // no parity, five blocks numbered modulo four
  for (const SentDatagram& d : sent_datagrams(packetize_video_frame(tx, frame, 1, 0, frame_type_key, std::nullopt)))
    EXPECT_FALSE(client.take(d.bytes).has_value());
  EXPECT_EQ(client.corrupt().size(), 1u);
}

TEST(VideoTxThroughTheClient, ABlockBeyondItsParityLosesTheFrameOnceAndTheNextAssembles) {
  VideoTx tx = make_video_tx(1024, 2);
  testkit::VideoAssembler client;
  std::mt19937 rng(9);
  const Bytes first = noise_bytes(1008 * 300 - 20, rng);
  // The 8-byte prefix pushes these 40 full payloads into a 41st datagram.
  const Bytes second = noise_bytes(1008 * 40, rng);
  std::vector<Bytes> got;
  std::size_t dropped = 0;
  for (const SentDatagram& d : sent_datagrams(packetize_video_frame(tx, first, 1, 0, frame_type_key, std::nullopt))) {
    // Block 1 loses more than its parity restores.
    if (d.block == 1 && dropped < 40) {
      ++dropped;
      continue;
    }
    if (auto whole = client.take(d.bytes)) got.push_back(whole->data);
  }
  for (const SentDatagram& d :
       sent_datagrams(packetize_video_frame(tx, second, 1, 0, frame_type_ordinary, std::nullopt)))
    if (auto whole = client.take(d.bytes)) got.push_back(whole->data);
  // Missing datagrams break no rule, so the frame counts as lost and not as corrupt. The check
  // comes after the second frame has been taken in whole.
  EXPECT_EQ(client.lost(), 1u);
  EXPECT_TRUE(client.corrupt().empty());
  EXPECT_EQ(got, std::vector<Bytes>{second});
}

}  // namespace
}  // namespace larkspool::stream_host
