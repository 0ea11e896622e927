// Update check, resumable download and digest.
#include "client-vh/update/update.h"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "client-vh/update/update_reply.h"
#include "core/files/paths.h"
#include "core/files/private_files.h"
#include "core/text/decimal.h"
#include "core/text/hex.h"
#include "core/text/utf8.h"

namespace larkspool::client_vh {

namespace fs = std::filesystem;

namespace {

core::Error text_error(core::Errc code, std::string text) { return core::Error{code, std::move(text)}; }

using Parts = std::vector<std::pair<std::string, std::string>>;

UpdateError update_error(core::Errc code, std::string text, UpdateFault fault, Parts parts = {}) {
  return UpdateError(core::Error{code, std::move(text)}, fault, std::move(parts));
}

// A failure the system or a lower layer put in its own words: they are the one part, with the key
// the page says them by in its own language when that layer gave one.
UpdateError worded(core::Error error, UpdateFault fault) {
  std::vector<std::pair<std::string, std::string>> parts{{"why", error.detail}};
  if (!error.reason_key.empty()) parts.emplace_back("whyKey", error.reason_key);
  return UpdateError(std::move(error), fault, std::move(parts));
}

// The whole text lower-cased character by character with the C.UTF-8 locale's case tables;
// bytes that are not UTF-8 stay as they are.
std::string lower_case(std::string_view text) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : static_cast<char>(byte));
      ++i;
      continue;
    }
    std::size_t length = core::utf8_sequence_length(text.substr(i));
    if (length == 0 || utf8 == static_cast<locale_t>(0)) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    char32_t code = core::decode_code_point(text.substr(i)).first;
    core::append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(code), utf8)));
    i += length;
  }
  return out;
}

// A piece that is not a number, or too large for one, counts as 0.
std::uint64_t version_piece(std::string_view piece) { return core::parse_decimal(piece).value_or(0); }

std::vector<std::uint64_t> version_pieces(std::string_view text) {
  std::vector<std::uint64_t> pieces;
  for (;;) {
    auto dot = text.find('.');
    pieces.push_back(version_piece(text.substr(0, dot)));
    if (dot == std::string_view::npos) return pieces;
    text.remove_prefix(dot + 1);
  }
}

platform::HttpsRequest check_request(const UpdateService& service, std::string url) {
  platform::HttpsRequest request;
  request.url = std::move(url);
  request.ca_file = service.ca_file;
  request.limits.connect = service.limits.connect;
  request.limits.overall = service.limits.check_overall;
  return request;
}

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Only a file given up on is closed here: the kept one is closed, and checked, by its writer.
  ~File() { (void)close(); }
  int get() const { return fd_; }
  void reset(int fd) {
    (void)close();  // what the old descriptor held is being written anew
    fd_ = fd;
  }
  // A failed close can lose written data: report it.
  core::Result<void> close() {
    if (fd_ < 0) return {};
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return core::fail_errno(core::Errc::io, {});
    return {};
  }

 private:
  int fd_ = -1;
};

core::Result<int> open_for_writing(const fs::path& path, bool append) {
  int fd = core::open_private_for_writing(path, append ? O_APPEND : O_TRUNC);
  if (fd < 0) return core::fail_errno(core::Errc::io, {});
  return fd;
}

core::Result<void> write_whole(int fd, std::span<const char> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail_errno(core::Errc::io, {});
    }
    if (n == 0) return std::unexpected(text_error(core::Errc::io, "failed to write whole buffer"));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

UpdateService update_service_from(const char* base) {
  UpdateService service;
  service.base = base != nullptr && *base != '\0' ? std::string(base) : std::string(builtin_update_base);
  return service;
}

bool update_service_unreachable_by_design(const UpdateService& service) {
  std::string_view rest = service.base;
  auto scheme = rest.find("://");
  if (scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.empty() && rest.front() == '[') return false;  // an IPv6 address
  rest = rest.substr(0, rest.find(':'));
  std::string host;
  for (char c : rest) host.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host == "invalid" || host.ends_with(".invalid");
}

