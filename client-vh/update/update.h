// The updater's conversation with the update service and the disk: is there a newer build, fetch
// its installer into the updates folder (continuing a partial file), prove it by SHA-256.
// Everything here blocks: run it on the blocking pool, never on a runtime worker. Nothing logs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files/paths.h"
#include "core/result.h"
#include "platform/net/https.h"

namespace larkspool::client_vh {

inline constexpr std::string_view program_version = "1.0.1";

// The name under .invalid never resolves: until the project runs a service, nothing leaves.
inline constexpr std::string_view builtin_update_base = "https://updates.larkspool.invalid/api/v1";

inline constexpr std::size_t update_reply_limit = 10485760;  // 10 MiB
inline constexpr std::size_t update_copy_buffer = 65536;
inline constexpr std::chrono::seconds update_connect_timeout{10};
// A mute service would otherwise hold a check (and quitting, in the re-confirmation) for ever.
inline constexpr std::chrono::seconds update_check_time_limit{60};
// A download may take long on a slow line, but one that stops moving ends.
inline constexpr platform::LowSpeedLimit update_download_low_speed{1024, std::chrono::seconds(60)};
// One that trickles just fast enough to keep moving ends too.
inline constexpr std::chrono::hours update_download_time_limit{2};
// No installer comes near this: a body without an announced size stops here, and an offer
// announcing more is refused before anything is fetched.
inline constexpr std::uint64_t update_download_size_limit = std::uint64_t{1} << 30;  // 1 GiB

struct UpdateLimits {
  std::chrono::milliseconds connect = update_connect_timeout;
  std::chrono::milliseconds check_overall = update_check_time_limit;
  platform::LowSpeedLimit download_low_speed = update_download_low_speed;
  std::chrono::milliseconds download_overall = update_download_time_limit;
  std::uint64_t download_size = update_download_size_limit;
};

struct UpdateService {
  std::string base;  // "https://…/api/v1"
  UpdateLimits limits;
  std::string ca_file;  // trusts the service through this file alone when given (LARKSPOOL_CA_FILE)
};

// The service at `base` ("https://…/api/v1", no trailing slash) when given and not empty, else the
// built-in name.
UpdateService update_service_from(const char* base);

// The service's host is a name under .invalid (the built-in one, until the project runs a
// service): no check can ever reach it, so none is made and the page says there is no service.
bool update_service_unreachable_by_design(const UpdateService& service);

// A complete offer: update_available was true and version, filename, url and sha256 were given.
struct UpdateOffer {
  std::string version;
  std::string filename;
  std::string url;
  std::string sha256;  // lower-cased
  std::optional<std::string> notes;
  std::uint64_t size = 0;  // 0: unknown
  bool mandatory = false;
};

// An offer and its verified installer file.
struct ReadyUpdate {
  UpdateOffer offer;
  std::filesystem::path installer;
};

// Why a check, a download or the install button came to nothing, by kind: the page says each in
// its own language. The error's detail stays the program's words, as logged.
enum class UpdateFault {
  Other,                // no kind of its own: the words alone say it
  Interrupted,          // the check's job ended without an answer
  Fetch,                // the HTTPS client's words ("why")
  BadReply,             // the service's answer could not be read ("why")
  Incomplete,           // an offer without its version, file, address or digest
  NoDataFolder,         // nowhere to put the installer
  BadInstallerName,     // "name"
  OfferTooLarge,        // "size" announced, past "limit"
  LongerThanAnnounced,  // "announced" bytes, the body brought "got" or more
  LongerThanLimit,      // no size announced, the body passed "limit"
  NoResponse,           // the download brought no answer
  DigestMismatch,       // "want", "got"
  NoSha256,             // the digest cannot be made here
  Disk,                 // the system refused a file or folder ("why")
  NothingToInstall,     // the install button, with no update ready
  SessionRunning,       // the install button, while a session runs
  NoLongerReady,        // the install button, the offer gone or the file changed
  Ready,                // no failure: the install button's answer, where the verified file is ("v", "path")
};

// A failure with its kind and the parts its words name, by name.
struct UpdateError : core::Error {
  UpdateFault fault = UpdateFault::Other;
  std::vector<std::pair<std::string, std::string>> parts;

  UpdateError(core::Error error, UpdateFault kind = UpdateFault::Other,
              std::vector<std::pair<std::string, std::string>> named = {})
      : core::Error(std::move(error)), fault(kind), parts(std::move(named)) {}
};

template <class T>
using UpdateResult = core::Expected<T, UpdateError>;

// Asks the service. Absent: no update. Failures: the client's text, "http status: N", the
// reader's text, or "respuesta de update incompleta".
UpdateResult<std::optional<UpdateOffer>> update_check(const UpdateService& service);

// True when `offered` is a newer version than program_version, compared piece by piece at ".".
bool version_is_newer(std::string_view offered);

// The updates folder inside the data folder of `places`; absent when there is no data folder.
std::optional<std::filesystem::path> updates_dir(const core::DataPlaces& places);

// Text of a file name that must not be joined to the updates folder (empty, ".", "..", or
// holding "/", "\" or NUL); absent when the name is fine.
std::optional<std::string> refuse_installer_name(std::string_view filename);

// The verified installer's path. A partial file shorter than the offer's size is continued with
// a range request. The file is created only once the server answers; a body that would make it
// longer than the announced size (or the size bound when none is announced), a file that fails the
// digest, and a failed fetch that could not be continued later leave no file behind.
UpdateResult<std::filesystem::path> update_download(const UpdateOffer& offer, const std::filesystem::path& folder,
                                                    const UpdateService& service);

// 64 lower-case hexadecimal digits.
core::Result<std::string> file_sha256_hex(const std::filesystem::path& file);

// What a check ends with: the update ready to install, none when there is nothing to install, or
// why the check failed.
using UpdateCheckOutcome = UpdateResult<std::optional<ReadyUpdate>>;

// The body of both check jobs: check, compare versions, download.
UpdateCheckOutcome update_check_job(const UpdateService& service, const std::optional<std::filesystem::path>& folder);

}  // namespace larkspool::client_vh
