/*
 * Drives FrameDumper with packetised frames and compares the files it leaves and the lines it logs
 * with bytes and text built here independently. A frame passes through packetize, which keeps the
 * encoded bytes beside their datagrams and views, then through Sent::frame into on_frame;
 * read_file and dgrams_of supply the two sides of the file comparisons. A run opens with
 * begin_run, whose settings choose the folder and the recording time, and the names already used
 * stay used until the next begin_run. The fixture gives each test its own temporary root and
 * gathers the log in lines_.
 */
#include "stream-host/media/dump.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "stream-host/media/video_tx.h"

namespace larkspool::stream_host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as empty, so comparing with non-empty bytes also proves that
// the file exists.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t le32(const std::uint8_t* p) {
  // Each byte is widened before its shift: a plain promoted int would reach its sign bit at << 24
  // for bytes of 0x80 and up.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The generator's sequence is fixed by the standard, so one seed and length give the same bytes on
// each run and platform.
Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// One packetised frame as the loop holds it.
struct Sent {
  Bytes encoded;
  bool key;
  std::uint32_t frame_index;
  VideoDatagrams datagrams;
  std::vector<ByteView> views;

  DumpFrame frame(std::uint64_t frames_sent, std::chrono::nanoseconds since_start = 0s) const {
    return DumpFrame{encoded, key, views, frame_index, frames_sent, since_start};
  }
};

Sent packetize(VideoTx& tx, Bytes encoded, bool key) {
  // The index is read from tx before the frame is packetised, so it is the number this frame goes
  // out under and not the next one's.
  Sent s{std::move(encoded), key, tx.frame_index, {}, {}};
  s.datagrams = packetize_video_frame(tx, s.encoded, 10, 900, key ? frame_type_key : frame_type_ordinary, std::nullopt);
  // The views are taken from the datagrams stored in s, so the two have to be kept together for as
  // long as a view is used.
  s.views = s.datagrams.views();
  return s;
}

// Builds the expected .dgrams content: each datagram is preceded by its length as four
// little-endian bytes, so a 96-byte datagram adds 60 00 00 00 and then its 96 bytes, 100 in all.
Bytes dgrams_of(const Sent& s) {
  Bytes out;
  for (ByteView d : s.views) {
    const auto len = static_cast<std::uint32_t>(d.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

class DumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, which is why this is a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/larkspool-dump-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Only the root exists at this point. The two missing levels make the dumper create the whole
    // path itself.
    folder_ = root_ / "dumps" / "nested";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports through ec instead of throwing, so a failed cleanup does not
    // turn into a test failure.
    fs::remove_all(root_, ec);
  }

  // The callback holds this, so a dumper must not outlive the fixture; the tests keep theirs as
  // locals of the test body, which end first.
  FrameDumper::Log sink() {
    return [this](std::string line) { lines_.push_back(std::move(line)); };
  }

  fs::path root_;
  fs::path folder_;
  std::vector<std::string> lines_;
};

TEST(ParseDumpSeconds, Table) {
  // The whole text has to be decimal digits after at most one plus sign, and anything else gives
  // 0, the same result as a plain "0". The largest accepted value is 2^64 - 1; one more gives 0
  // and does not wrap.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"30", 30},
      {"+30", 30},
      {"+", 0},
      {"", 0},
      {"-5", 0},
      {"0", 0},
      {"3x", 0},
      {" 3", 0},
      {"++3", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},  // one past the top
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_dump_seconds(text), want) << '"' << text << '"';
}

TEST_F(DumpTest, SettingsNeedAFolder) {
  EXPECT_FALSE(dump_settings_for({}, 30).folder.has_value());
  // Without a folder the requested 30 seconds are discarded too, so no settings ask for a
  // recording with nowhere to put it.
  EXPECT_EQ(dump_settings_for({}, 30).record_seconds, 0u);

  const DumpSettings s = dump_settings_for(folder_, 7);
  EXPECT_EQ(s.folder, folder_);
  EXPECT_EQ(s.record_seconds, 7u);
}