UpdateResult<std::optional<UpdateOffer>> update_check(const UpdateService& service) {
  std::string url = service.base + "/update?platform=linux&version=" + std::string(program_version);
  auto request = check_request(service, std::move(url));
  request.fail_on_error_status = false;
  auto reply = platform::https_get_body(request, update_reply_limit);
  if (!reply) return std::unexpected(worded(std::move(reply.error()), UpdateFault::Fetch));
  // A service that has no build for Linux knows no such update: there is none to offer.
  if (reply->head.status == 404) return std::optional<UpdateOffer>{};
  if (reply->head.status >= 400)
    return std::unexpected(
        update_error(core::Errc::refused, "http status: " + std::to_string(reply->head.status), UpdateFault::Fetch));
  auto parsed = parse_update_reply(reply->body);
  if (!parsed) return std::unexpected(worded(std::move(parsed.error()), UpdateFault::BadReply));
  if (!parsed->update_available) return std::optional<UpdateOffer>{};
  if (!parsed->version || !parsed->filename || !parsed->url || !parsed->sha256)
    return std::unexpected(
        update_error(core::Errc::invalid, "respuesta de update incompleta", UpdateFault::Incomplete));
  UpdateOffer offer;
  offer.version = std::move(*parsed->version);
  offer.filename = std::move(*parsed->filename);
  offer.url = std::move(*parsed->url);
  offer.sha256 = lower_case(*parsed->sha256);
  offer.notes = std::move(parsed->notes);
  offer.size = parsed->size;
  offer.mandatory = parsed->mandatory;
  return std::optional<UpdateOffer>(std::move(offer));
}

bool version_is_newer(std::string_view offered) {
  auto theirs = version_pieces(offered);
  auto ours = version_pieces(program_version);
  std::size_t length = std::max(theirs.size(), ours.size());
  for (std::size_t i = 0; i < length; ++i) {
    std::uint64_t a = i < theirs.size() ? theirs[i] : 0;
    std::uint64_t b = i < ours.size() ? ours[i] : 0;
    if (a != b) return a > b;
  }
  return false;
}

std::optional<fs::path> updates_dir(const core::DataPlaces& places) {
  auto data = core::data_folder(places);
  if (!data) return std::nullopt;
  return *data / "updates";
}

std::optional<std::string> refuse_installer_name(std::string_view filename) {
  bool bad = filename.empty() || filename == "." || filename == ".." ||
             filename.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  if (!bad) return std::nullopt;
  std::string shown;
  for (char c : filename) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return "nombre de instalador no válido: \"" + shown + "\"";
}

core::Result<std::string> file_sha256_hex(const fs::path& file) {
  File in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return core::fail_errno(core::Errc::io, {});
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(text_error(core::Errc::crypto, "SHA-256 no disponible"));
  std::vector<char> buffer(update_copy_buffer);
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail_errno(core::Errc::io, {});
    }
    if (n == 0) break;
    EVP_DigestUpdate(digest.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> value{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.get(), value.data(), &length);
  return core::hex_lower(ByteView(value.data(), length));
}

