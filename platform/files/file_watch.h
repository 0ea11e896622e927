// Tells when a file was written or replaced, without reading it again and again (inotify).
#pragma once

#include <filesystem>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "core/result.h"

namespace larkspool::platform {

class FileWatch {
 public:
  // Watches `file` through its folder, so that an editor's save through another file and a rename
  // is seen as well as a write in place. Fails when the folder cannot be watched (it is missing,
  // or the system's watches ran out).
  static core::Result<FileWatch> open(const asio::any_io_executor& executor, const std::filesystem::path& file);

  // Waits until the file was written and closed, or another file was renamed onto it; changes that
  // came together are one. Fails when the watch ended (its folder was removed or moved, or the
  // wait was cancelled): a new watch is needed to go on.
  asio::awaitable<core::Result<void>> changed();

 private:
  FileWatch(asio::posix::stream_descriptor descriptor, std::string name)
      : descriptor_(std::move(descriptor)), name_(std::move(name)) {}

  asio::posix::stream_descriptor descriptor_;
  std::string name_;
};

}  // namespace larkspool::platform
