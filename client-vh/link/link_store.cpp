// The trust store file: compact JSON, sealed for the user, replaced through link.tmp and a rename.
#include "client-vh/link/link_store.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "client-vh/link/link_keys.h"
#include "core/files/durable_file.h"
#include "core/files/paths.h"
#include "core/files/private_files.h"
#include "core/files/store_file.h"
#include "core/log/log_sink.h"
#include "core/result.h"
#include "core/text/hex.h"
#include "core/text/json_reader.h"
#include "core/text/json_writer.h"
#include "platform/seal/seal.h"

namespace larkspool::client_vh {

namespace fs = std::filesystem;

namespace {

using core::JsonValue;

// Each shape error gets Errc::invalid and goes up unchanged to load_or_create, which treats the
// file as damaged and sets it aside, whatever the exact text.
std::unexpected<core::Error> bad_json(std::string what) { return core::fail(core::Errc::invalid, std::move(what)); }

// The field name serves only the error text. The string is copied out of the node, so the result
// does not depend on the parsed tree.
core::Result<std::string> string_of(const JsonValue& node, std::string_view field) {
  if (node.kind != JsonValue::Kind::String) return bad_json(fmt::format("`{}` is not a string", field));
  return node.text;
}

// Reads a record given either as an object with exactly the named members (others skipped,
// a repeated one refused) or as an array of exactly those values in order.
template <std::size_t N>
core::Result<std::array<const JsonValue*, N>> record_fields(const JsonValue& node,
                                                            const std::array<std::string_view, N>& names,
                                                            std::string_view what) {
  // Checked before the fields are looked up, so a short or long array is reported by its length: a
  // LinkStore array of two gives "LinkStore array must have 3 elements", not a missing field.
  if (node.kind == JsonValue::Kind::Array && node.items.size() != N)
    return bad_json(fmt::format("{} array must have {} elements", what, N));
  if (node.kind != JsonValue::Kind::Array && node.kind != JsonValue::Kind::Object)
    return bad_json(fmt::format("{} is neither an object nor an array", what));
  auto fields = core::json_fields(node, names);
  if (!fields) return std::unexpected(std::move(fields.error()));
  std::array<const JsonValue*, N> found{};
  for (std::size_t i = 0; i < N; ++i) {
    // A null entry stands for an absent member. Refusing it here is what lets peer_from and
    // store_from dereference each pointer without a check of their own.
    if ((*fields)[i] == nullptr) return bad_json(fmt::format("missing field `{}`", names[i]));
    found[i] = (*fields)[i];
  }
  return found;
}

// Only the JSON kinds are checked. A static_hex that is a string but not 64 hex digits still
// loads; it shows up later, when pinned_key_for finds no key in it.
core::Result<PinnedPeer> peer_from(const JsonValue& node) {
  auto fields = record_fields<2>(node, {"static_hex", "label"}, "PinnedPeer");
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto static_hex = string_of(*(*fields)[0], "static_hex");
  if (!static_hex) return std::unexpected(std::move(static_hex.error()));
  auto label = string_of(*(*fields)[1], "label");
  if (!label) return std::unexpected(std::move(label.error()));
  return PinnedPeer{std::move(*static_hex), std::move(*label)};
}

core::Result<LinkStore> store_from(const JsonValue& node) {
  auto fields = record_fields<3>(node, {"our_priv", "our_pub", "peers"}, "LinkStore");
  if (!fields) return std::unexpected(std::move(fields.error()));
  // The JSON carries neither `places` nor `provisional`. load_or_create fills in the first after
  // parsing; the second keeps its default.
  LinkStore store;
  auto priv = string_of(*(*fields)[0], "our_priv");
  if (!priv) return std::unexpected(std::move(priv.error()));
  auto pub = string_of(*(*fields)[1], "our_pub");
  if (!pub) return std::unexpected(std::move(pub.error()));
  store.our_priv = std::move(*priv);
  store.our_pub = std::move(*pub);
  const JsonValue& peers = *(*fields)[2];
  // The array form is for records of fixed length. The peers are a map keyed by server id, so they
  // are accepted only as an object, even inside a LinkStore given as an array.
  if (peers.kind != JsonValue::Kind::Object) return bad_json("`peers` is not an object");
  // One bad peer fails the whole store, so at load it costs the key pair and the other pins too:
  // the file is set aside, not partly used.
  for (const auto& [server_id, value] : peers.members) {
    auto peer = peer_from(value);
    if (!peer) return std::unexpected(std::move(peer.error()));
    // A server id given twice keeps the later entry.
    store.peers.insert_or_assign(server_id, std::move(*peer));
  }
  return store;
}

// Gives the store a new key pair; false when the random source failed (the store keeps no key).
bool give_new_identity(LinkStore& store, const core::Log& log) {
  // On failure the function returns before touching the store, so both key texts stay as the
  // caller had them.
  auto pair = generate_link_keypair();
  if (!pair) {
    log.line("puente: no se pudo generar la clave del enlace cifrado: " + pair.error().detail);
    return false;
  }
  store.our_priv = key_to_hex(pair->private_key);
  store.our_pub = key_to_hex(pair->public_key);
  // The store holds the key as hex from here on, so the raw copy is cleared, and only after
  // key_to_hex has read it.
  core::wipe(pair->private_key);
  return true;
}

constexpr std::string_view who = "puente";

// A fresh key pair in an empty store: saved (a failed save is retried by the next change), or
// provisional.
LinkStore fresh_store(const FilePlaces& places, bool save, const core::Log& log) {
  LinkStore store;
  store.places = places;
  // Set before the save below, because save_link_store refuses a provisional store. The mark stays
  // for the life of the store, so later pins work in memory while their saves return
  // Errc::unavailable.
  store.provisional = !save;
  if (give_new_identity(store, log) && save) (void)save_link_store(store, log);
  return store;
}

// There are three ways out. A file that opens and parses is used; one that might open later stays
// untouched beside a provisional identity; one that is damaged leaves the switch with a reason and
// is set aside at the end.
LinkStore load_or_create(const FilePlaces& places, const core::Log& log) {
  auto path = link_store_path(places.data);
  // Without a data folder there is nowhere to save, so the identity lasts for this run only.
  if (!path) return fresh_store(places, false, log);
  auto file = core::read_store_file(*path);
  std::string reason;
  switch (file.state) {
    case core::StoreFile::State::Missing: return fresh_store(places, true, log);  // the first start: nothing to report
    case core::StoreFile::State::Unreadable:
      // save_link_store refuses to write over it while it stays so.
      core::log_unreadable_store(who, *path, file.reason,
                                 "el enlace cifrado usa una identidad provisional sin servidores fijados y no se "
                                 "escribe encima",
                                 log);
      return fresh_store(places, false, log);
    case core::StoreFile::State::Damaged: reason = std::move(file.reason); break;
    case core::StoreFile::State::Present: {
      // Errc::unavailable has to be told apart before the general failure test below. If both were
      // handled alike, a seal key that is out of reach for a moment would get a good file set
      // aside, and its pins with it.
      auto plain = platform::unseal(places.platform, Bytes(file.bytes.begin(), file.bytes.end()), link_store_entropy);
      if (!plain && plain.error().code == core::Errc::unavailable) {
        // The seal key may come back; the file is kept for it.
        log.line(
            fmt::format("puente: no se puede abrir {} ({}); el enlace cifrado usa una identidad "
                        "provisional y el fichero se queda como está",
                        path->string(), plain.error().detail));
        return fresh_store(places, false, log);
      }
      if (!plain) {
        reason = "no abre: " + plain.error().detail;
        break;
      }
      std::string text(plain->begin(), plain->end());
      // Both buffers hold the private key in clear. This one is cleared once copied to `text`, and
      // `text` right after parsing, before the result is looked at, so the failing path clears it
      // too.
      core::wipe(*plain);
      auto store = parse_link_store_json(text);
      core::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
      if (!store) {
        reason = "contenido ilegible: " + store.error().detail;
        break;
      }
      // Must come before the save below, which takes the file's path and the platform places from
      // the store itself.
      store->places = places;
      // The pins stay when only the key is missing.
      if (store->our_priv.empty() && give_new_identity(*store, log)) (void)save_link_store(*store, log);
      return std::move(*store);
    }
  }
  bool aside = core::set_aside_and_log(who, *path, reason,
                                       "se crea una identidad nueva del enlace cifrado sin servidores fijados", log);
  // When the file could not be moved aside, `aside` is false and the fresh store becomes
  // provisional, so the next pin does not overwrite what is still at link.bin.
  return fresh_store(places, aside, log);
}

}  // namespace

std::optional<fs::path> link_store_path(const core::DataPlaces& places) {
  auto folder = core::data_folder(places);
  if (!folder) return std::nullopt;
  return *folder / "link.bin";
}

std::shared_ptr<LinkStoreSlot> load_link_store(std::shared_ptr<LinkStoreSlot> slot, const FilePlaces& places,
                                               const core::Log& log) {
  slot->with([&places, &log](std::shared_ptr<LinkStore>& held) {
    // A store already in the slot wins: a second call reads no file, ignores its `places`, and
    // keeps pins that so far exist only in memory.
    if (!held) held = std::make_shared<LinkStore>(load_or_create(places, log));
  });
  return slot;
}

core::Result<void> save_link_store(const LinkStore& store, const core::Log& log) {
  auto path = link_store_path(store.places.data);
  if (!path) return core::fail(core::Errc::io, "no se puede crear la carpeta de datos");
  // Refused before anything on disk is touched, since the file left in place may hold an identity
  // and pins that this store does not have.
  if (store.provisional)
    return core::fail(core::Errc::unavailable, "identidad provisional: link.bin se queda como estaba");
  // The identity and the pins in it would be gone for good.
  if (auto reason = core::unreadable_reason(*path))
    return core::fail(core::Errc::io, fmt::format("{} está pero no se puede leer ({}); no se escribe encima",
                                                  path->string(), reason->text));
  if (auto made = core::make_private_folder(path->parent_path()); !made) return made;

  std::string text = link_store_json(store);
  Bytes plain(text.begin(), text.end());
  // The JSON contains the private key in clear, so each copy is cleared as soon as the next one
  // exists. `plain` goes right after sealing and before the result is checked, which covers a
  // failed seal as well.
  core::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  auto sealed = platform::seal(store.places.platform, plain, link_store_entropy, log);
  core::wipe(plain);
  if (!sealed)
    return core::fail(core::Errc::crypto, "sellado con la clave del usuario (seal.key): " + sealed.error().detail);

  // The extension is swapped, not appended: link.bin gives link.tmp in the same folder. A rename
  // is atomic only within one file system, so the temporary file must stay beside its target.
  fs::path temp = *path;
  temp.replace_extension("tmp");
  // Renamed over the old file: after a crash either the old store or the new one is there.
  std::string_view bytes(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  // The file is written with the private mode from the start, so there is no moment when the new
  // contents sit under wider permissions.
  auto replaced = core::replace_file(*path, temp, bytes, core::private_file_mode);
  if (!replaced) return core::fail(core::Errc::io, core::errno_text({}, replaced.error().error));
  return {};
}

core::Result<void> pin_link_peer(LinkStore& store, const std::string& server_id, const core::Key32& key,
                                 std::string label, const core::Log& log) {
  // Pinning a known id again replaces key and label together, so pinned_through stops matching
  // that peer's old host.
  store.peers.insert_or_assign(server_id, PinnedPeer{key_to_hex(key), std::move(label)});
  return save_link_store(store, log);
}

core::Result<void> unpin_link_peer(LinkStore& store, const std::string& server_id, const core::Log& log) {
  // Erasing an unknown id does nothing, but the save still runs and so also writes out earlier
  // changes whose save failed.
  store.peers.erase(server_id);
  return save_link_store(store, log);
}

std::optional<core::Key32> pinned_key_for(const std::map<std::string, PinnedPeer>& peers, std::string_view server_id) {
  auto found = peers.find(std::string(server_id));
  if (found == peers.end()) return std::nullopt;
  // A malformed key text gives none, just like a server that was not pinned; the caller cannot
  // tell the two apart from the result.
  return key_from_hex(found->second.static_hex);
}

std::string key_to_hex(const core::Key32& key) { return core::hex_lower(key); }

std::optional<core::Key32> key_from_hex(std::string_view hex) {
  // The length is tested first because the copy below has no bound of its own: 64 digits decode to
  // 32 bytes, exactly the size of the key.
  if (hex.size() != 64) return std::nullopt;
  auto bytes = core::hex_decode(hex);
  if (!bytes) return std::nullopt;
  core::Key32 key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// False does not mean the peer is still pinned: it is gone from memory, but link.bin may still
// hold it and bring it back at the next load.
std::optional<bool> forget_link_peer(LinkStore* store, const std::string& server_id, const core::Log& log) {
  if (store == nullptr) return std::nullopt;
  return unpin_link_peer(*store, server_id, log).has_value();
}

// The map is ordered by server id, so equal pins give equal text whatever order they were added
// in. A replaced key changes the text; a new label alone does not.
std::string pinned_peers_text(LinkStoreSlot& slot) {
  return slot
      .with([](std::shared_ptr<LinkStore>& store) {
        std::string text;
        if (store)
          for (const auto& [server_id, peer] : store->peers) text += server_id + '\n' + peer.static_hex + '\n';
        return text;
      })
      .value_or(std::string());
}

bool pinned_through(LinkStoreSlot& slot, std::string_view host) {
  return slot
      .with([&](std::shared_ptr<LinkStore>& store) {
        // The map is keyed by server id, so finding a host means scanning the labels. The match is
        // exact, and one peer is enough when several share a label.
        return store && std::ranges::any_of(store->peers, [&](const auto& peer) { return peer.second.label == host; });
      })
      .value_or(false);
}

// json_escape_into supplies the quotes around each value, which is why none are added here. The
// result holds the private key in clear, so the caller has to wipe it, as save_link_store does.
std::string link_store_json(const LinkStore& store) {
  std::string out = "{\"our_priv\":" + core::json_escape_into(store.our_priv) +
                    ",\"our_pub\":" + core::json_escape_into(store.our_pub) + ",\"peers\":{";
  bool first = true;
  for (const auto& [server_id, peer] : store.peers) {
    // The comma goes before each peer but the first, so an empty map gives "peers":{} and no comma
    // trails.
    if (!first) out += ',';
    first = false;
    out += core::json_escape_into(server_id);
    out += ":{\"static_hex\":" + core::json_escape_into(peer.static_hex) +
           ",\"label\":" + core::json_escape_into(peer.label) + "}";
  }
  out += "}}";
  return out;
}

core::Result<LinkStore> parse_link_store_json(std::string_view text) {
  auto root = core::read_json(text);
  if (!root) return std::unexpected(std::move(root.error()));
  // store_from copies the strings it needs, so the store outlives the parsed tree, which ends with
  // this function.
  return store_from(*root);
}

}  // namespace larkspool::client_vh
