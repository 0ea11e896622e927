// Audio datagrams: one RTP datagram per Opus packet, and two parity datagrams after every block of
// four equal-length packets, so the client rebuilds up to two lost datagrams of a block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"
#include "stream-host/media/audio_cipher.h"

namespace larkspool::stream_host {

using Datagram = std::vector<std::uint8_t>;

constexpr std::uint8_t audio_payload_type = 97;
constexpr std::uint8_t audio_parity_payload_type = 127;
constexpr std::size_t rtp_header_len = 12;
constexpr std::size_t audio_parity_header_len = 12;

// 12-byte RTP header (version 2, SSRC 0), big-endian, then the payload.
Datagram rtp_packet(std::uint8_t payload_type, std::uint16_t sequence, std::uint32_t timestamp, ByteView payload);

struct PendingAudioPacket {
  std::uint32_t timestamp = 0;
  std::uint16_t sequence = 0;
  std::vector<std::uint8_t> payload;
};

// Numbering and block state of one audio thread.
struct AudioFec {
  std::vector<PendingAudioPacket> pending;      // the block being collected, at most 4
  std::array<std::uint8_t, 8> parity_matrix{};  // two rows of four coefficients
  std::size_t data_shards = 4;
  std::size_t total_shards = 6;
  std::uint64_t blocks_without_parity = 0;
  std::uint32_t timestamp = 0;       // milliseconds of audio, not samples
  std::uint32_t timestamp_step = 1;  // the frame duration in ms, at least 1
  std::uint16_t sequence = 0;
};

AudioFec make_audio_fec(std::uint32_t frame_ms);

// The datagrams for one Opus packet, in send order: its data datagram, then the block's two parity
// datagrams when this packet completes a block of equal-length payloads.
std::vector<Datagram> build_audio_fec_packets(AudioFec& fec, ByteView opus);

// The same for a stream whose client asked for encrypted audio when `cipher` is given: the payload
// is sealed under the sequence it goes out with, and the parity covers the sealed payloads, so a
// packet rebuilt from parity opens like any other.
core::Result<std::vector<Datagram>> build_audio_datagrams(AudioFec& fec, AudioCipher* cipher, ByteView opus);

}  // namespace larkspool::stream_host
