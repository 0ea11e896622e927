// Video datagrams back into frames, with a Cauchy Reed-Solomon decoder over GF(256) of its own.
#include "testkit/gamestream/video_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>

namespace larkspool::testkit {

namespace {

constexpr std::size_t header_len = 32;

struct Field {
  std::array<std::uint8_t, 512> exp{};
  std::array<std::uint8_t, 256> log{};
  Field() {
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = std::uint8_t(x);
      log[x] = std::uint8_t(i);
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
  }
  std::uint8_t mul(std::uint8_t a, std::uint8_t b) const { return a == 0 || b == 0 ? 0 : exp[log[a] + log[b]]; }
  std::uint8_t inv(std::uint8_t a) const { return exp[255 - log[a]]; }
};
const Field& field() {
  static const Field f;
  return f;
}

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
}
std::uint32_t be32(const std::uint8_t* p) { return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

struct Block {
  std::uint32_t data = 0, percent = 0;
  std::map<std::uint32_t, std::vector<std::uint8_t>> shards;  // shard index → payload (bytes 32..)
};

}  // namespace

struct VideoReceiver::Pending {
  std::uint32_t blocks = 0;
  std::map<std::uint32_t, Block> by_block;
  std::size_t payload = 0;
  std::uint32_t rtp_timestamp = 0;
};

core::Result<std::unique_ptr<VideoReceiver>> VideoReceiver::open(std::function<bool(std::uint64_t)> drop) {
  std::unique_ptr<VideoReceiver> r(new VideoReceiver());
  r->drop_ = std::move(drop);
  r->fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (r->fd_ < 0) return core::fail_errno(core::Errc::io, "socket");
  int size = 16 << 20;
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
  std::vector<std::uint8_t> buffer(65536);
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n <= 0) continue;
    std::lock_guard lock(mutex_);
    if (drop_ && drop_(arrived_++)) continue;
    if (lose_ && std::size_t(n) > header_len + 8 && lose_(le32(buffer.data() + 20))) continue;
    take(buffer.data(), std::size_t(n));
  }
}

void VideoReceiver::take(const std::uint8_t* d, std::size_t length) {
  if (length <= header_len + 8) return;
  std::uint32_t index = le32(d + 20);
  std::uint16_t sequence = std::uint16_t(d[2] << 8 | d[3]);
  bool sequence_back = last_sequence_ && std::uint16_t(sequence - *last_sequence_) > 0x8000;
  last_sequence_ = sequence;
  if (run_complete_.count(index) != 0) {
    // A frame of this run that is already whole: the rest of its datagrams, or the host's next run,
    // which numbers its frames and datagrams from the start again. (Loopback keeps the order.)
    if (index >= *run_complete_.rbegin() && !sequence_back) return;
    run_complete_.clear();
    pending_.clear();
    ++run_;
  }
  std::uint32_t fec = le32(d + 28);
  std::uint32_t shard = (fec >> 12) & 0x3FF, percent = (fec >> 4) & 0xFF, data = fec >> 22;
  std::uint32_t block = (d[27] >> 4) & 3, blocks = ((d[27] >> 6) & 3) + 1;
  auto& pending = pending_[index];
  if (!pending) pending = std::make_unique<Pending>();
  pending->rtp_timestamp = be32(d + 4);
  pending->blocks = blocks;
  pending->payload = length - header_len;
  auto& b = pending->by_block[block];
  b.data = data;
  b.percent = percent;
  b.shards[shard].assign(d + header_len, d + length);
  // A frame is whole once every block has its data, straight or restored.
  if (pending->by_block.size() < blocks) return;
  for (auto& [w, blk] : pending->by_block) {
    std::uint32_t have = 0;
    for (auto& [s, bytes] : blk.shards) (void)bytes, ++have;
    if (have < blk.data) return;
  }
  finish(index, *pending);
  pending_.erase(index);
  // Frames far behind will not complete any more.
  while (!pending_.empty() && pending_.begin()->first + 64 < index) {
    pending_.erase(pending_.begin());
    ++lost_;
  }
}

