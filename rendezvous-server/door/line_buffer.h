// The bytes a connection has read, cut into lines. Taking a line only moves a start offset; the
// consumed front is dropped when it is at least half the buffer, so the bytes moved never exceed
// the bytes dropped and a flood of short lines costs time in proportion to its bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace larkspool::rendezvous_server {

class LineBuffer {
 public:
  explicit LineBuffer(std::size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

  enum class Take { Line, More, TooLong };

  // The next whole line (without its LF and one CR before it) into `line`, valid until the next
  // `append`; More when no LF has come yet; TooLong once a line is past the bound, LF or not.
  Take take(std::string_view& line);
  void append(const char* data, std::size_t size);

  // Bytes waiting that no line took yet.
  std::size_t pending() const { return data_.size() - start_; }
  // Bytes moved inside the buffer to drop consumed ones, since it was made.
  std::size_t moved() const { return moved_; }

 private:
  std::size_t max_line_bytes_;
  std::string data_;
  std::size_t start_ = 0;    // the first byte no line took
  std::size_t scanned_ = 0;  // bytes from `start_` on already searched for an LF
  std::size_t moved_ = 0;
};

}  // namespace larkspool::rendezvous_server
