// The test client's video side: a UDP socket on loopback that takes the host's video datagrams,
// puts each frame together, restores lost data datagrams from the parity with its own Reed-Solomon
// decoder, and keeps the frames for ffprobe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"

namespace larkspool::testkit {

struct ReceivedFrame {
  std::uint32_t index = 0;          // frameIdx
  std::uint8_t type = 0;            // 2 key frame, 1 ordinary, 5 recovery
  std::vector<std::uint8_t> data;   // the encoder's bytes, without the frame prefix
  std::uint32_t rtp_timestamp = 0;  // the sender's 90 kHz clock when it packetised the frame
  bool restored = false;            // a data datagram came back from the parity
  std::uint32_t run = 0;            // counted from 0: a host that rebuilt its pipeline numbers frames from 1 again
};

class VideoReceiver {
 public:
  // Binds 127.0.0.1 on a free port. `drop` (optional) decides for each arriving datagram, counted
  // from 0, whether it is thrown away as if the network had lost it.
  static core::Result<std::unique_ptr<VideoReceiver>> open(std::function<bool(std::uint64_t)> drop = {});
  // The same, throwing away every datagram of the frames `lose` picks by their frame index: more
  // than the parity can restore.
  static core::Result<std::unique_ptr<VideoReceiver>> open_losing_frames(std::function<bool(std::uint32_t)> lose);
  ~VideoReceiver();
  VideoReceiver(const VideoReceiver&) = delete;
  VideoReceiver& operator=(const VideoReceiver&) = delete;

  std::uint16_t port() const { return port_; }
  // Complete frames so far, in frame order.
  std::vector<ReceivedFrame> frames() const;
  // Every frame completed, in the order of completion, also those of the host's later runs.
  std::vector<ReceivedFrame> arrivals() const;
  // The client's ping: `payload` from this socket to 127.0.0.1:port, so the host sends video here.
  void ping(std::uint16_t port, const std::string& payload) const;
  // Frames that could not be put together (too many datagrams lost).
  std::size_t lost_frames() const;
  // Waits until `count` frames are complete; false at the timeout.
  bool wait_frames(std::size_t count, std::chrono::milliseconds timeout) const;
  // The frames' bytes one after the other (an Annex B stream).
  void write_stream(const std::filesystem::path& file) const;

 private:
  struct Pending;
  VideoReceiver() = default;
  void run();
  void take(const std::uint8_t* datagram, std::size_t length);
  void finish(std::uint32_t index, Pending& pending);

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::function<bool(std::uint64_t)> drop_;
  std::function<bool(std::uint32_t)> lose_;
  std::uint64_t arrived_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::uint32_t, std::unique_ptr<Pending>> pending_;
  std::map<std::uint32_t, ReceivedFrame> frames_;  // by index; where runs overlap, the first run's
  std::set<std::uint32_t> run_complete_;           // the current run's complete frames
  std::uint32_t run_ = 0;
  std::optional<std::uint16_t> last_sequence_;
  std::vector<ReceivedFrame> arrivals_;
  std::size_t lost_ = 0;
  std::thread thread_;
};

// Frames taken earlier, written the same way: a file that matches a count made from them while
// datagrams still arrive.
void write_frames(const std::vector<ReceivedFrame>& frames, const std::filesystem::path& file);

}  // namespace larkspool::testkit
