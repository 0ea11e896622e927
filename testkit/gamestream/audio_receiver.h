// The test client's audio side: a UDP socket on loopback that takes the host's RTP audio
// datagrams and decodes their Opus payloads with libopus, the way a client plays them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/result.h"

namespace larkspool::testkit {

struct ReceivedAudio {
  std::vector<std::int16_t> pcm;         // interleaved, every data packet decoded in arrival order
  std::vector<std::uint16_t> sequences;  // of the data datagrams
  std::size_t data_datagrams = 0;
  std::size_t parity_datagrams = 0;
  std::size_t silent_packets = 0;  // packets that decoded to all zeros
  std::size_t decode_failures = 0;
};

class AudioReceiver {
 public:
  // Binds 127.0.0.1 on a free port; decodes `channels` (1, 2, 6 or 8) at 48 kHz with the stream
  // layout the host announces for that count.
  static core::Result<std::unique_ptr<AudioReceiver>> open(std::uint32_t channels);
  ~AudioReceiver();
  AudioReceiver(const AudioReceiver&) = delete;
  AudioReceiver& operator=(const AudioReceiver&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint32_t channels() const { return channels_; }
  // A copy of what arrived so far.
  ReceivedAudio snapshot() const;
  // Forgets what arrived so far.
  void clear();

 private:
  AudioReceiver() = default;
  void run();

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint32_t channels_ = 2;
  void* decoder_ = nullptr;
  bool multistream_ = false;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  ReceivedAudio received_;
  std::thread thread_;
};

}  // namespace larkspool::testkit
