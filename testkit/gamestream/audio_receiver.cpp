// Receiving and decoding the host's audio datagrams.
#include "testkit/gamestream/audio_receiver.h"

#include "testkit/gamestream/audio_opening.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <opus/opus.h>
#include <opus/opus_multistream.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

namespace larkspool::testkit {

// Correlates the channel with a cosine and a sine at hz, so the tone's phase does not matter. A
// tone of amplitude A over N frames gives re² + im² = (A·N/2)² and energy A²·N/2, which the last
// line scales to exactly 1. The caller must keep from + frames inside pcm; silence returns 0
// rather than dividing by zero.
double tone_share(const std::vector<std::int16_t>& pcm, std::uint32_t channels, std::uint32_t channel, std::size_t from,
                  std::size_t frames, double hz) {
  double re = 0, im = 0, energy = 0;
  for (std::size_t t = 0; t < frames; ++t) {
    double x = pcm[(from + t) * channels + channel];
    double phase = 2 * std::numbers::pi * hz * static_cast<double>(t) / 48000;
    re += x * std::cos(phase);
    im -= x * std::sin(phase);
    energy += x * x;
  }
  return energy > 0 ? 2 * (re * re + im * im) / (static_cast<double>(frames) * energy) : 0;
}

core::Result<std::unique_ptr<AudioReceiver>> AudioReceiver::open(std::uint32_t channels,
                                                                 std::optional<AudioDecryption> decryption) {
  // The constructor is private, so make_unique cannot reach it. Owning the object from here on
  // lets each early return below release the decoder and socket through the destructor.
  std::unique_ptr<AudioReceiver> r(new AudioReceiver);
  r->channels_ = channels;
  r->decryption_ = decryption;
  int error = OPUS_OK;
  if (channels <= 2) {
    r->decoder_ = opus_decoder_create(48000, static_cast<int>(channels), &error);
  } else {
    // The announced layouts: 5.1 as four streams of which two coupled, 7.1 as five of which three.
    unsigned char mapping[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    int streams = channels == 6 ? 4 : 5, coupled = channels == 6 ? 2 : 3;
    r->decoder_ = opus_multistream_decoder_create(48000, static_cast<int>(channels), streams, coupled, mapping, &error);
    r->multistream_ = true;
  }
  if (error != OPUS_OK || r->decoder_ == nullptr) return core::fail(core::Errc::invalid, opus_strerror(error));
  r->fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (r->fd_ < 0) return core::fail_errno(core::Errc::io, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(r->fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return core::fail_errno(core::Errc::io, "bind");
  // The bind asked for port 0, so the port the kernel picked has to be read back.
  socklen_t length = sizeof address;
  ::getsockname(r->fd_, reinterpret_cast<sockaddr*>(&address), &length);
  r->port_ = ntohs(address.sin_port);
  int buffer = 4 * 1024 * 1024;
  ::setsockopt(r->fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  // Started last, because run() reads the descriptor, decoder and channel count without a lock.
  // The raw pointer stays valid when the unique_ptr moves to the caller, as the object itself does
  // not move.
  r->thread_ = std::thread([raw = r.get()] { raw->run(); });
  return r;
}

AudioReceiver::~AudioReceiver() {
  // The thread must be joined before the socket and decoder go, as run() uses both. It sees the
  // flag after at most one 50 ms poll plus the datagram in hand.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  if (decoder_ != nullptr) {
    if (multistream_) {
      opus_multistream_decoder_destroy(static_cast<OpusMSDecoder*>(decoder_));
    } else {
      opus_decoder_destroy(static_cast<OpusDecoder*>(decoder_));
    }
  }
}

core::Result<void> AudioReceiver::ping(std::uint16_t port, std::string_view payload) const {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
    return core::fail_errno(core::Errc::io, "sendto");
  return {};
}

std::optional<std::vector<std::uint8_t>> AudioReceiver::open_payload(std::uint16_t sequence, const std::uint8_t* data,
                                                                     std::size_t size) const {
  if (!decryption_) return std::vector<std::uint8_t>(data, data + size);
  // The unsigned sum wraps as the wire rule wants: key id 0xFFFFFFFF with sequence 2 gives the
  // word 1.
  return open_audio_payload(decryption_->key, decryption_->key_id + sequence, {data, size});
}

void AudioReceiver::run() {
  std::vector<std::uint8_t> datagram(2048);
  // 5760 frames are 120 ms at 48 kHz, the longest Opus packet, so no valid packet outgrows the
  // buffer.
  std::vector<std::int16_t> pcm(std::size_t{5760} * channels_);
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t got = ::recv(fd_, datagram.data(), datagram.size(), 0);
    // A failed recv returns -1 and is dropped by the same length check.
    if (got < 12 || (datagram[0] >> 6) != 2) continue;  // RTP version 2, a 12-byte header
    // The top bit of this byte is the RTP marker, not part of the payload type.
    std::uint8_t type = datagram[1] & 0x7F;
    std::uint16_t sequence = static_cast<std::uint16_t>((datagram[2] << 8) | datagram[3]);
    // Held through the decode, so snapshot() never sees a data datagram counted without its
    // outcome.
    std::lock_guard lock(mutex_);
    if (type == 127) {
      ++received_.parity_datagrams;
      continue;
    }
    if (type != 97) continue;
    ++received_.data_datagrams;
    received_.sequences.push_back(sequence);
    received_.timestamps.push_back(std::uint32_t{datagram[4]} << 24 | std::uint32_t{datagram[5]} << 16 |
                                   std::uint32_t{datagram[6]} << 8 | datagram[7]);
    auto opened = open_payload(sequence, datagram.data() + 12, static_cast<std::size_t>(got - 12));
    if (!opened) {
      ++received_.unopened;
      continue;
    }
    const unsigned char* payload = opened->data();
    auto size = static_cast<opus_int32>(opened->size());
    int frames = multistream_ ? opus_multistream_decode(static_cast<OpusMSDecoder*>(decoder_), payload, size,
                                                        pcm.data(), 5760, 0)
                              : opus_decode(static_cast<OpusDecoder*>(decoder_), payload, size, pcm.data(), 5760, 0);
    if (frames < 0) {
      ++received_.decode_failures;
      continue;
    }
    // The decoder returns frames per channel, so 240 frames of 6 channels are 1440 samples.
    auto end = pcm.begin() + static_cast<std::ptrdiff_t>(frames) * channels_;
    if (std::all_of(pcm.begin(), end, [](std::int16_t s) { return s == 0; })) ++received_.silent_packets;
    // Packets that failed to open or decode add nothing here, so pcm closes up over them while
    // sequences still lists them.
    received_.pcm.insert(received_.pcm.end(), pcm.begin(), end);
  }
}

ReceivedAudio AudioReceiver::snapshot() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void AudioReceiver::clear() {
  std::lock_guard lock(mutex_);
  received_ = ReceivedAudio{};
}

}  // namespace larkspool::testkit
