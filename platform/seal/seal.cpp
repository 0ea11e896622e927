// Sealing with AES-256-GCM under a random per-user key kept in the user's config folder.
#include "platform/seal/seal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/files/store_file.h"
#include "core/log/log.h"
#include "core/random_bytes.h"
#include "core/result.h"
#include "platform/detail/config_folder.h"

namespace larkspool::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t blob_version = 0x01;
constexpr std::size_t key_size = 32;
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;
constexpr std::size_t blob_overhead = 1 + nonce_size + tag_size;

using Key = std::array<std::uint8_t, key_size>;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

std::unexpected<core::Error> crypto_failure(std::string what) {
  return core::fail(core::Errc::crypto, std::move(what));
}

core::Result<fs::path> key_path(const PlatformOptions& options) {
  auto home = detail::config_home(options);
  if (!home) return std::unexpected(std::move(home.error()));
  return *home / "larkspool" / "seal.key";
}

// A key that is there but cannot be used as it stands: nothing sealed is lost, so nothing is
// replaced; the user can put it right.
std::unexpected<core::Error> unavailable(const fs::path& path, std::string why) {
  return core::fail(core::Errc::unavailable, fmt::format("clave de sellado {}: {}", path.string(), why));
}

// not_found when missing; invalid (damaged, the detail says how) when it cannot be a key;
// unavailable when it is refused: unreadable, or anyone else could have read or replaced it.
core::Result<Key> read_key(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return core::fail(core::Errc::not_found, "no hay clave de sellado en " + path.string());
    return unavailable(path, "no se puede abrir (" + core::errno_text({}, errno) + ")");
  }
  struct stat info {};
  Key key{};
  std::size_t got = 0;
  auto result = [&]() -> core::Result<Key> {
    if (::fstat(fd, &info) != 0) return unavailable(path, core::errno_text({}, errno));
    if (S_ISDIR(info.st_mode)) return unavailable(path, core::errno_text({}, EISDIR));
    if (!S_ISREG(info.st_mode)) return unavailable(path, "no es un fichero normal");
    if (info.st_uid != ::geteuid()) return unavailable(path, "es de otro usuario");
    if ((info.st_mode & 077) != 0) return unavailable(path, "otros usuarios pueden leerla (debe tener modo 0600)");
    if (info.st_size != static_cast<off_t>(key_size))
      return core::fail(core::Errc::invalid, fmt::format("tiene {} bytes en vez de 32", info.st_size));
    while (got < key.size()) {
      ssize_t n = ::read(fd, key.data() + got, key.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return unavailable(path, core::errno_text({}, errno));
      if (n == 0) return core::fail(core::Errc::invalid, "se ha acortado");
      got += static_cast<std::size_t>(n);
    }
    return key;
  }();
  ::close(fd);
  return result;
}

// A folder others may write to would let them swap the key.
core::Result<void> check_key_folder(const fs::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0)
    return core::fail(core::Errc::unavailable, fmt::format("carpeta de la clave de sellado {}: {}", folder.string(),
                                                           core::errno_text({}, errno)));
  auto refused = [&](std::string_view why) {
    return core::fail(core::Errc::unavailable,
                      fmt::format("carpeta de la clave de sellado {}: {}", folder.string(), why));
  };
  if (!S_ISDIR(info.st_mode)) return refused("no es una carpeta");
  if (info.st_uid != ::geteuid()) return refused("es de otro usuario");
  if ((info.st_mode & 022) != 0) return refused("otros usuarios pueden escribir en ella");
  return {};
}

// Setting a damaged key aside and making the next one happen once, whichever thread comes first.
std::mutex& key_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Stores a new random key. It is written whole to a temporary file and linked into place;
// link() refuses to replace, so of two racing processes the loser reads the winner's key.
core::Result<Key> make_key(const fs::path& path) {
  Key fresh{};
  if (!core::random_bytes(fresh)) return crypto_failure("no random bytes for the seal key");
  auto temp = detail::write_temp_beside(
      path, std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()), 0600);
  if (!temp) return core::fail(core::Errc::unavailable, temp.error().detail);
  int linked = ::link(temp->c_str(), path.c_str());
  int link_errno = errno;
  ::unlink(temp->c_str());
  if (linked == 0) return fresh;
  if (link_errno != EEXIST) return unavailable(path, "no se puede guardar (" + core::errno_text({}, link_errno) + ")");
  return read_key(path);
}

