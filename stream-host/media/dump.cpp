// Dump files of the video thread: first frames, named dumps with their table, the session
// recording.
#include "stream-host/media/dump.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/files/private_files.h"
#include "core/little_endian.h"
#include "core/text/decimal.h"

namespace larkspool::stream_host {
namespace {

namespace fs = std::filesystem;

// Writes what on_frame receives into one folder: the opening frames under numbered names, at most
// one named dump per frame, and the running session recording. begin_run stores the settings,
// re-arms the marks and opens the recording; record appends to it until a time or size limit
// closes it, and end_run or the destructor closes it otherwise. The helpers return an optional
// error text, so a value means failure and an empty result means success. Only dump_named passes
// that text to the log.
constexpr std::uint64_t first_frame_dumps = 5;

// Writes all of bytes to fd; an error text on failure.
std::optional<std::string> write_all(int fd, const fs::path& path, const std::uint8_t* bytes, std::size_t size) {
  // write may take fewer bytes than asked, so the loop moves on by what was taken; a call
  // interrupted by a signal is repeated.
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::errno_text(path.string());
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

std::optional<std::string> make_folder(const fs::path& folder) {
  if (auto made = core::make_private_folder(folder); !made) {
    // "{folder}: {system text}", whichever parent refused.
    const core::Error& error = made.error();
    return error.system_error != 0 ? core::errno_text(folder.string(), error.system_error) : error.detail;
  }
  return std::nullopt;
}

// Creates or truncates the file and writes bytes into it.
std::optional<std::string> write_file(const fs::path& path, ByteView bytes) {
  const int fd = core::open_private_for_writing(path, O_TRUNC);
  if (fd < 0) return core::errno_text(path.string());
  auto failed = write_all(fd, path, bytes.data(), bytes.size());
  // A failed close counts as a failed write, but it does not replace an earlier error.
  if (::close(fd) != 0 && !failed) failed = core::errno_text(path.string());
  return failed;
}

// A datagram too short for the field reads as 0, so the table can still be printed for truncated
// or odd datagrams.
std::uint32_t read_u32_le(ByteView d, std::size_t at) {
  if (d.size() < at + 4) return 0;
  return core::get_le32(d.data() + at);
}
std::uint8_t read_u8(ByteView d, std::size_t at) { return d.size() > at ? d[at] : 0; }

// Puts a four-byte little-endian length before each datagram: two datagrams of 2 and 3 bytes give
// 13 bytes. The first pass only sums the size, so the output is allocated once.
std::vector<std::uint8_t> dgrams_file(std::span<const ByteView> datagrams) {
  std::vector<std::uint8_t> out;
  std::size_t size = 0;
  for (ByteView d : datagrams) size += 4 + d.size();
  out.reserve(size);
  for (ByteView d : datagrams) {
    core::append_le32(out, static_cast<std::uint32_t>(d.size()));
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

std::string table_file(std::string_view name, const DumpFrame& frame) {
  std::string out = fmt::format(
      "fotograma {}\nbytes del codificador: {}\ndatagramas: {}\nformato de .dgrams: por cada "
      "datagrama, longitud u32 LE y sus bytes\n\nnº  tam   rtpSeq  streamPacketIdx  frameIdx  "
      "flags  "
      "multiFecBlocks(bloque/último)  fecInfo(n/idx/pct)\n",
      name, frame.encoded.size(), frame.datagrams.size());
  for (std::size_t i = 0; i < frame.datagrams.size(); ++i) {
    const ByteView d = frame.datagrams[i];
    // The sequence number is the one big-endian field here; the others are read as little-endian
    // or as single bytes.
    const unsigned rtp_seq = unsigned{read_u8(d, 2)} << 8 | read_u8(d, 3);
    const std::uint8_t blocks = read_u8(d, 27);
    // Holds three packed fields: 0x805140 prints as 2/5/20, from bits 22 and up, bits 12 to 21 and
    // bits 4 to 11. In the blocks byte, 0x90 prints as 1/2.
    const std::uint32_t fec_info = read_u32_le(d, 28);
    out += fmt::format("{:<4}{:<6}{:<8}{:<17}{:<10}0x{:04x} {}/{}{:>28}/{}/{}\n", i, d.size(), rtp_seq,
                       read_u32_le(d, 16), read_u32_le(d, 20), read_u8(d, 24), (blocks >> 4) & 3, (blocks >> 6) & 3,
                       fec_info >> 22, (fec_info >> 12) & 0x3FF, (fec_info >> 4) & 0xFF);
  }
  return out;
}

// A view, not a copy: the text must outlive it. In dump_named the temporary string lives until
// write_file has returned.
ByteView as_bytes(const std::string& text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

// A file behind a 1 MiB write buffer.
class BufferedFile {
 public:
  // Closing does not write out what is still buffered, so the owner has to call flush first.
  ~BufferedFile() { close(); }

  std::optional<std::string> open(fs::path path) {
    path_ = std::move(path);
    fd_ = core::open_private_for_writing(path_, O_TRUNC);
    if (fd_ < 0) return core::errno_text(path_.string());
    buffer_.reserve(session_dump_buffer);
    return std::nullopt;
  }

  std::optional<std::string> write(ByteView bytes) {
    // Flushing before the new bytes are stored keeps the file in call order. With 1,000,000 bytes
    // held, another 100,000 would pass 1,048,576, so the old bytes go out and the new ones start
    // the buffer. A block as large as the whole buffer skips it. If the flush fails, the new bytes
    // are not stored.
    if (buffer_.size() + bytes.size() > session_dump_buffer) {
      if (auto failed = flush()) return failed;
      if (bytes.size() >= session_dump_buffer) return write_all(fd_, path_, bytes.data(), bytes.size());
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return std::nullopt;
  }

  std::optional<std::string> flush() {
    auto failed = write_all(fd_, path_, buffer_.data(), buffer_.size());
    // Cleared even after a failure, so a full disk cannot make the buffer grow.
    buffer_.clear();
    return failed;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    // The -1 makes a second close, such as the one from the destructor, do nothing.
    fd_ = -1;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

// bytes counts what was handed to both files, including length fields, whether or not it reached
// the disk.
struct FrameDumper::Recording {
  BufferedFile frames;
  BufferedFile datagrams;
  std::uint64_t bytes = 0;

  // A recording that cannot be written goes on without a word: it is a diagnosis aid.
  void flush() {
    (void)frames.flush();
    (void)datagrams.flush();
  }
};

// Since 0 also means no recording, unreadable text ends up the same as not asking for one.
std::uint64_t parse_dump_seconds(std::string_view text) { return core::parse_decimal(text).value_or(0); }

DumpSettings dump_settings_for(const fs::path& folder, std::uint64_t record_seconds) {
  DumpSettings settings;
  // An empty folder would dump into whatever the current folder happens to be: none.
  if (folder.empty()) return settings;
  settings.folder = folder;
  settings.record_seconds = record_seconds;
  return settings;
}

FrameDumper::FrameDumper(Log log, std::uint64_t recording_cap) : log_(std::move(log)), recording_cap_(recording_cap) {}

// The recording must be flushed here, because destroying its files only closes them.
FrameDumper::~FrameDumper() { end_run(); }

void FrameDumper::begin_run(DumpSettings settings) {
  // Comes first because the new run may use the same folder, where opening the files truncates
  // them; the old run's buffers must be out by then.
  end_run();
  settings_ = std::move(settings);
  clave_armed_ = multibloque_armed_ = diferencia_armed_ = true;
  if (!settings_.folder || settings_.record_seconds == 0) return;

  // Held locally until both files are open, so recording_ is either null or complete.
  auto recording = std::make_unique<Recording>();
  if (make_folder(*settings_.folder)) return;
  if (recording->frames.open(*settings_.folder / "sesion.frames")) return;
  if (recording->datagrams.open(*settings_.folder / "sesion.dgrams")) return;  // closes the first again
  recording_ = std::move(recording);
}

void FrameDumper::end_run() {
  if (!recording_) return;
  recording_->flush();
  recording_.reset();
}

void FrameDumper::on_frame(const DumpFrame& frame) {
  if (!settings_.folder) return;
  const fs::path& folder = *settings_.folder;

  // Counts from 0, so these are f0.bin to f4.bin; a later run overwrites them.
  if (frame.frames_sent < first_frame_dumps) {
    if (!make_folder(folder)) (void)write_file(folder / fmt::format("f{}.bin", frame.frames_sent), frame.encoded);
  }

  // The top two bits of byte 27 hold the number of the last block, so anything above 0 means
  // several blocks: 0x40 gives 1, that is two blocks.
  const bool multi_block = !frame.datagrams.empty() && ((read_u8(frame.datagrams[0], 27) >> 6) & 3) != 0;
  // Each mark is spent as it is chosen, so a name that cannot be written is not tried again.
  if (frame.key_frame && clave_armed_) {
    clave_armed_ = false;
    dump_named("clave", frame);
  } else if (frame.key_frame && multi_block && multibloque_armed_) {
    multibloque_armed_ = false;
    dump_named("clave-multibloque", frame);
  } else if (!frame.key_frame && frame.datagrams.size() >= 4 && diferencia_armed_) {
    diferencia_armed_ = false;
    dump_named("diferencia", frame);
  }

  if (recording_) record(frame);
}

void FrameDumper::dump_named(std::string_view name, const DumpFrame& frame) {
  const fs::path& folder = *settings_.folder;
  const std::string stem(name);
  auto failed = make_folder(folder);
  // Each step runs only if the ones before it worked, so the log line carries the first error, and
  // files already written stay.
  if (!failed) failed = write_file(folder / (stem + ".bin"), frame.encoded);
  if (!failed) failed = write_file(folder / (stem + ".dgrams"), dgrams_file(frame.datagrams));
  if (!failed) failed = write_file(folder / (stem + ".txt"), as_bytes(table_file(name, frame)));
  if (failed) {
    log_(fmt::format("no se pudo volcar «{}»: {}", name, *failed));
    return;
  }
  const unsigned blocks = frame.datagrams.empty() ? 1 : ((read_u8(frame.datagrams[0], 27) >> 6) & 3) + 1;
  log_(fmt::format("volcado «{}»: {} bytes, {} datagramas, {} bloque(s) → {}", name, frame.encoded.size(),
                   frame.datagrams.size(), blocks, folder.string()));
}

void FrameDumper::record(const DumpFrame& frame) {
  Recording& r = *recording_;
  const auto seconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(frame.since_start).count());
  // Checked before writing, so the frame that finds a limit reached is left out, while the last
  // one recorded may overshoot the cap. Seconds are truncated: with a limit of 10, a frame at 9.9
  // s is still recorded.
  if (seconds >= settings_.record_seconds || r.bytes >= recording_cap_) {
    // Copied because the reset below destroys the object r refers to.
    const std::uint64_t bytes = r.bytes;
    r.flush();
    recording_.reset();
    log_(fmt::format("volcado de sesión cerrado: {} MB en {} fotogramas", bytes >> 20, frame.frame_index));
    return;
  }

  // Write errors are ignored: the count goes on, so the cap still closes the recording.
  std::vector<std::uint8_t> head;
  core::append_le32(head, frame.frame_index);
  core::append_le32(head, static_cast<std::uint32_t>(frame.encoded.size()));
  (void)r.frames.write(head);
  (void)r.frames.write(frame.encoded);
  // Counts the length fields too: a 1000-byte frame with two 600-byte datagrams adds 8 + 1000 + 2
  // * 604 = 2216.
  std::uint64_t added = 8 + frame.encoded.size();
  // Same layout as dgrams_file, with nothing between frames; the frame index is stored only in the
  // other file.
  for (ByteView d : frame.datagrams) {
    head.clear();
    core::append_le32(head, static_cast<std::uint32_t>(d.size()));
    (void)r.datagrams.write(head);
    (void)r.datagrams.write(d);
    added += 4 + d.size();
  }
  r.bytes += added;
}

}  // namespace larkspool::stream_host
