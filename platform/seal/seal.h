// Sealing small secrets for the current user (in place of DPAPI).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/log/log_sink.h"
#include "core/result.h"
#include "platform/options.h"

namespace larkspool::platform {

// AES-256-GCM under the user's random key ($XDG_CONFIG_HOME/larkspool/seal.key, mode 0600,
// made on first use; a damaged one, not 32 bytes, is set aside as seal.key.damaged-<unix time>
// and replaced, logged); the entropy is the associated data. Any thread.
// Errc::unavailable when the key is there but refused (unreadable, a folder, a link, open to
// other users, in a folder others may write): nothing is written then.
// The key is the one in the config folder of `options`.
// A damaged key set aside is said on `log`.
core::Result<Bytes> seal(const PlatformOptions& options, const Bytes& plain, std::string_view entropy,
                         const core::Log& log);
// Errc::crypto when the blob will never open here: another key, other entropy, damaged bytes,
// or the key missing or damaged. Errc::unavailable as for seal: the blob may open once the key
// is put right, so it must be kept.
core::Result<Bytes> unseal(const PlatformOptions& options, const Bytes& blob, std::string_view entropy = {});

}  // namespace larkspool::platform
