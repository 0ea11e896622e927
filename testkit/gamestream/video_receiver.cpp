// The test client's video socket: datagrams from the host into the assembler, frames out.
#include "testkit/gamestream/video_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace larkspool::testkit {

namespace {

constexpr std::size_t header_len = 32;

// Above the host's video threads (nice -10): a client is a machine of its own, but here it shares
// the processors with a host whose encoder, slow in a sanitizer build on a busy machine, takes all
// it is given, and a receiver left behind loses datagrams in its full socket buffer.
constexpr int receiver_nice = -20;

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
}

}  // namespace

core::Result<std::unique_ptr<VideoReceiver>> VideoReceiver::open(std::function<bool(std::uint64_t)> drop) {
  std::unique_ptr<VideoReceiver> r(new VideoReceiver());
  r->drop_ = std::move(drop);
  r->fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (r->fd_ < 0) return core::fail_errno(core::Errc::io, "socket");
  // A 4K key frame is a megabyte in one paced burst; the system's cap on a buffer would lose some
  // of it on a busy machine, so root (as the tests run) sets past the cap.
  int size = 16 << 20;
  if (::setsockopt(r->fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(r->fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(r->fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return core::fail_errno(core::Errc::io, "bind");
  socklen_t length = sizeof address;
  ::getsockname(r->fd_, reinterpret_cast<sockaddr*>(&address), &length);
  r->port_ = ntohs(address.sin_port);
  r->thread_ = std::thread([raw = r.get()] { raw->run(); });
  return r;
}

core::Result<std::unique_ptr<VideoReceiver>> VideoReceiver::open_losing_frames(
    std::function<bool(std::uint32_t)> lose) {
  auto r = open();
  if (r) {
    std::lock_guard lock((*r)->mutex_);
    (*r)->lose_ = std::move(lose);
  }
  return r;
}

VideoReceiver::~VideoReceiver() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void VideoReceiver::run() {
  // Best effort: without the right, the receiver runs as the test does.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), receiver_nice);
  std::vector<std::uint8_t> buffer(65536);
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n <= 0) continue;
    std::lock_guard lock(mutex_);
    if (drop_ && drop_(arrived_++)) continue;
    if (lose_ && std::size_t(n) > header_len + 8 && lose_(le32(buffer.data() + 20))) continue;
    auto frame = assembler_.take({buffer.data(), std::size_t(n)});
    if (!frame) continue;
    if (frame->type == 2) ++key_frames_;
    arrivals_.push_back(*frame);
    frames_.emplace(frame->index, std::move(*frame));
    changed_.notify_all();
  }
}

std::vector<ReceivedFrame> VideoReceiver::frames() const {
  std::lock_guard lock(mutex_);
  std::vector<ReceivedFrame> out;
  for (const auto& [i, f] : frames_) out.push_back(f);
  return out;
}

std::vector<ReceivedFrame> VideoReceiver::arrivals() const {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

void VideoReceiver::ping(std::uint16_t port, const std::string& payload) const {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

std::size_t VideoReceiver::lost_frames() const {
  std::lock_guard lock(mutex_);
  return assembler_.lost();
}

std::vector<std::string> VideoReceiver::corrupt_frames() const {
  std::lock_guard lock(mutex_);
  return assembler_.corrupt();
}

std::size_t VideoReceiver::key_frames() const {
  std::lock_guard lock(mutex_);
  return key_frames_;
}

bool VideoReceiver::wait_frames(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
}

void VideoReceiver::write_stream(const std::filesystem::path& file) const { write_frames(frames(), file); }

void write_frames(const std::vector<ReceivedFrame>& frames, const std::filesystem::path& file) {
  std::ofstream out(file, std::ios::binary);
  for (const auto& f : frames) out.write(reinterpret_cast<const char*>(f.data.data()), std::streamsize(f.data.size()));
}

}  // namespace larkspool::testkit