namespace {

// Checked before anything touches the disk: a name like "../x" would leave the folder.
std::optional<UpdateError> refuse_offer(const UpdateOffer& offer, std::uint64_t bound) {
  if (auto refused = refuse_installer_name(offer.filename)) {
    std::string shown = refused->substr(refused->find('"') + 1);
    shown.pop_back();
    return update_error(core::Errc::invalid, std::move(*refused), UpdateFault::BadInstallerName,
                        {{"name", std::move(shown)}});
  }
  if (offer.size > bound)
    return update_error(core::Errc::invalid,
                        fmt::format("el instalador anunciado ocupa {} bytes, más de "
                                    "los {} que se aceptan",
                                    offer.size, bound),
                        UpdateFault::OfferTooLarge,
                        {{"size", std::to_string(offer.size)}, {"limit", std::to_string(bound)}});
  return std::nullopt;
}

// What an earlier attempt left at the path: its length, and whether it already is the installer.
struct EarlierDownload {
  std::uint64_t length = 0;
  bool complete = false;
};

EarlierDownload earlier_download(const fs::path& path, std::uint64_t limit, const std::string& sha256) {
  EarlierDownload found;
  std::error_code ec;
  if (auto size = fs::file_size(path, ec); !ec) {
    found.length = size;
    // A file longer than allowed is not ours to install, whatever its digest.
    if (size <= limit)
      if (auto digest = file_sha256_hex(path); digest && *digest == sha256) found.complete = true;
  }
  return found;
}

// The installer's file as the body arrives, never a byte past the limit. It is opened only once
// the server answers: a refused address or an error status leaves the folder as it was.
class InstallerFile {
 public:
  // `resume_from` is what the earlier attempt left when a range request asks for the rest, else 0.
  InstallerFile(fs::path path, std::uint64_t announced, std::uint64_t limit, std::uint64_t resume_from)
      : path_(std::move(path)), announced_(announced), limit_(limit), resume_from_(resume_from) {}

  core::Result<void> on_head(const platform::HttpsHead& head) {
    // A server that ignored the range sends the whole file: it starts again from empty.
    bool append = resume_from_ != 0 && head.status != 200;
    auto fresh = open_for_writing(path_, append);
    if (!fresh) return disk_failure(std::move(fresh.error()));
    out_.reset(*fresh);
    opened_ = true;
    held_ = append ? resume_from_ : 0;
    // A body announced too long is refused before a byte of it is written.
    if (std::string announced = head.header("Content-Length"); !announced.empty()) {
      auto body = core::parse_decimal(announced);
      if (!body) {
        if (body.error() == core::DecimalFault::OutOfRange)
          return refuse_length(std::numeric_limits<std::uint64_t>::max());
      } else if (*body > limit_ - held_) {
        return refuse_length(held_ + *body);
      }
    }
    return {};
  }

  core::Result<void> on_body(std::span<const char> piece) {
    // Checked before writing: the file never holds a byte past the limit.
    if (piece.size() > limit_ - held_) return refuse_length(held_ + piece.size());
    if (auto written = write_whole(out_.get(), piece); !written) return disk_failure(std::move(written.error()));
    held_ += piece.size();
    return {};
  }

  // After a failed fetch: only a partial file that a range request can continue is worth keeping;
  // anything else this attempt wrote goes.
  UpdateError abandon(core::Error fetch_error) {
    (void)out_.close();
    bool resumable = !too_long_ && announced_ != 0 && held_ > 0 && held_ < announced_;
    std::error_code ec;
    if (opened_ && !resumable) fs::remove(path_, ec);
    if (too_long_) return std::move(*too_long_);
    if (disk_) return std::move(*disk_);
    return worded(text_error(fetch_error.code, std::move(fetch_error.detail)), UpdateFault::Fetch);
  }

  UpdateResult<void> finish() {
    if (!opened_) {
      // No head reached the sink: nothing was written, nothing to prove.
      return std::unexpected(update_error(core::Errc::io, "la descarga no trajo respuesta", UpdateFault::NoResponse));
    }
    if (auto closed = out_.close(); !closed) {
      std::error_code ec;
      fs::remove(path_, ec);
      return std::unexpected(worded(std::move(closed.error()), UpdateFault::Disk));
    }
    return {};
  }

 private:
  // The sink's failure ends the fetch with the client's words; the disk's are kept to be said.
  core::Result<void> disk_failure(core::Error error) {
    disk_ = worded(error, UpdateFault::Disk);
    return std::unexpected(std::move(error));
  }

