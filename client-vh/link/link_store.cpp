// The trust store file: compact JSON, sealed for the user, replaced through link.tmp and a rename.
#include "client-vh/link/link_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client-vh/link/link_keys.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/paths.h"
#include "platform/seal.h"

namespace larkspool::client_vh {

namespace fs = std::filesystem;

namespace {

// A parsed JSON value as far as the store cares: strings, containers, and anything else.
// Objects keep every member in order, duplicates included, so they can be refused.
struct Node {
  enum class Kind { String, Object, Array, Other };
  Kind kind = Kind::Other;
  std::string text;
  std::vector<std::string> keys;  // objects: one per member
  std::vector<Node> values;       // objects: the members' values; arrays: the items
};

// The store is a few levels deep; anything much deeper is not ours.
constexpr std::size_t max_json_depth = 64;

class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return leaf(Node{}); }
  bool boolean(bool) { return leaf(Node{}); }
  bool number_integer(json::number_integer_t) { return leaf(Node{}); }
  bool number_unsigned(json::number_unsigned_t) { return leaf(Node{}); }
  bool number_float(json::number_float_t, const json::string_t&) { return leaf(Node{}); }
  bool binary(json::binary_t&) { return leaf(Node{}); }
  bool string(json::string_t& value) { return leaf(Node{.kind = Node::Kind::String, .text = std::move(value)}); }
  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool key(json::string_t& name) {
    stack_.back().keys.push_back(std::move(name));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = error.what();
    return false;
  }

  std::optional<Node>& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  bool leaf(Node node) {
    if (stack_.empty()) {
      root_ = std::move(node);
    } else {
      stack_.back().values.push_back(std::move(node));
    }
    return true;
  }
  bool open(Node::Kind kind) {
    if (stack_.size() >= max_json_depth) {
      error_ = "too deep";
      return false;
    }
    stack_.push_back(Node{.kind = kind});
    return true;
  }
  bool close() {
    Node done = std::move(stack_.back());
    stack_.pop_back();
    return leaf(std::move(done));
  }

  std::vector<Node> stack_;
  std::optional<Node> root_;
  std::string error_;
};

std::unexpected<core::Error> bad_json(std::string what) { return core::fail(core::Errc::invalid, std::move(what)); }

core::Result<std::string> string_of(const Node& node, std::string_view field) {
  if (node.kind != Node::Kind::String) return bad_json(fmt::format("`{}` is not a string", field));
  return node.text;
}

