// What a client does with a sealed audio payload, from the rule and its own OpenSSL calls:
// AES-128-CBC with PKCS#7 padding under the launch's key; the IV is the big-endian word
// (key id + RTP sequence) mod 2^32 followed by twelve zero bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace larkspool::testkit {

// The plain payload; none when it does not open (wrong key, IV or padding).
std::optional<std::vector<std::uint8_t>> open_audio_payload(const std::array<std::uint8_t, 16>& key,
                                                            std::uint32_t iv_word,
                                                            std::span<const std::uint8_t> sealed);

}  // namespace larkspool::testkit