  core::Result<void> refuse_length(std::uint64_t would_hold) {
    too_long_ = announced_ != 0
                    ? update_error(core::Errc::invalid,
                                   fmt::format("el instalador pasa de los {} bytes anunciados ({} o más); descartado",
                                               announced_, would_hold),
                                   UpdateFault::LongerThanAnnounced,
                                   {{"announced", std::to_string(announced_)}, {"got", std::to_string(would_hold)}})
                    : update_error(core::Errc::invalid,
                                   fmt::format("el instalador pasa de {} bytes; descartado", limit_),
                                   UpdateFault::LongerThanLimit, {{"limit", std::to_string(limit_)}});
    return std::unexpected(static_cast<const core::Error&>(*too_long_));
  }

  fs::path path_;
  std::uint64_t announced_;
  std::uint64_t limit_;
  std::uint64_t resume_from_;
  File out_;
  bool opened_ = false;
  std::uint64_t held_ = 0;  // what the file holds
  std::optional<UpdateError> too_long_;
  std::optional<UpdateError> disk_;
};

// The downloaded file stays only when its digest is the one offered.
UpdateResult<fs::path> proven_installer(fs::path path, const std::string& sha256) {
  std::error_code ec;
  auto digest = file_sha256_hex(path);
  if (!digest) {
    fs::remove(path, ec);
    if (digest.error().code == core::Errc::crypto)
      return std::unexpected(UpdateError(std::move(digest.error()), UpdateFault::NoSha256));
    return std::unexpected(worded(std::move(digest.error()), UpdateFault::Disk));
  }
  if (*digest != sha256) {
    fs::remove(path, ec);
    return std::unexpected(update_error(core::Errc::crypto,
                                        "sha256 no coincide: esperado " + sha256 + ", obtenido " + *digest,
                                        UpdateFault::DigestMismatch, {{"want", sha256}, {"got", *digest}}));
  }
  return path;
}

}  // namespace

UpdateResult<fs::path> update_download(const UpdateOffer& offer, const fs::path& folder, const UpdateService& service) {
  const std::uint64_t bound = service.limits.download_size;
  if (auto refused = refuse_offer(offer, bound)) return std::unexpected(std::move(*refused));
  // What the file may hold: the announced size when there is one, else the bound.
  const std::uint64_t limit = offer.size != 0 ? offer.size : bound;
  if (auto made = core::make_private_folder(folder); !made)
    return std::unexpected(worded(text_error(core::Errc::io, made.error().detail), UpdateFault::Disk));
  fs::path path = folder / offer.filename;

  auto earlier = earlier_download(path, limit, offer.sha256);
  if (earlier.complete) return path;
  bool resume = offer.size != 0 && earlier.length > 0 && earlier.length < offer.size;

  platform::HttpsRequest request;
  request.url = offer.url;
  request.ca_file = service.ca_file;
  request.limits.connect = service.limits.connect;
  request.limits.low_speed = service.limits.download_low_speed;
  request.limits.overall = service.limits.download_overall;
  if (resume) request.range_from = earlier.length;
  InstallerFile file(path, offer.size, limit, resume ? earlier.length : 0);
  platform::HttpsSink sink;
  sink.on_head = [&file](const platform::HttpsHead& head) { return file.on_head(head); };
  sink.on_body = [&file](std::span<const char> piece) { return file.on_body(piece); };
  auto fetched = platform::https_get(request, sink);
  if (!fetched) return std::unexpected(file.abandon(std::move(fetched.error())));
  if (auto finished = file.finish(); !finished) return std::unexpected(std::move(finished.error()));
  return proven_installer(std::move(path), offer.sha256);
}

UpdateCheckOutcome update_check_job(const UpdateService& service, const std::optional<fs::path>& folder) {
  auto checked = update_check(service);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (!*checked || !version_is_newer((*checked)->version)) return std::nullopt;
  if (!folder)
    return std::unexpected(
        update_error(core::Errc::unavailable, "sin carpeta de datos para el update", UpdateFault::NoDataFolder));
  auto installer = update_download(**checked, *folder, service);
  if (!installer) return std::unexpected(std::move(installer.error()));
  return ReadyUpdate{std::move(**checked), std::move(*installer)};
}

}  // namespace larkspool::client_vh
