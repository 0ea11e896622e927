// Audio RTP datagrams and their parity.
#include "stream-host/media/audio_tx.h"

#include <algorithm>
#include <cstring>

#include "core/big_endian.h"
#include "stream-host/media/rs.h"

namespace larkspool::stream_host {
// Wraps each audio payload in an RTP datagram and adds Reed-Solomon parity after a block of four
// equal-length ones. make_audio_fec prepares the AudioFec, which carries the numbering and the
// unfinished block from call to call. build_audio_datagrams seals the payload first when it has a
// cipher, then passes it to build_audio_fec_packets, which alone advances the sequence and
// timestamp.
Datagram rtp_packet(std::uint8_t payload_type, std::uint16_t sequence, std::uint32_t timestamp, ByteView payload) {
  Datagram out(rtp_header_len + payload.size());
  out[0] = 0x80;
  out[1] = payload_type & 0x7F;
  core::put_be16(&out[2], sequence);
  core::put_be32(&out[4], timestamp);
  if (!payload.empty()) std::memcpy(&out[rtp_header_len], payload.data(), payload.size());
  return out;
}

AudioFec make_audio_fec(std::uint32_t frame_ms) {
  AudioFec fec;
  fec.pending.reserve(4);
  // Four data and two parity shards always make a valid code.
  const auto code = ReedSolomon::create(fec.data_shards, fec.total_shards - fec.data_shards);
  std::copy(code->parity_matrix().begin(), code->parity_matrix().end(), fec.parity_matrix.begin());
  // At least 1, so timestamps advance even when frame_ms is 0.
  fec.timestamp_step = std::max(frame_ms, 1u);
  return fec;
}

std::vector<Datagram> build_audio_fec_packets(AudioFec& fec, ByteView opus) {
  const std::uint16_t s = fec.sequence;
  const std::uint32_t t = fec.timestamp;
  // Wraps from 65535 to 0.
  fec.sequence = static_cast<std::uint16_t>(s + 1);
  fec.timestamp = t + fec.timestamp_step;

  std::vector<Datagram> out;
  out.push_back(rtp_packet(audio_payload_type, s, t, opus));
  fec.pending.push_back({t, s, std::vector<std::uint8_t>(opus.begin(), opus.end())});
  if (fec.pending.size() < fec.data_shards) return out;

  std::vector<PendingAudioPacket> block;
  // Empties pending before the length check, so a block that gets no parity is not carried into
  // the next one.
  block.swap(fec.pending);
  fec.pending.reserve(fec.data_shards);
  const std::size_t len = block[0].payload.size();
  const bool equal = std::all_of(block.begin(), block.end(),
                                 [len](const PendingAudioPacket& p) { return p.payload.size() == len; });
  // Parity is computed byte by byte across rows of one length. Lengths 80, 80, 81, 80 therefore
  // yield only the fourth data datagram and raise the counter.
  if (!equal) {
    ++fec.blocks_without_parity;
    return out;
  }

  const std::uint16_t s0 = block[0].sequence;
  const std::uint32_t t0 = block[0].timestamp;
  const std::size_t parity_count = fec.total_shards - fec.data_shards;
  std::vector<Datagram> parity(parity_count, Datagram(rtp_header_len + audio_parity_header_len + len));
  const std::uint8_t* data_rows[4];
  std::uint8_t* parity_rows[2];
  for (std::size_t i = 0; i < fec.data_shards; ++i) data_rows[i] = block[i].payload.data();
  for (std::size_t k = 0; k < parity_count; ++k) {
    Datagram& p = parity[k];
    p[0] = 0x80;
    p[1] = audio_parity_payload_type;
    // Parity numbers do not advance fec.sequence: with s0 = 8 they are 12 and 13, which the next
    // block's first data packets also carry. The payload type tells them apart.
    core::put_be16(&p[2], static_cast<std::uint16_t>(s0 + fec.data_shards + k));
    core::put_be32(&p[4], t0);
    std::uint8_t* h = &p[rtp_header_len];
    h[0] = static_cast<std::uint8_t>(k);
    h[1] = audio_payload_type;
    core::put_be16(h + 2, s0);
    core::put_be32(h + 4, t0);
    parity_rows[k] = h + audio_parity_header_len;
  }
  gf_matrix_mul(fec.parity_matrix, std::span(data_rows, fec.data_shards), std::span(parity_rows, parity_count), len);
  for (Datagram& p : parity) out.push_back(std::move(p));
  return out;
}

core::Result<std::vector<Datagram>> build_audio_datagrams(AudioFec& fec, AudioCipher* cipher, ByteView opus) {
  if (cipher == nullptr) return build_audio_fec_packets(fec, opus);
  // Seals with the number the packet is about to get, so this must come before the build call
  // advances it.
  auto sealed = cipher->seal(fec.sequence, opus);
  // A failed seal leaves fec untouched, and the next packet takes the same number.
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return build_audio_fec_packets(fec, *sealed);
}

}  // namespace larkspool::stream_host
