// The interface token's file.
#include "client-vh/web/ui_token_file.h"

#include <algorithm>

#include "core/files/durable_file.h"
#include "core/files/paths.h"
#include "core/files/store_file.h"

namespace larkspool::client_vh {

std::optional<std::filesystem::path> ui_token_file(const core::DataPlaces& places, std::uint16_t port) {
  auto folder = core::data_folder(places);
  if (!folder) return std::nullopt;
  return *folder / ("ui-token-" + std::to_string(port));
}

core::Result<void> write_ui_token(const core::DataPlaces& places, std::uint16_t port, std::string_view token) {
  auto file = ui_token_file(places, port);
  if (!file) return core::fail(core::Errc::unavailable, "no data folder");
  // A new file made with mode 0600, then renamed over: an old file's wider mode never carries over.
  auto written = core::write_temp_beside(*file, std::string(token) + "\n", 0600);
  if (!written) return std::unexpected(core::describe_file_failure(written.error()));
  if (auto renamed = core::rename_over(*written, *file); !renamed) {
    std::error_code ignored;
    std::filesystem::remove(*written, ignored);
    return std::unexpected(core::describe_file_failure(renamed.error()));
  }
  return {};
}

std::optional<std::string> read_ui_token(const core::DataPlaces& places, std::uint16_t port) {
  auto file = ui_token_file(places, port);
  if (!file) return std::nullopt;
  // A store of ours: a link in its place is never read through.
  auto read = core::read_store_file(*file, 256);
  if (read.state != core::StoreFile::State::Present) return std::nullopt;
  std::string token = std::move(read.bytes);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  bool hex = !token.empty() && std::all_of(token.begin(), token.end(),
                                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!hex) return std::nullopt;
  return token;
}

}  // namespace larkspool::client_vh
