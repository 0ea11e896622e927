// The test client's video side: a UDP socket on loopback that takes the host's video datagrams,
// puts each frame together as the standard client does (video_assembly.h), and keeps the frames
// for ffprobe.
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
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "testkit/gamestream/video_assembly.h"

namespace larkspool::testkit {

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
  // Frames that could not be put together (too many datagrams lost), each counted once.
  std::size_t lost_frames() const;
  // Frames dropped because a datagram broke a rule of the wire, each with the rule.
  std::vector<std::string> corrupt_frames() const;
  // Key frames complete so far, also those of the host's later runs.
  std::size_t key_frames() const;
  // Waits until `count` frames are complete; false at the timeout.
  bool wait_frames(std::size_t count, std::chrono::milliseconds timeout) const;
  // The frames' bytes one after the other (an Annex B stream).
  void write_stream(const std::filesystem::path& file) const;

 private:
  VideoReceiver() = default;
  void run();

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::function<bool(std::uint64_t)> drop_;
  std::function<bool(std::uint32_t)> lose_;
  std::uint64_t arrived_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  VideoAssembler assembler_;
  std::map<std::uint32_t, ReceivedFrame> frames_;  // by index; where runs overlap, the first run's
  std::vector<ReceivedFrame> arrivals_;
  std::size_t key_frames_ = 0;
  std::thread thread_;
};

// Frames taken earlier, written the same way: a file that matches a count made from them while
// datagrams still arrive.
void write_frames(const std::vector<ReceivedFrame>& frames, const std::filesystem::path& file);

}  // namespace larkspool::testkit
