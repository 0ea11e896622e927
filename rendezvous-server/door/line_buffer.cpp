// Cutting lines without moving what is left after each one.
#include "rendezvous-server/door/line_buffer.h"

namespace larkspool::rendezvous_server {

LineBuffer::Take LineBuffer::take(std::string_view& line) {
  auto lf = data_.find('\n', start_ + scanned_);
  if (lf == std::string::npos) {
    scanned_ = data_.size() - start_;
    return scanned_ > max_line_bytes_ ? Take::TooLong : Take::More;
  }
  if (lf - start_ > max_line_bytes_) return Take::TooLong;
  line = std::string_view(data_).substr(start_, lf - start_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  start_ = lf + 1;
  scanned_ = 0;
  return Take::Line;
}

void LineBuffer::append(const char* data, std::size_t size) {
  if (start_ == data_.size()) {
    data_.clear();
    start_ = 0;
  } else if (start_ > 0 && start_ >= data_.size() / 2) {
    // What is kept is no larger than what is dropped: each byte moves once at most.
    moved_ += data_.size() - start_;
    data_.erase(0, start_);
    start_ = 0;
  }
  data_.append(data, size);
}

}  // namespace larkspool::rendezvous_server
