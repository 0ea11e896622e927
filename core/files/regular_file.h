// Files whose names come from outside (a request's query, a tag, a setting): opened without ever
// waiting in open (a FIFO with no writer, a device), read only when they are regular files, and
// never past a bound (/dev/zero, /proc files that claim no size).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "core/result.h"

namespace larkspool::core {

enum class FileRefused {
  Unreadable,  // absent, not allowed, or the system refused the read
  NotRegular,  // a FIFO, socket, device or folder
  TooLarge,    // more bytes than the reader's bound
};

// An open regular file, read-only and close-on-exec; closed with the object.
class RegularFile {
 public:
  // A path that names anything but a regular file is refused before it is opened (opening a device
  // can act on it), and again after (the name may have been swapped meanwhile).
  static Expected<RegularFile, FileRefused> open(const std::string& path);

  RegularFile(RegularFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
  RegularFile& operator=(RegularFile&&) = delete;
  ~RegularFile();

  // The size the system gave when the file was opened (0 for many /proc files, whatever they hold).
  std::uint64_t size() const { return size_; }
  // Exactly n bytes from where the last read ended; false when the file ends first or a read fails.
  bool read_exact(void* to, std::size_t n);
  // Up to n bytes; fewer only at the end of the file. Refused when a read fails.
  Expected<std::size_t, FileRefused> read_some(void* to, std::size_t n);
  // For a library that reads a descriptor itself; still owned, and closed, by this object.
  int descriptor() const { return fd_; }

 private:
  RegularFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The whole of a regular file holding at most `limit` bytes. Whatever the size it claims, no more
// than limit + 1 bytes are ever read.
Expected<std::string, FileRefused> read_regular_file(const std::string& path, std::size_t limit);

}  // namespace larkspool::core