TEST_F(DumpTest, RecordingWithoutFolderWritesNothing) {
  const fs::path before = fs::current_path();
  fs::create_directories(root_ / "cwd");
  // The working directory becomes an empty folder so that a file written through a relative path
  // would show up in the check below. The setting is process-wide and is put back before the
  // checks, ahead of the root's removal.
  fs::current_path(root_ / "cwd");
  {
    // The inner scope destroys the dumper before the folder is examined, so output held back until
    // destruction would be caught as well.
    FrameDumper dumper(sink());
    dumper.begin_run(dump_settings_for({}, 30));
    VideoTx tx = make_video_tx(1376, 2);
    // The temporary Sent lives until the end of the full expression, so the bytes and views behind
    // the DumpFrame stay valid throughout on_frame.
    for (std::uint64_t i = 0; i < 6; ++i) dumper.on_frame(packetize(tx, random_bytes(9000, 1), i % 2 == 0).frame(i));
  }
  fs::current_path(before);
  EXPECT_TRUE(fs::is_empty(root_ / "cwd"));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(DumpTest, FirstFramesAndNamedDumps) {
  FrameDumper dumper(sink());
  dumper.begin_run(DumpSettings{folder_, 0});
  // Packets of 1376 bytes carry 1360 of payload, and a frame has an 8-byte prefix. 500 bytes need
  // one data datagram and two parity ones; 300,008 need 221, more than one block takes.
  VideoTx tx = make_video_tx(1376, 2);
  std::vector<Sent> frames;
  frames.push_back(packetize(tx, random_bytes(500, 1), true));      // clave
  frames.push_back(packetize(tx, random_bytes(1500, 2), false));    // 2 data + 2 parity: diferencia
  frames.push_back(packetize(tx, random_bytes(100, 3), false));     // nothing named
  frames.push_back(packetize(tx, random_bytes(300'000, 4), true));  // two blocks: clave-multibloque
  frames.push_back(packetize(tx, random_bytes(300'000, 5), true));  // marks spent
  frames.push_back(packetize(tx, random_bytes(9000, 6), false));
  for (std::size_t i = 0; i < frames.size(); ++i) dumper.on_frame(frames[i].frame(i));

  // The number in the file name is frames_sent, which starts at 0 here, and not the frame index,
  // which starts at 1. The limit is five frames, hence no f5.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(read_file(folder_ / fmt::format("f{}.bin", i)), frames[i].encoded) << i;
  EXPECT_FALSE(fs::exists(folder_ / "f5.bin"));
  EXPECT_EQ(read_file(folder_ / "clave.bin"), frames[0].encoded);
  EXPECT_EQ(read_file(folder_ / "clave.dgrams"), dgrams_of(frames[0]));
  EXPECT_EQ(read_file(folder_ / "diferencia.bin"), frames[1].encoded);
  EXPECT_EQ(read_file(folder_ / "diferencia.dgrams"), dgrams_of(frames[1]));
  EXPECT_EQ(read_file(folder_ / "clave-multibloque.bin"), frames[3].encoded);
  EXPECT_EQ(read_file(folder_ / "clave-multibloque.dgrams"), dgrams_of(frames[3]));
  EXPECT_TRUE(fs::exists(folder_ / "clave-multibloque.txt"));
  EXPECT_FALSE(fs::exists(folder_ / "sesion.frames"));

  const std::string at = folder_.string();
  // The exact list also shows that the fifth frame, a second key frame of two blocks, neither
  // repeats a name nor logs a line.
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "volcado «clave»: 500 bytes, 3 datagramas, 1 bloque(s) → " + at,
                        "volcado «diferencia»: 1500 bytes, 4 datagramas, 1 bloque(s) → " + at,
                        fmt::format("volcado «clave-multibloque»: 300000 bytes, {} datagramas, 2 bloque(s) → {}",
                                    frames[3].views.size(), at),
                    }));
}

TEST_F(DumpTest, TableOfANamedDump) {
  FrameDumper dumper(sink());
  dumper.begin_run(DumpSettings{folder_, 0});
  // With 80-byte packets each datagram is 96 bytes long, the size the table shows. One data
  // datagram with two parity datagrams is 200 percent parity, the last figure of fecInfo.
  VideoTx tx = make_video_tx(80, 2);
  const Sent s = packetize(tx, Bytes{0x5A}, true);
  dumper.on_frame(s.frame(0));

  std::string want =
      "fotograma clave\nbytes del codificador: 1\ndatagramas: 3\nformato de .dgrams: por cada "
      "datagrama, longitud u32 LE y sus bytes\n\nnº  tam   rtpSeq  streamPacketIdx  frameIdx  "
      "flags  "
      "multiFecBlocks(bloque/último)  fecInfo(n/idx/pct)\n";
  want += "0   96    0       0                1         0x0007 0/0                           1/0/200\n";
  for (std::size_t j = 1; j < 3; ++j) {
    // The parity datagrams show their parity bytes where the data datagram has its index and flags.
    want += fmt::format("{}   96    {}       {:<17}1         0x{:04x} 0/0                           1/{}/200\n", j, j,
                        le32(s.views[j].data() + 16), s.views[j][24], j);
  }
  const Bytes txt = read_file(folder_ / "clave.txt");
  EXPECT_EQ(std::string(txt.begin(), txt.end()), want);
}

TEST_F(DumpTest, SessionRecordingUntilItsTimeIsUp) {
  FrameDumper dumper(sink());
  dumper.begin_run(DumpSettings{folder_, 2});
  VideoTx tx = make_video_tx(1376, 2);
  std::vector<Sent> frames;
  // The sizes differ (700, 3700, 6700 and so on), so frames recorded out of order or with another
  // frame's length would not match.
  for (std::uint32_t i = 0; i < 6; ++i) frames.push_back(packetize(tx, random_bytes(700 + 3000 * i, i), i == 0));
  // Frames at 0, 0.5, ..., 2.5 s: the fifth (at 2 s) closes the recording.
  for (std::size_t i = 0; i < frames.size(); ++i) dumper.on_frame(frames[i].frame(i, 500ms * i));

  Bytes want_frames, want_dgrams;
  for (std::size_t i = 0; i < 4; ++i) {
    // A record in sesion.frames is the frame index and the encoded length, both 32-bit
    // little-endian, followed by the encoded bytes.
    for (std::uint32_t v : {frames[i].frame_index, static_cast<std::uint32_t>(frames[i].encoded.size())})
      for (int k = 0; k < 4; ++k) want_frames.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    want_frames.insert(want_frames.end(), frames[i].encoded.begin(), frames[i].encoded.end());
    const Bytes d = dgrams_of(frames[i]);
    want_dgrams.insert(want_dgrams.end(), d.begin(), d.end());
  }
  // The dumper is still alive here. The files are complete because the frame at 2 s closed the
  // recording.
  EXPECT_EQ(read_file(folder_ / "sesion.frames"), want_frames);
  EXPECT_EQ(read_file(folder_ / "sesion.dgrams"), want_dgrams);
  ASSERT_FALSE(lines_.empty());
  // The frame count in the closing line is the index of the frame that closed the recording, and
  // the megabytes are rounded down: about 21 KB gives 0.
  EXPECT_EQ(lines_.back(), fmt::format("volcado de sesión cerrado: 0 MB en {} fotogramas", frames[4].frame_index));
}

TEST_F(DumpTest, SessionRecordingStopsAtItsCap) {
  FrameDumper dumper(sink(), 2 << 20);
  dumper.begin_run(DumpSettings{folder_, 3600});
  const Bytes tiny(10, 1);
  const std::vector<ByteView> views(2, ByteView(tiny));
  const Bytes encoded = random_bytes(700'000, 8);
  for (std::uint32_t i = 0; i < 6; ++i) {
    // An ordinary frame of two datagrams is too small for a named dump, so the closing line is the
    // only one logged. Indexes start at 100 and frames_sent at 10 to show which of them the line
    // quotes: the fourth frame gives 103.
    dumper.on_frame(DumpFrame{encoded, false, views, 100 + i, 10 + i, 1s});
  }
  // 700,036 bytes a frame: after three the count passes 2 MiB and the fourth closes it.
  EXPECT_EQ(fs::file_size(folder_ / "sesion.frames"), 3u * (8 + 700'000));
  // Each 10-byte datagram takes 14 bytes with its length, so a frame adds 28 here and 700,008 to
  // the other file. Three frames make 2,100,108 bytes, just over the cap of 2,097,152.
  EXPECT_EQ(fs::file_size(folder_ / "sesion.dgrams"), 3u * 2 * 14);
  EXPECT_EQ(lines_, std::vector<std::string>{"volcado de sesión cerrado: 2 MB en 103 fotogramas"});
}

TEST_F(DumpTest, ANewRunStartsOver) {
  FrameDumper dumper(sink());
  VideoTx tx = make_video_tx(1376, 2);
  const Sent first = packetize(tx, random_bytes(5000, 1), true);
  dumper.begin_run(DumpSettings{folder_, 60});
  dumper.on_frame(first.frame(0));
  dumper.end_run();

  VideoTx rebuilt = make_video_tx(1376, 2);
  const Sent again = packetize(rebuilt, random_bytes(800, 2), true);
  dumper.begin_run(DumpSettings{folder_, 60});
  dumper.on_frame(again.frame(0));
  dumper.end_run();

  // The second frame is shorter than the first, 800 bytes against 5000, so equality also shows
  // that old files are truncated and not overwritten in place.
  EXPECT_EQ(read_file(folder_ / "f0.bin"), again.encoded);
  EXPECT_EQ(read_file(folder_ / "clave.bin"), again.encoded);
  EXPECT_EQ(read_file(folder_ / "sesion.frames").size(), 8 + again.encoded.size());
  EXPECT_EQ(lines_.size(), 2u);  // "clave" once per run, no closing line at the end of a run
}

// A folder that cannot be made: each named dump says so once with its name, the first-frame dumps
// and the recording say nothing, and the frames are untouched. A new run tries everything again.
TEST_F(DumpTest, FolderThatCannotBeMadeIsReportedPerNamedDump) {
  // A regular file stands where a directory is needed, so creating the path below it fails
  // whatever the user's permissions.
  std::ofstream(root_ / "file") << "x";
  const fs::path blocked = root_ / "file" / "dumps";
  FrameDumper dumper(sink());
  VideoTx tx = make_video_tx(1376, 2);
  for (int run = 0; run < 2; ++run) {
    dumper.begin_run(DumpSettings{blocked, 30});
    // A key frame of two blocks, then ordinary frames of 4 datagrams and more, then key frames.
    for (std::uint64_t i = 0; i < 8; ++i) {
      const bool key = i == 0 || i == 3 || i == 6;
      const Sent s = packetize(tx, random_bytes(i == 3 ? 300'000 : 9000, 1), key);
      // The datagrams are serialised before and after on_frame to show that a failing dump leaves
      // the bytes to be sent as they were.
      const Bytes before = dgrams_of(s);
      dumper.on_frame(s.frame(i, std::chrono::milliseconds(100 * i)));
      EXPECT_EQ(dgrams_of(s), before);
    }
    dumper.end_run();
  }

  std::vector<std::string> names;
  for (const auto& line : lines_) {
    const std::string head = "no se pudo volcar «";
    ASSERT_EQ(line.rfind(head, 0), 0u) << line;
    // Only the name, the folder and the punctuation around them are fixed; the text after the last
    // colon is the system's own reason and may vary.
    const auto end = line.find("»: " + blocked.string() + ": ");
    ASSERT_NE(end, std::string::npos) << line;
    names.push_back(line.substr(head.size(), end - head.size()));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"clave", "diferencia", "clave-multibloque", "clave", "diferencia",
                                             "clave-multibloque"}));
}

// A recording that cannot be written fails silently and alone: the other dumps of the run go on,
// and the next run records again.
TEST_F(DumpTest, FailedRecordingWritesLeaveTheOtherDumpsAlone) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  fs::create_directories(folder_);
  // Opening the link succeeds and each write that reaches the device fails for lack of space, so
  // the fault appears while recording and not when the file is opened.
  fs::create_symlink("/dev/full", folder_ / "sesion.frames");
  FrameDumper dumper(sink());
  dumper.begin_run(DumpSettings{folder_, 60});
  VideoTx tx = make_video_tx(1376, 2);
  // Larger than the write buffer, so the write reaches the device within the frame.
  dumper.on_frame(packetize(tx, random_bytes(1'200'000, 1), true).frame(0));
  const Sent second = packetize(tx, random_bytes(5000, 2), false);
  dumper.on_frame(second.frame(1));
  dumper.end_run();

  EXPECT_TRUE(fs::exists(folder_ / "f0.bin"));
  EXPECT_EQ(read_file(folder_ / "f1.bin"), second.encoded);
  EXPECT_EQ(read_file(folder_ / "diferencia.bin"), second.encoded);
  // Two lines are all: the failed recording logs nothing, and the large first key frame takes the
  // name "clave" and no second one.
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0].rfind("volcado «clave»", 0), 0u) << lines_[0];
  EXPECT_EQ(lines_[1].rfind("volcado «diferencia»", 0), 0u) << lines_[1];

  // The device is gone: the next run records what it is given.
  fs::remove(folder_ / "sesion.frames");
  VideoTx rebuilt = make_video_tx(1376, 2);
  const Sent again = packetize(rebuilt, random_bytes(800, 3), true);
  dumper.begin_run(DumpSettings{folder_, 60});
  dumper.on_frame(again.frame(0));
  dumper.end_run();
  EXPECT_EQ(read_file(folder_ / "sesion.frames").size(), 8 + again.encoded.size());
  // Equality with this one frame's datagrams shows that nothing from the failed run remains in the
  // second file.
  EXPECT_EQ(read_file(folder_ / "sesion.dgrams"), dgrams_of(again));
}

}  // namespace
}  // namespace larkspool::stream_host
