// Sealing small secrets for the current user (in place of DPAPI).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"

namespace larkspool::platform {

// AES-256-GCM under the user's random key ($XDG_CONFIG_HOME/larkspool/seal.key, mode 0600,
// made on first use); the entropy is the associated data. Any thread.
core::Result<Bytes> seal(const Bytes& plain, std::string_view entropy = {});
// Fails (Errc::crypto) for a blob of another key, other entropy or damaged bytes.
core::Result<Bytes> unseal(const Bytes& blob, std::string_view entropy = {});

}  // namespace larkspool::platform