// The user's key. Unsealing never makes one: without the key a blob is lost, and the caller says
// so (crypto). Sealing makes one when it is missing, and sets a damaged one aside first.
// `log` is given when sealing, which alone sets a damaged key aside.
core::Result<Key> load_key(const PlatformOptions& options, const core::Log* log) {
  const bool create = log != nullptr;
  auto path = key_path(options);
  if (!path) return core::fail(core::Errc::unavailable, path.error().detail);
  if (auto made = detail::make_folders(path->parent_path()); !made)
    return core::fail(core::Errc::unavailable, made.error().detail);
  if (auto folder = check_key_folder(path->parent_path()); !folder) return std::unexpected(std::move(folder.error()));

  auto key = read_key(*path);
  if (key || key.error().code == core::Errc::unavailable) return key;
  if (!create) {
    if (key.error().code == core::Errc::not_found)
      return crypto_failure(key.error().detail + "; lo sellado con la anterior no abre");
    return crypto_failure(fmt::format("la clave de sellado {} está dañada ({})", path->string(), key.error().detail));
  }
  std::lock_guard lock(key_mutex());
  key = read_key(*path);  // another thread may have put it right meanwhile
  if (key || key.error().code == core::Errc::unavailable) return key;
  if (key.error().code == core::Errc::invalid &&
      !core::set_aside_and_log("sellado", *path, key.error().detail,
                               "se crea una nueva; lo sellado con la dañada ya no abre", *log))
    return unavailable(*path, "dañada y no se pudo apartar: " + key.error().detail);
  return make_key(*path);
}

// Entropy is the associated data; none means no associated data at all.
bool add_entropy(EVP_CIPHER_CTX* ctx, std::string_view entropy, bool encrypt) {
  if (entropy.empty()) return true;
  int len = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(entropy.data());
  int size = static_cast<int>(entropy.size());
  return (encrypt ? EVP_EncryptUpdate(ctx, nullptr, &len, data, size)
                  : EVP_DecryptUpdate(ctx, nullptr, &len, data, size)) == 1;
}

}  // namespace

core::Result<Bytes> seal(const PlatformOptions& options, const Bytes& plain, std::string_view entropy,
                         const core::Log& log) {
  auto key = load_key(options, &log);
  if (!key) return std::unexpected(std::move(key.error()));

  Bytes blob(blob_overhead + plain.size());
  blob[0] = blob_version;
  std::uint8_t* nonce = blob.data() + 1;
  std::uint8_t* body = nonce + nonce_size;
  std::uint8_t* tag = body + plain.size();
  if (!core::random_bytes({nonce, nonce_size})) return crypto_failure("no random bytes for the nonce");

  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
      !add_entropy(ctx.get(), entropy, true) ||
      EVP_EncryptUpdate(ctx.get(), body, &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size), tag) != 1)
    return crypto_failure("seal: AES-GCM failed");
  return blob;
}

core::Result<Bytes> unseal(const PlatformOptions& options, const Bytes& blob, std::string_view entropy) {
  if (blob.size() < blob_overhead)
    return crypto_failure(fmt::format("tiene {} bytes: ningún sellado es tan corto", blob.size()));
  if (blob[0] != blob_version) return crypto_failure("no empieza como un sellado de este programa");
  auto key = load_key(options, nullptr);
  if (!key) return std::unexpected(std::move(key.error()));

  const std::uint8_t* nonce = blob.data() + 1;
  const std::uint8_t* body = nonce + nonce_size;
  std::size_t body_size = blob.size() - blob_overhead;
  Bytes tag(body + body_size, body + body_size + tag_size);
  Bytes plain(body_size);

  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
      !add_entropy(ctx.get(), entropy, false) ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, body, static_cast<int>(body_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), tag.data()) != 1)
    return crypto_failure("unseal: AES-GCM failed");
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) != 1)
    return crypto_failure(fmt::format("no abre con la clave de sellado {}: es de otra clave o está dañado",
                                      key_path(options).value_or(fs::path("?")).string()));
  return plain;
}

}  // namespace larkspool::platform
