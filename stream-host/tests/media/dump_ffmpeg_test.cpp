// A session dump of real H.264 frames, made by ffmpeg, reads back frame for frame.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "stream-host/media/dump.h"
#include "stream-host/media/video_tx.h"

extern char** environ;

namespace larkspool::stream_host {
namespace {

namespace fs = std::filesystem;

// Walks PATH in order and returns the first entry where the tool is executable. With no further
// colon, find gives npos and min turns it into the string's end, so the last folder is tried too.
// An empty entry yields the bare tool name, looked up in the current folder.
std::optional<fs::path> on_path(const std::string& tool) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string dirs = path;
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / tool;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// Runs a program with an argument vector (no shell), its output into out_file; the exit status.
int run(const std::vector<std::string>& args, const fs::path& out_file) {
  // The pointers refer to the strings in args, which outlive the spawn. The list must end in a
  // null pointer, as the child finds its end by it.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Input comes from /dev/null so the child cannot wait on the test's own input. Its error output
  // is left alone and appears with the test's.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so args must start with a full path, such as on_path
  // returns. It hands back an error number, and on failure there is no child to wait for.
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and is reported as -1, like a failed start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened reads as empty, so the size checks of the callers are what catch
// it.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Each byte is widened to unsigned 32 bits before its shift, since shifting a promoted int by 24
// could reach the sign bit.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Start of the NAL unit whose start code begins at i (3 or 4 bytes), or npos.
std::size_t nal_after_start_code(const Bytes& s, std::size_t i) {
  // The strict bounds guarantee that the returned index is inside the stream, so the caller can
  // read the NAL header byte there.
  if (i + 3 < s.size() && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return i + 3;
  if (i + 4 < s.size() && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1) return i + 4;
  return std::string::npos;
}

struct AccessUnit {
  Bytes bytes;
  bool key = false;
};

// Cuts an Annex B stream at its access unit delimiters.
std::vector<AccessUnit> split_access_units(const Bytes& stream) {
  std::vector<AccessUnit> units;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    const std::size_t nal = nal_after_start_code(stream, i);
    if (nal == std::string::npos) continue;
    // The low five bits of an H.264 NAL header are its type: 9 is an access unit delimiter, which
    // opens a new unit, and 5 a slice of an IDR picture, which marks the unit as key. NAL units
    // ahead of the first delimiter belong to no unit and are left out.
    const int type = stream[nal] & 0x1F;
    if (type == 9) units.push_back({});
    if (!units.empty() && type == 5) units.back().key = true;
    // Copy up to the next start code.
    std::size_t next = nal;
    while (next < stream.size() && nal_after_start_code(stream, next) == std::string::npos) ++next;
    if (!units.empty())
      units.back().bytes.insert(units.back().bytes.end(), stream.begin() + static_cast<std::ptrdiff_t>(i),
                                stream.begin() + static_cast<std::ptrdiff_t>(next));
    // The loop's own increment then lands on the next start code.
    i = next - 1;
  }
  return units;
}

class DumpFfmpegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the folder's final name over the X's, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/larkspool-dump-ffmpeg-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(DumpFfmpegTest, SessionDumpOfH264ReadsBackFrameForFrame) {
  const auto ffmpeg = on_path("ffmpeg");
  const auto ffprobe = on_path("ffprobe");
  if (!ffmpeg || !ffprobe) GTEST_SKIP() << "ffmpeg and ffprobe are needed";

  const fs::path source = root_ / "source.h264";
  // The delimiters asked for with aud=1 are what split_access_units cuts at; without them it would
  // return nothing. No B-frames are made, so frames are stored in display order, and -g 5 puts
  // more than one key frame among the ten.
  ASSERT_EQ(run({ffmpeg->string(),
                 "-nostdin",
                 "-v",
                 "error",
                 "-y",
                 "-f",
                 "lavfi",
                 "-i",
                 "testsrc=size=320x240:rate=30",
                 "-frames:v",
                 "10",
                 "-c:v",
                 "libx264",
                 "-g",
                 "5",
                 "-bf",
                 "0",
                 "-x264-params",
                 "aud=1",
                 "-f",
                 "h264",
                 source.string()},
                root_ / "ffmpeg.out"),
            0);
  const std::vector<AccessUnit> units = split_access_units(read_file(source));
  ASSERT_EQ(units.size(), 10u);

  // What the frame loop does: packetise each frame, hand it to the dumps, send it.
  const fs::path folder = root_ / "dumps";
  std::vector<std::string> lines;
  {
    FrameDumper dumper([&](std::string line) { lines.push_back(std::move(line)); });
    dumper.begin_run(DumpSettings{folder, 30});
    VideoTx tx = make_video_tx(1376, 2);
    for (std::size_t i = 0; i < units.size(); ++i) {
      // Read before packetising, which moves the counter on to the next frame.
      const std::uint32_t index = tx.frame_index;
      const VideoDatagrams datagrams = packetize_video_frame(
          tx, units[i].bytes, 20, static_cast<std::uint32_t>(i * 3000),
          units[i].key ? frame_type_key : frame_type_ordinary,
          FrameTiming{static_cast<std::uint32_t>(i * 33'333), 20, true});
      const auto views = datagrams.views();
      dumper.on_frame(DumpFrame{units[i].bytes, units[i].key, views, index, i, std::chrono::milliseconds(33 * i)});
    }
    dumper.end_run();
  }
  EXPECT_FALSE(lines.empty());
  for (const std::string& line : lines) EXPECT_EQ(line.rfind("volcado «", 0), 0u) << line;

  // sesion.frames: index, byte count, bytes.
  const Bytes frames = read_file(folder / "sesion.frames");
  std::vector<Bytes> recorded;
  // A record is a 4-byte index, a 4-byte length and the frame, both numbers little-endian. Indexes
  // count from 1, hence size() + 1. The length is checked against the file before slicing, so a
  // cut record fails the test instead of reading past the end.
  for (std::size_t at = 0; at + 8 <= frames.size();) {
    EXPECT_EQ(le32(&frames[at]), recorded.size() + 1);
    const std::size_t len = le32(&frames[at + 4]);
    ASSERT_LE(at + 8 + len, frames.size());
    recorded.emplace_back(frames.begin() + static_cast<std::ptrdiff_t>(at + 8),
                          frames.begin() + static_cast<std::ptrdiff_t>(at + 8 + len));
    at += 8 + len;
  }
  ASSERT_EQ(recorded.size(), units.size());
  for (std::size_t i = 0; i < units.size(); ++i) EXPECT_EQ(recorded[i], units[i].bytes) << i;

  // sesion.dgrams: the data datagrams of each frame give the frame back.
  const Bytes dgrams = read_file(folder / "sesion.dgrams");
  std::map<std::uint32_t, Bytes> payloads;
  for (std::size_t at = 0; at + 4 <= dgrams.size();) {
    const std::size_t len = le32(&dgrams[at]);
    ASSERT_LE(at + 4 + len, dgrams.size());
    const std::uint8_t* d = &dgrams[at + 4];
    // The top ten bits hold the number of data shards and the ten below them this shard's index.
    // With 5 data shards, indexes 0 to 4 are kept and 5 onwards, the parity, skipped. Payloads are
    // appended in file order, so that must be shard order.
    const std::uint32_t fec = le32(d + 28);
    if (((fec >> 12) & 0x3FF) < (fec >> 22))
      payloads[le32(d + 20)].insert(payloads[le32(d + 20)].end(), d + 32, d + len);
    at += 4 + len;
  }
  ASSERT_EQ(payloads.size(), units.size());
  const fs::path back = root_ / "back.h264";
  {
    std::ofstream out(back, std::ios::binary);
    for (std::size_t i = 0; i < units.size(); ++i) {
      const Bytes& p = payloads[static_cast<std::uint32_t>(i + 1)];
      ASSERT_EQ(p[0], 3);  // prefix with timing and CRC
      // Shards carry 1360 payload bytes each, the last one padded. Bytes 4 and 5 of the prefix say
      // how much of the last is used: with 3 shards and 500 used, total is 2720 + 500 = 3220, and
      // without the 20-byte prefix the frame is 3200 bytes.
      const std::size_t n = p.size() / 1360;
      const std::size_t total = 1360 * (n - 1) + (p[4] | p[5] << 8);
      const Bytes frame(p.begin() + 20, p.begin() + static_cast<std::ptrdiff_t>(total));
      EXPECT_EQ(frame, units[i].bytes) << i;
      // The checksum covers the frame alone, without the prefix that carries it.
      EXPECT_EQ(le32(&p[16]), crc32_ieee(frame)) << i;
      out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    }
  }

  // And a decoder agrees: every frame decodes.
  const fs::path counted = root_ / "ffprobe.out";
  // With -count_frames, ffprobe decodes the stream and counts what comes out instead of trusting a
  // header. The block above has closed the file by then, so its last bytes are written.
  ASSERT_EQ(run({ffprobe->string(), "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                 "stream=nb_read_frames", "-of", "csv=p=0", back.string()},
                counted),
            0);
  const Bytes text = read_file(counted);
  EXPECT_EQ(std::string(text.begin(), text.end()), "10\n");
}

}  // namespace
}  // namespace larkspool::stream_host