void VideoReceiver::finish(std::uint32_t index, Pending& pending) {
  const Field& gf = field();
  ReceivedFrame frame;
  frame.index = index;
  std::vector<std::uint8_t> buffer;
  for (auto& [w, blk] : pending.by_block) {
    std::uint32_t d = blk.data;
    std::uint32_t parity = (blk.percent * d + 99) / 100;
    std::vector<std::uint32_t> missing;
    for (std::uint32_t i = 0; i < d; ++i)
      if (blk.shards.count(i) == 0) missing.push_back(i);
    if (!missing.empty()) {
      // Solve C[J][L] · D[L] = P[J] − C[J][K] · D[K] for the lost data rows L.
      std::vector<std::uint32_t> rows;
      for (auto& [s, bytes] : blk.shards)
        if (s >= d && rows.size() < missing.size()) rows.push_back(s - d);
      std::size_t k = missing.size(), len = pending.payload;
      auto coef = [&](std::uint32_t j, std::uint32_t i) { return gf.inv(std::uint8_t(j ^ (parity + i))); };
      std::vector<std::vector<std::uint8_t>> rhs(k, std::vector<std::uint8_t>(len));
      std::vector<std::vector<std::uint8_t>> m(k, std::vector<std::uint8_t>(k));
      for (std::size_t r = 0; r < k; ++r) {
        rhs[r] = blk.shards[d + rows[r]];
        for (auto& [i, bytes] : blk.shards) {
          if (i >= d) continue;
          std::uint8_t c = coef(rows[r], i);
          for (std::size_t b = 0; b < len; ++b) rhs[r][b] ^= gf.mul(c, bytes[b]);
        }
        for (std::size_t c = 0; c < k; ++c) m[r][c] = coef(rows[r], missing[c]);
      }
      for (std::size_t c = 0; c < k; ++c) {
        std::size_t p = c;
        while (m[p][c] == 0) ++p;
        std::swap(m[p], m[c]);
        std::swap(rhs[p], rhs[c]);
        std::uint8_t scale = gf.inv(m[c][c]);
        for (auto& v : m[c]) v = gf.mul(v, scale);
        for (auto& v : rhs[c]) v = gf.mul(v, scale);
        for (std::size_t r = 0; r < k; ++r) {
          if (r == c || m[r][c] == 0) continue;
          std::uint8_t f = m[r][c];
          for (std::size_t x = 0; x < k; ++x) m[r][x] ^= gf.mul(f, m[c][x]);
          for (std::size_t b = 0; b < len; ++b) rhs[r][b] ^= gf.mul(f, rhs[c][b]);
        }
      }
      for (std::size_t c = 0; c < k; ++c) blk.shards[missing[c]] = std::move(rhs[c]);
      frame.restored = true;
    }
    for (std::uint32_t i = 0; i < d; ++i) buffer.insert(buffer.end(), blk.shards[i].begin(), blk.shards[i].end());
  }
  if (buffer.size() < 8) return;
  std::size_t prefix = buffer[0] == 1 ? 8 : buffer[0] == 2 ? 16 : 20;
  frame.type = buffer[3];
  std::size_t last = std::size_t(buffer[4]) | std::size_t(buffer[5]) << 8;
  std::size_t datagrams = buffer.size() / pending.payload;
  std::size_t total = pending.payload * (datagrams - 1) + last;
  if (total < prefix || total > buffer.size()) return;
  frame.data.assign(buffer.begin() + std::ptrdiff_t(prefix), buffer.begin() + std::ptrdiff_t(total));
  frame.rtp_timestamp = pending.rtp_timestamp;
  frame.run = run_;
  run_complete_.insert(index);
  arrivals_.push_back(frame);
  frames_.emplace(index, std::move(frame));
  changed_.notify_all();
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
  return lost_;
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