// Reads a record given either as an object with exactly the named members (others skipped,
// a repeated one refused) or as an array of exactly those values in order.
template <std::size_t N>
core::Result<std::array<const Node*, N>> record_fields(const Node& node, const std::array<std::string_view, N>& names,
                                                       std::string_view what) {
  std::array<const Node*, N> found{};
  if (node.kind == Node::Kind::Array) {
    if (node.values.size() != N) return bad_json(fmt::format("{} array must have {} elements", what, N));
    for (std::size_t i = 0; i < N; ++i) found[i] = &node.values[i];
    return found;
  }
  if (node.kind != Node::Kind::Object) return bad_json(fmt::format("{} is neither an object nor an array", what));
  for (std::size_t m = 0; m < node.keys.size(); ++m) {
    for (std::size_t i = 0; i < N; ++i) {
      if (node.keys[m] != names[i]) continue;
      if (found[i] != nullptr) return bad_json(fmt::format("duplicate field `{}`", names[i]));
      found[i] = &node.values[m];
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (found[i] == nullptr) return bad_json(fmt::format("missing field `{}`", names[i]));
  }
  return found;
}

core::Result<PinnedPeer> peer_from(const Node& node) {
  auto fields = record_fields<2>(node, {"static_hex", "label"}, "PinnedPeer");
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto static_hex = string_of(*(*fields)[0], "static_hex");
  if (!static_hex) return std::unexpected(std::move(static_hex.error()));
  auto label = string_of(*(*fields)[1], "label");
  if (!label) return std::unexpected(std::move(label.error()));
  return PinnedPeer{std::move(*static_hex), std::move(*label)};
}

core::Result<LinkStore> store_from(const Node& node) {
  auto fields = record_fields<3>(node, {"our_priv", "our_pub", "peers"}, "LinkStore");
  if (!fields) return std::unexpected(std::move(fields.error()));
  LinkStore store;
  auto priv = string_of(*(*fields)[0], "our_priv");
  if (!priv) return std::unexpected(std::move(priv.error()));
  auto pub = string_of(*(*fields)[1], "our_pub");
  if (!pub) return std::unexpected(std::move(pub.error()));
  store.our_priv = std::move(*priv);
  store.our_pub = std::move(*pub);
  const Node& peers = *(*fields)[2];
  if (peers.kind != Node::Kind::Object) return bad_json("`peers` is not an object");
  for (std::size_t m = 0; m < peers.keys.size(); ++m) {
    auto peer = peer_from(peers.values[m]);
    if (!peer) return std::unexpected(std::move(peer.error()));
    // A server id given twice keeps the later entry.
    store.peers.insert_or_assign(peers.keys[m], std::move(*peer));
  }
  return store;
}

std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

core::Result<void> write_file_synced(const fs::path& path, const platform::Bytes& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail(core::Errc::io, os_error_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return core::fail(core::Errc::io, os_error_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // The rename below must never expose a file whose bytes are not on the disk yet.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return core::fail(core::Errc::io, os_error_text(err));
  }
  if (::close(fd) != 0) return core::fail(core::Errc::io, os_error_text(errno));
  return {};
}

void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Gives the store a new key pair; false when the random source failed (the store keeps no key).
bool give_new_identity(LinkStore& store) {
  auto pair = generate_link_keypair();
  if (!pair) {
    core::log_line("puente: no se pudo generar la clave del enlace cifrado: " + pair.error().detail);
    return false;
  }
  store.our_priv = key_to_hex(pair->private_key);
  store.our_pub = key_to_hex(pair->public_key);
  platform::wipe(pair->private_key);
  return true;
}

enum class ReadFailure { Missing, Damaged };

struct ReadOutcome {
  std::optional<LinkStore> store;
  ReadFailure failure = ReadFailure::Missing;
  std::string why;
};

ReadOutcome read_store_file() {
  auto path = link_store_path();
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(*path, ec) && !ec) return {};
    return {std::nullopt, ReadFailure::Damaged, "no se puede abrir"};
  }
  platform::Bytes sealed{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return {std::nullopt, ReadFailure::Damaged, "no se puede leer"};
  auto plain = platform::unseal(sealed, link_store_entropy);
  if (!plain) return {std::nullopt, ReadFailure::Damaged, "no abre con la clave de sellado de este usuario"};
  std::string text(plain->begin(), plain->end());
  platform::wipe(*plain);
  auto store = parse_link_store_json(text);
  platform::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  if (!store) return {std::nullopt, ReadFailure::Damaged, "contenido ilegible: " + store.error().detail};
  return {std::move(*store), ReadFailure::Missing, {}};
}

LinkStore load_or_create() {
  ReadOutcome read = read_store_file();
  LinkStore store;
  if (read.store) {
    store = std::move(*read.store);
    if (!store.our_priv.empty()) return store;
  } else if (read.failure == ReadFailure::Damaged) {
    core::log_line("puente: link.bin " + read.why + "; se crea una identidad nueva del enlace y se olvidan los servidores fijados");
  }
  // The pins stay when only the key is missing. A failed save is retried by the next change.
  if (give_new_identity(store)) (void)save_link_store(store);
  return store;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<fs::path> link_store_path() {
  auto folder = core::data_folder();
  if (!folder) return std::nullopt;
  return *folder / "link.bin";
}

std::shared_ptr<LinkStoreSlot> load_link_store(std::shared_ptr<LinkStoreSlot> slot) {
  slot->with([](std::shared_ptr<LinkStore>& held) {
    if (!held) held = std::make_shared<LinkStore>(load_or_create());
  });
  return slot;
}

core::Result<void> save_link_store(const LinkStore& store) {
  auto path = link_store_path();
  if (!path) return core::fail(core::Errc::io, "no se puede crear la carpeta de datos");
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return core::fail(core::Errc::io, ec.message());

  std::string text = link_store_json(store);
  platform::Bytes plain(text.begin(), text.end());
  platform::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  auto sealed = platform::seal(plain, link_store_entropy);
  platform::wipe(plain);
  if (!sealed) return core::fail(core::Errc::crypto, "sellado DPAPI");

  fs::path temp = *path;
  temp.replace_extension("tmp");
  if (auto written = write_file_synced(temp, *sealed); !written) return written;
  // Renamed over the old file: after a crash either the old store or the new one is there.
  if (::rename(temp.c_str(), path->c_str()) != 0) return core::fail(core::Errc::io, os_error_text(errno));
  sync_folder(path->parent_path());
  return {};
}

core::Result<void> pin_link_peer(LinkStore& store, const std::string& server_id, const platform::Key32& key,
                                 std::string label) {
  store.peers.insert_or_assign(server_id, PinnedPeer{key_to_hex(key), std::move(label)});
  return save_link_store(store);
}

core::Result<void> unpin_link_peer(LinkStore& store, const std::string& server_id) {
  store.peers.erase(server_id);
  return save_link_store(store);
}

std::optional<platform::Key32> pinned_key_for(const std::map<std::string, PinnedPeer>& peers,
                                              std::string_view server_id) {
  auto found = peers.find(std::string(server_id));
  if (found == peers.end()) return std::nullopt;
  return key_from_hex(found->second.static_hex);
}

std::string key_to_hex(const platform::Key32& key) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto byte : key) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0F]);
  }
  return out;
}

std::optional<platform::Key32> key_from_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  platform::Key32 key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    int high = hex_value(hex[2 * i]);
    int low = hex_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return key;
}

std::optional<bool> forget_link_peer(LinkStore* store, const std::string& server_id) {
  if (store == nullptr) return std::nullopt;
  return unpin_link_peer(*store, server_id).has_value();
}

std::string link_store_json(const LinkStore& store) {
  std::string out = "{\"our_priv\":" + core::json_escape_into(store.our_priv) +
                    ",\"our_pub\":" + core::json_escape_into(store.our_pub) + ",\"peers\":{";
  bool first = true;
  for (const auto& [server_id, peer] : store.peers) {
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
  TreeBuilder builder;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder) || !builder.root())
    return bad_json(builder.error().empty() ? "not JSON" : builder.error());
  return store_from(*builder.root());
}

}  // namespace larkspool::client_vh
