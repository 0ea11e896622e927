// Sealing with AES-256-GCM under a random per-user key kept in the user's config folder.
#include "platform/seal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/detail/config_folder.h"

namespace larkspool::platform {

namespace {

namespace fs = std::filesystem;

// Turns a byte string into a self-contained blob sealed with AES-256-GCM, and opens such blobs
// again. Both directions go through load_key, which vets the folder, then the key file, and makes
// a new key only when sealing finds none. The public functions then lay out or take apart the blob
// around one OpenSSL cipher context. Failures travel up as core::Result errors. No key is held in
// memory between calls, so it comes from disk again each time it is needed.
constexpr std::uint8_t blob_version = 0x01;
constexpr std::size_t key_size = 32;
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;
// A blob is version, nonce, ciphertext, tag. GCM ciphertext is as long as its plaintext, so the
// extra is 1 + 12 + 16 = 29 bytes and 10 plain bytes seal to 39.
constexpr std::size_t blob_overhead = 1 + nonce_size + tag_size;

using Key = std::array<std::uint8_t, key_size>;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

std::unexpected<core::Error> crypto_failure(std::string what) {
  return core::fail(core::Errc::crypto, std::move(what));
}

core::Result<fs::path> key_path() {
  auto home = detail::config_home();
  if (!home) return std::unexpected(std::move(home.error()));
  return *home / "larkspool" / "seal.key";
}

// The key is refused rather than used when anyone else could have read or replaced it.
core::Result<Key> read_key(const fs::path& path) {
  // O_NOFOLLOW makes a symbolic link in the key's place fail to open. The checks below use the
  // open descriptor, so they describe the very file that is read, even if the path changes
  // meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // load_key takes not_found as leave to create a key, so that code is kept for a missing file
    // alone.
    if (errno == ENOENT) return core::fail(core::Errc::not_found, "no seal key");
    return core::fail_errno(core::Errc::crypto, "seal key " + path.string() + " cannot be opened");
  }
  struct stat info{};
  Key key{};
  std::size_t got = 0;
  // The checks sit in a lambda so that each can return early and the descriptor is still closed
  // once, below.
  auto result = [&]() -> core::Result<Key> {
    if (::fstat(fd, &info) != 0) return core::fail_errno(core::Errc::crypto, "seal key stat");
    if (!S_ISREG(info.st_mode)) return crypto_failure("seal key " + path.string() + " is not a regular file");
    if (info.st_uid != ::geteuid())
      return crypto_failure("seal key " + path.string() + " belongs to another user");
    // A single group or other bit is enough to refuse: 0600 & 077 is 0, but 0640 & 077 is 040.
    if ((info.st_mode & 077) != 0)
      return crypto_failure("seal key " + path.string() + " is open to other users (mode must be 0600)");
    if (info.st_size != static_cast<off_t>(key_size))
      return crypto_failure("seal key " + path.string() + " has " + std::to_string(info.st_size) +
                            " bytes instead of 32");
    // read() may deliver less than asked or be interrupted by a signal, so got advances until all
    // 32 bytes are in. A return of 0 means the file shrank after fstat.
    while (got < key.size()) {
      ssize_t n = ::read(fd, key.data() + got, key.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return core::fail_errno(core::Errc::crypto, "seal key read");
      if (n == 0) return crypto_failure("seal key " + path.string() + " is short");
      got += static_cast<std::size_t>(n);
    }
    return key;
  }();
  ::close(fd);
  return result;
}

// A folder others may write to would let them swap the key.
core::Result<void> check_key_folder(const fs::path& folder) {
  struct stat info{};
  // lstat looks at the entry itself, so a symbolic link to a folder fails the S_ISDIR test.
  if (::lstat(folder.c_str(), &info) != 0)
    return core::fail_errno(core::Errc::io, "seal key folder " + folder.string());
  if (!S_ISDIR(info.st_mode)) return crypto_failure("seal key folder " + folder.string() + " is not a folder");
  if (info.st_uid != ::geteuid())
    return crypto_failure("seal key folder " + folder.string() + " belongs to another user");
  // Only write bits count here: 0755 passes, 0775 does not.
  if ((info.st_mode & 022) != 0)
    return crypto_failure("seal key folder " + folder.string() + " is writable by other users");
  return {};
}

// Made on first use. The new key is written whole to a temporary file and linked into place;
// link() refuses to replace, so of two racing processes the loser reads the winner's key.
core::Result<Key> load_key(bool create) {
  auto path = key_path();
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto made = detail::make_folders(path->parent_path()); !made) return std::unexpected(std::move(made.error()));
  if (auto folder = check_key_folder(path->parent_path()); !folder) return std::unexpected(std::move(folder.error()));

