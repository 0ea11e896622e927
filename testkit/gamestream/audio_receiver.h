// The test client's audio side: a UDP socket on loopback that takes the host's RTP audio
// datagrams, opens their payloads when the client asked for encrypted audio (AES-128-CBC through
// OpenSSL's EVP calls, written here from the wire's rules) and decodes the Opus in them with
// libopus, the way a client plays them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"

namespace larkspool::testkit {

// The launch's key and key id, for a client that asked for encrypted audio.
struct AudioDecryption {
  std::array<std::uint8_t, 16> key{};
  std::uint32_t key_id = 0;
};

struct ReceivedAudio {
  std::vector<std::int16_t> pcm;          // interleaved, every data packet decoded in arrival order
  std::vector<std::uint16_t> sequences;   // of the data datagrams
  std::vector<std::uint32_t> timestamps;  // of the data datagrams
  std::size_t data_datagrams = 0;
  std::size_t parity_datagrams = 0;
  std::size_t silent_packets = 0;  // packets that decoded to all zeros
  std::size_t decode_failures = 0;
  std::size_t unopened = 0;  // encrypted payloads that did not open (bad padding, wrong length)
};

// The share of a channel's energy that lies at `hz`, over `frames` frames of interleaved 48 kHz
// sound from frame `from`: near 1 for a pure tone of whole cycles, near 0 for noise or another tone.
double tone_share(const std::vector<std::int16_t>& pcm, std::uint32_t channels, std::uint32_t channel, std::size_t from,
                  std::size_t frames, double hz);

class AudioReceiver {
 public:
  // Binds 127.0.0.1 on a free port; decodes `channels` (1, 2, 6 or 8) at 48 kHz with the stream
  // layout the host announces for that count. With `decryption`, every payload is opened first.
  static core::Result<std::unique_ptr<AudioReceiver>> open(std::uint32_t channels,
                                                           std::optional<AudioDecryption> decryption = std::nullopt);
  ~AudioReceiver();
  AudioReceiver(const AudioReceiver&) = delete;
  AudioReceiver& operator=(const AudioReceiver&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint32_t channels() const { return channels_; }
  // Sends the audio ping from the receiving socket to 127.0.0.1:port, so the host learns where
  // its audio goes.
  core::Result<void> ping(std::uint16_t port, std::string_view payload) const;
  // A copy of what arrived so far.
  ReceivedAudio snapshot() const;
  // Forgets what arrived so far.
  void clear();

 private:
  AudioReceiver() = default;
  void run();
  // The plain payload, or none when it does not open.
  std::optional<std::vector<std::uint8_t>> open_payload(std::uint16_t sequence, const std::uint8_t* data,
                                                        std::size_t size) const;

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint32_t channels_ = 2;
  void* decoder_ = nullptr;
  std::optional<AudioDecryption> decryption_;
  bool multistream_ = false;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  ReceivedAudio received_;
  std::thread thread_;
};

}  // namespace larkspool::testkit
