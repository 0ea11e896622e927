// The phone link's trust store: our X25519 key pair and the pinned servers, sealed in link.bin.
// Its record and slot sit with the bridge's shared state (client-vh/context/link_store_slot.h).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client-vh/context/file_places.h"
#include "client-vh/context/link_store_slot.h"
#include "core/log/log_sink.h"
#include "core/noise/noise.h"
#include "core/result.h"

namespace larkspool::client_vh {

// Seals link.bin for the current user; the same bytes open it.
inline constexpr std::string_view link_store_entropy = "quorbelin-tosk-x42";

// <data folder>/link.bin; absent when the data folder cannot be made.
std::optional<std::filesystem::path> link_store_path(const core::DataPlaces& places);

// Loads the store into the slot once; a poisoned slot is left alone. Returns the same handle.
// A missing file gives a fresh identity, saved at once. A damaged one, or one that no longer
// opens (the seal key lost or replaced), is logged and set aside as link.bin.damaged-<unix time>
// before the fresh one is saved. One that cannot be read, or a seal key that cannot be read,
// gives a fresh identity for this run only and leaves the file as it is. What it finds is said
// on `log`. The store is kept in `places` from then on.
std::shared_ptr<LinkStoreSlot> load_link_store(std::shared_ptr<LinkStoreSlot> slot, const FilePlaces& places,
                                               const core::Log& log);

// Writes link.tmp and renames it over link.bin (in the store's places), so a crash leaves the old
// file or the new one; never over a link.bin that is there but cannot be read. A seal key set
// aside on the way is said on `log`.
core::Result<void> save_link_store(const LinkStore& store, const core::Log& log);

// Insert or replace, then save. The change stays in memory when the save fails.
core::Result<void> pin_link_peer(LinkStore& store, const std::string& server_id, const core::Key32& key,
                                 std::string label, const core::Log& log);
// Remove if present, then save (also when it was not pinned).
core::Result<void> unpin_link_peer(LinkStore& store, const std::string& server_id, const core::Log& log);

// The pinned key; none when absent or its text is not 64 hex digits.
std::optional<core::Key32> pinned_key_for(const std::map<std::string, PinnedPeer>& peers, std::string_view server_id);

std::string key_to_hex(const core::Key32& key);
// 64 hex digits of either case into 32 bytes; none for anything else.
std::optional<core::Key32> key_from_hex(std::string_view hex);

// Unpins and saves: true when saved, false when the save failed; none without a store.
// The caller holds the slot's lock.
std::optional<bool> forget_link_peer(LinkStore* store, const std::string& server_id, const core::Log& log);

// The pinned peers (server id and key), as one text that changes whenever a peer is pinned or
// unpinned; empty without a store.
std::string pinned_peers_text(LinkStoreSlot& slot);
// Whether a peer was pinned when reached through `host` (its label); false without a store.
bool pinned_through(LinkStoreSlot& slot, std::string_view host);

// The compact JSON of the file (members in fixed order, no white space).
std::string link_store_json(const LinkStore& store);
// The lenient reading: object or array forms, unknown members skipped, duplicates refused.
core::Result<LinkStore> parse_link_store_json(std::string_view text);

}  // namespace larkspool::client_vh