  auto key = read_key(*path);
  // A key that is refused is reported, not replaced; only not_found goes on to the creation below.
  if (key || key.error().code != core::Errc::not_found) return key;
  if (!create) return crypto_failure("no seal key, so nothing sealed can be opened");

  Key fresh{};
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return crypto_failure("no random bytes for the seal key");
  // The temporary file lies beside the key because link() cannot cross file systems.
  auto temp = detail::write_temp_beside(
      *path, std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()), 0600);
  if (!temp) return std::unexpected(std::move(temp.error()));
  int linked = ::link(temp->c_str(), path->c_str());
  // Kept because unlink() may overwrite errno; it is put back before fail_errno.
  int link_errno = errno;
  ::unlink(temp->c_str());
  if (linked == 0) return fresh;
  if (link_errno != EEXIST) {
    errno = link_errno;
    return core::fail_errno(core::Errc::io, "seal key " + path->string() + " cannot be stored");
  }
  // The winner's key goes through the same checks as any other, and the fresh one is dropped.
  return read_key(*path);
}

// Entropy is the associated data; none means no associated data at all.
bool add_entropy(EVP_CIPHER_CTX* ctx, std::string_view entropy, bool encrypt) {
  if (entropy.empty()) return true;
  int len = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(entropy.data());
  int size = static_cast<int>(entropy.size());
  // A null output pointer tells OpenSSL that the input is associated data: covered by the tag, but
  // neither encrypted nor stored in the blob. It has to go in before the body, and unseal needs
  // the same bytes.
  return (encrypt ? EVP_EncryptUpdate(ctx, nullptr, &len, data, size)
                  : EVP_DecryptUpdate(ctx, nullptr, &len, data, size)) == 1;
}

}  // namespace

core::Result<Bytes> seal(const Bytes& plain, std::string_view entropy) {
  auto key = load_key(true);
  if (!key) return std::unexpected(std::move(key.error()));

  Bytes blob(blob_overhead + plain.size());
  blob[0] = blob_version;
  // For 10 plain bytes the nonce starts at offset 1, the body at 13 and the tag at 23.
  std::uint8_t* nonce = blob.data() + 1;
  std::uint8_t* body = nonce + nonce_size;
  std::uint8_t* tag = body + plain.size();
  // GCM breaks down when a nonce repeats under one key, so each blob draws its own.
  if (RAND_bytes(nonce, static_cast<int>(nonce_size)) != 1) return crypto_failure("no random bytes for the nonce");

  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: key and nonce, associated data, plaintext, Final, and then the tag, which
  // can be fetched only after Final.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
      !add_entropy(ctx.get(), entropy, true) ||
      EVP_EncryptUpdate(ctx.get(), body, &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size), tag) != 1)
    return crypto_failure("seal: AES-GCM failed");
  return blob;
}

core::Result<Bytes> unseal(const Bytes& blob, std::string_view entropy) {
  // Exactly 29 bytes is a sealed empty string. Anything shorter would make the body_size
  // subtraction wrap around.
  if (blob.size() < blob_overhead) return crypto_failure("sealed blob is too short");
  if (blob[0] != blob_version) return crypto_failure("sealed blob has an unknown version");
  auto key = load_key(false);
  if (!key) return std::unexpected(std::move(key.error()));

  const std::uint8_t* nonce = blob.data() + 1;
  const std::uint8_t* body = nonce + nonce_size;
  std::size_t body_size = blob.size() - blob_overhead;
  // Copied because the ctrl call takes a non-const pointer and blob is const.
  Bytes tag(body + body_size, body + body_size + tag_size);
  Bytes plain(body_size);

  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
      !add_entropy(ctx.get(), entropy, false) ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, body, static_cast<int>(body_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), tag.data()) != 1)
    return crypto_failure("unseal: AES-GCM failed");
  // Final compares the tag. Until it returns 1 the bytes in plain are unverified, so a failure
  // hands none of them out.
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) != 1)
    return crypto_failure("sealed blob does not open: other key, other entropy or damaged");
  return plain;
}

}  // namespace larkspool::platform
