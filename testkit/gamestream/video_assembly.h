// The GameStream client's video reassembly, as strict as the standard client: datagrams in arrival
// order become frames, block by block, each block rebuilt from its parity when a datagram is
// missing. A frame that breaks a rule of the wire is dropped as corrupt; one that misses more than
// its parity restores is lost. Either is counted once, and the next frame assembles afresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace larkspool::testkit {

struct ReceivedFrame {
  std::uint32_t index = 0;          // frameIdx
  std::uint8_t type = 0;            // 2 key frame, 1 ordinary, 5 recovery
  std::vector<std::uint8_t> data;   // the encoder's bytes, without the frame prefix
  std::uint32_t rtp_timestamp = 0;  // the sender's 90 kHz clock when it packetised the frame
  bool restored = false;            // a data datagram came back from the parity
  std::uint32_t run = 0;            // counted from 0: a host that rebuilt its pipeline numbers frames from 1 again
  std::uint32_t blocks = 0;         // FEC blocks the frame came in
  std::size_t datagram_len = 0;     // length of each of its datagrams
};

class VideoAssembler {
 public:
  // Takes one datagram as it arrived; returns the frame it completed, if any.
  std::optional<ReceivedFrame> take(std::span<const std::uint8_t> datagram);

  // Frames dropped because a datagram broke a rule, each with the first rule it broke.
  const std::vector<std::string>& corrupt() const { return corrupt_; }
  // Frames that never completed: a block short of what its parity restores, or frames never seen.
  std::size_t lost() const { return lost_; }
  // The run of the frame being assembled: it grows when the frame index goes back.
  std::uint32_t run() const { return run_; }

 private:
  struct Block {
    std::uint32_t index = 0;  // within the frame
    std::uint32_t data = 0;
    std::uint32_t percent = 0;
    std::uint32_t parity = 0;
    std::uint16_t first_seq = 0;
    std::map<std::uint32_t, std::vector<std::uint8_t>> shards;  // shard index → whole datagram
    bool whole = false;
  };
  struct Frame {
    std::uint32_t index = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t last_block = 0;
    std::size_t datagram_len = 0;
    std::optional<Block> block;                // the block being filled
    std::optional<std::uint16_t> next_seq;     // where the next block's sequence numbers start
    std::optional<std::uint32_t> last_packet;  // streamPacketIdx of the last data datagram taken
    std::vector<std::uint8_t> payload;         // data datagrams' payloads so far, in order
    bool restored = false;
    bool ended = false;  // whole, lost or corrupt: its remaining datagrams are ignored
  };

  std::optional<ReceivedFrame> take_in_frame(std::span<const std::uint8_t> d);
  std::optional<ReceivedFrame> finish_block();
  void drop_corrupt(std::string why);
  void drop_lost();

  std::optional<Frame> frame_;
  std::uint32_t run_ = 0;
  std::vector<std::string> corrupt_;
  std::size_t lost_ = 0;
};

}  // namespace larkspool::testkit
