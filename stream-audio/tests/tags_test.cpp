// The ID3v2 reader: built tags for the edge cases, files tagged by ffmpeg, and a seeded mutation
// run (under AddressSanitizer it proves every read stays in bounds).
#include "stream-audio/stage/tags.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "platform/process/process.h"
#include "testkit/eventually.h"

namespace larkspool::stream_audio {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds small ID3v2 tags byte by byte and checks what read_audio_tags and parse_tag_frames make
// of them. The builders nest: apic makes the data of a picture frame, frame puts a header before
// any data, and tag joins frames behind a file header. The TagFiles tests go through real paths,
// because read_audio_tags takes a path, and TearDown removes what is listed in paths_. The
// mutation test needs no file: it cuts off the file header and hands the frames straight to
// parse_tag_frames.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The size field counts the data alone, not the ten header bytes. The id has to be four
// characters, or the size and flags land at the wrong offsets.
Bytes frame(std::string_view id, const Bytes& data, std::uint8_t version) {
  Bytes out = text_bytes(id);
  auto n = static_cast<std::uint32_t>(data.size());
  if (version >= 4) {
    // Version 4 stores seven bits in each size byte, so the top bit stays clear. 200 bytes become
    // 0, 0, 1, 0x48, since 1 * 128 + 72 = 200.
    out.insert(out.end(), {static_cast<std::uint8_t>((n >> 21) & 0x7F), static_cast<std::uint8_t>((n >> 14) & 0x7F),
                           static_cast<std::uint8_t>((n >> 7) & 0x7F), static_cast<std::uint8_t>(n & 0x7F)});
  } else {
    // Version 3 uses a plain big-endian number: the same 200 bytes become 0, 0, 0, 0xC8.
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  // The two flag bytes complete the ten-byte header; zero means the data is neither compressed nor
  // encrypted.
  out.insert(out.end(), {0, 0});
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The header's size is in 7-bit groups whatever the version, unlike the frame sizes. It leaves out
// the header's own ten bytes.
Bytes tag(std::uint8_t version, const std::vector<Bytes>& frames, std::uint32_t extra_claim = 0) {
  Bytes body;
  for (const auto& f : frames) body.insert(body.end(), f.begin(), f.end());
  // extra_claim raises the stated size without adding bytes. One frame with 6 bytes of data makes
  // a 16-byte body; with a claim of 100 the header says 116, and the reader must notice that the
  // file ends early.
  auto n = static_cast<std::uint32_t>(body.size()) + extra_claim;
  Bytes out = {'I',
               'D',
               '3',
               version,
               0,
               0,
               static_cast<std::uint8_t>((n >> 21) & 0x7F),
               static_cast<std::uint8_t>((n >> 14) & 0x7F),
               static_cast<std::uint8_t>((n >> 7) & 0x7F),
               static_cast<std::uint8_t>(n & 0x7F)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

class TagFiles : public ::testing::Test {
 protected:
  // The process id keeps test programs running side by side apart, and count_ keeps the files of
  // one test apart.
  std::string write(const Bytes& bytes) {
    auto path = std::filesystem::temp_directory_path() /
                ("larkspool-tags-" + std::to_string(::getpid()) + "-" + std::to_string(count_++));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a reader gets the path.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    paths_.push_back(path);
    return path.string();
  }
  // gtest calls this after a failed ASSERT too, so a test that stops early leaves none of its
  // listed paths behind. Removing a path that is already gone is no error.
  void TearDown() override {
    for (auto& p : paths_) std::filesystem::remove(p);
  }
  int count_ = 0;
  std::vector<std::filesystem::path> paths_;
};

// An empty want means the reader must give no answer at all. AudioTags{} is different: the tag was
// read, but held nothing of use.
struct TagCase {
  const char* name;
  Bytes file;
  std::optional<AudioTags> want;
};

// The caller passes the description with its own terminator, because the width depends on the
// encoding: one NUL for encoding 0, a NUL pair for encoding 1. The picture has no length field; it
// is whatever is left of the frame.
Bytes apic(std::uint8_t encoding, std::string_view mime, const Bytes& description, const Bytes& picture) {
  Bytes data = {encoding};
  data.insert(data.end(), mime.begin(), mime.end());
  data.push_back(0);
  data.push_back(3);  // front cover
  data.insert(data.end(), description.begin(), description.end());
  data.insert(data.end(), picture.begin(), picture.end());
  return data;
}

// Two kinds of damage have different results here. A picture frame that breaks off inside its own
// fields voids the whole answer, even after a good title. Padding or a frame longer than the body
// only stops the walk, and what was read before it still counts.
TEST_F(TagFiles, Table) {
  // The first byte is the text encoding, 3 for UTF-8, and the last is a NUL that must not show up
  // in the title.
  Bytes song = {3, 'S', 'o', 'n', 'g', 0};
  const TagCase cases[] = {
      {"v3 UTF-8 title with its NUL", tag(3, {frame("TIT2", song, 3)}), AudioTags{"Song", "", std::nullopt}},
      {"v4 needs 7-bit frame sizes", tag(4, {frame("TIT2", song, 4)}), AudioTags{"Song", "", std::nullopt}},
      {"UTF-16 with a little-endian mark", tag(3, {frame("TPE1", {1, 0xFF, 0xFE, 0x41, 0x00}, 3)}),
       AudioTags{"", "A", std::nullopt}},
      {"UTF-16 big-endian without a mark", tag(3, {frame("TPE1", {2, 0x00, 0x41}, 3)}), AudioTags{"", "A", std::nullopt}},
      {"encoding 1 with a big-endian mark", tag(3, {frame("TPE1", {1, 0xFE, 0xFF, 0x00, 0xF1, 0x00}, 3)}),
       AudioTags{"", "ñ", std::nullopt}},
      {"unpaired surrogate", tag(3, {frame("TPE1", {2, 0xD8, 0x00, 0x00, 0x41}, 3)}),
       AudioTags{"", "\xEF\xBF\xBD" "A", std::nullopt}},
      {"ISO-8859-1 and unknown encodings", tag(3, {frame("TIT2", {0, 0xE9}, 3), frame("TPE1", {7, 'x'}, 3)}),
       AudioTags{"é", "x", std::nullopt}},
      {"invalid UTF-8 is replaced", tag(3, {frame("TIT2", {3, 'a', 0xC3}, 3)}), AudioTags{"a\xEF\xBF\xBD", "", std::nullopt}},
      {"the later title wins", tag(3, {frame("TIT2", song, 3), frame("TIT2", {3, 'B'}, 3)}),
       AudioTags{"B", "", std::nullopt}},
      {"empty text frame", tag(3, {frame("TIT2", {}, 3)}), AudioTags{}},
      {"cover type without a slash", tag(3, {frame("APIC", apic(0, "jpeg", {0}, {1, 2, 3}), 3)}),
       AudioTags{"", "", std::pair{std::string("image/jpeg"), Bytes{1, 2, 3}}}},
      {"UTF-16 description ends at a NUL pair",
       tag(3, {frame("APIC", apic(1, "image/png", {0xFF, 0xFE, 'd', 0, 0, 0}, {9}), 3)}),
       AudioTags{"", "", std::pair{std::string("image/png"), Bytes{9}}}},
      {"a picture frame without picture bytes is ignored", tag(3, {frame("APIC", apic(0, "image/png", {0}, {}), 3)}),
       AudioTags{}},
      {"a one-byte picture frame", tag(3, {frame("TIT2", song, 3), frame("APIC", {0}, 3)}), std::nullopt},
      {"an empty picture frame", tag(3, {frame("TIT2", song, 3), frame("APIC", {}, 3)}), std::nullopt},
      {"MIME type without its NUL", tag(3, {frame("APIC", {0, 'i', 'm'}, 3)}), std::nullopt},
      {"frame ends after the picture type", tag(3, {frame("APIC", {0, 'i', 0, 3}, 3)}), std::nullopt},
      {"frame ends before the picture type", tag(3, {frame("APIC", {0, 'i', 0}, 3)}), std::nullopt},
      {"description without its NUL", tag(3, {frame("APIC", {0, 'i', 0, 3, 'd', 'd'}, 3)}), std::nullopt},
      {"UTF-16 description without its NUL pair", tag(3, {frame("APIC", {1, 'i', 0, 3, 'd', 0, 'e'}, 3)}), std::nullopt},
      {"padding ends the frames", tag(3, {frame("TIT2", song, 3), Bytes(20, 0), frame("TPE1", {3, 'Z'}, 3)}),
       AudioTags{"Song", "", std::nullopt}},
      {"a frame running past the body ends the walk",
       [&] {
         auto t = tag(3, {frame("TIT2", song, 3)});
         // Ten header bytes, four id bytes and three high size bytes come first, so index 17 is
         // the low size byte. It goes from 6 to 127 while only 6 bytes follow the frame header.
         t[17] = 0x7F;  // the frame claims far more than the body holds
         return t;
       }(),
       AudioTags{}},
      {"no ID3 header (a WAV)", text_bytes("RIFF\x24\0\0\0WAVEfmt "), std::nullopt},
      {"a tag claiming more than the file holds", tag(3, {frame("TIT2", song, 3)}, 100), std::nullopt},
      {"shorter than a header", text_bytes("ID3"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_audio_tags(write(c.file));
    // This has to stop the test on a mismatch: below, *c.want is read whenever got has a value,
    // which is undefined if want is empty.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  // A path that cannot be opened gives no answer, the same as a file without a tag.
  EXPECT_FALSE(read_audio_tags("/nonexistent/song.mp3").has_value());
}

// A song path the page names may be a FIFO with no writer or a device: the reader answers none at
// once instead of waiting in open for a writer, or reading /dev/zero for ever.
TEST_F(TagFiles, AFifoOrADeviceIsNotWaitedFor) {
  auto fifo = std::filesystem::temp_directory_path() / ("larkspool-tags-fifo-" + std::to_string(::getpid()));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Listed before any check on the reader, so TearDown removes the FIFO even if the test fails.
  paths_.push_back(fifo);
  for (std::string path : {fifo.string(), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    // The read gets its own thread so that the test can give up on it. The path is captured by
    // value because the thread must not depend on the loop variable.
    auto read = std::async(std::launch::async, [path] { return read_audio_tags(path); });
    bool answered = testkit::eventually_ready(read);
    if (!answered) {
      // Let a reader stuck in open go, so the test ends with its failure.
      int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      // A non-blocking open for writing succeeds only if a reader has the FIFO open or is waiting
      // in open. That lets the reader go, and closing this end then gives it end of file. With no
      // reader the open fails and there is nothing to close.
      if (writer >= 0) ::close(writer);
    }
    // Checked only after the reader was let go: a failed ASSERT returns from the test, and the
    // destructor of a future made by std::async waits for its thread.
    ASSERT_TRUE(answered);
    EXPECT_FALSE(read.get().has_value());
  }
}

// Files tagged by an independent writer: ffmpeg's ID3 v2.3 (UTF-16) and v2.4 (UTF-8) with a cover.
TEST_F(TagFiles, ReadsWhatFfmpegWrites) {
  auto dir = std::filesystem::temp_directory_path() / ("larkspool-ffmpeg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto cover = (dir / "cover.png").string();
  auto made = platform::run_and_wait(
      {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=8x8:d=0.1", "-frames:v", "1", cover},
      std::chrono::seconds(60));
  // There are two ways to fail: the process gave no result, which has an error detail, or ffmpeg
  // ran and left its reason in err.
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error().detail);
  Bytes png;
  {
    std::ifstream in(cover, std::ios::binary);
    png.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The same digit names the output file and is passed to ffmpeg as the tag version, so each round
  // reads its own file.
  for (const char* version : {"3", "4"}) {
    SCOPED_TRACE(version);
    auto song = (dir / (std::string("song") + version + ".mp3")).string();
    // The tone is mapped from the first input and the PNG from the second. Copying the video
    // stream instead of encoding it keeps the PNG bytes, which the comparison with png below
    // relies on.
    auto tagged = platform::run_and_wait({"ffmpeg",
                                          "-v",
                                          "error",
                                          "-y",
                                          "-f",
                                          "lavfi",
                                          "-i",
                                          "sine=frequency=440:duration=0.2",
                                          "-i",
                                          cover,
                                          "-map",
                                          "0:a",
                                          "-map",
                                          "1:v",
                                          "-c:a",
                                          "libmp3lame",
                                          "-c:v",
                                          "copy",
                                          "-id3v2_version",
                                          version,
                                          "-metadata",
                                          "title=Canción de prueba",
                                          "-metadata",
                                          "artist=Ñandú 🎵",
                                          "-metadata:s:v",
                                          "comment=Cover (front)",
                                          song},
                                         std::chrono::seconds(60));
    ASSERT_TRUE(tagged && tagged->exit_code == 0) << (tagged ? tagged->err : tagged.error().detail);
    auto got = read_audio_tags(song);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->title, "Canción de prueba");
    // The emoji lies outside the 16-bit range, so it is a surrogate pair in the UTF-16 tag and
    // four bytes in the UTF-8 one.
    EXPECT_EQ(got->artist, "Ñandú 🎵");
    ASSERT_TRUE(got->cover.has_value());
    EXPECT_EQ(got->cover->first, "image/png");
    EXPECT_EQ(got->cover->second, png);
  }
  std::filesystem::remove_all(dir);
}

// Every byte of a valid tag may be anything: the reader stays inside the body whatever it finds.
TEST(TagMutations, SeededRunStaysInBounds) {
  Bytes base = tag(3, {frame("TIT2", {3, 'S', 'o', 'n', 'g', 0}, 3), frame("TPE1", {1, 0xFF, 0xFE, 'A', 0}, 3),
                       frame("APIC", apic(1, "image/png", {0xFF, 0xFE, 'd', 0, 0, 0}, {1, 2, 3, 4}), 3)});
  // parse_tag_frames takes the bytes after the ten-byte file header and gets the version as an
  // argument. The three frames are 16, 15 and 32 bytes long, so the body has 63.
  Bytes body(base.begin() + 10, base.end());
  // The standard fixes the output of mt19937 for a given seed, so a failing round comes back on
  // the next run. Plain remainders keep that true, as the library's distributions may differ
  // between implementations.
  std::mt19937 random(20261212);
  std::size_t answered = 0;
  for (int round = 0; round < 20000; ++round) {
    // Each body is its own allocation of exactly its size, so a read past it is caught.
    auto mutated = std::make_unique<std::uint8_t[]>(body.size());
    std::copy(body.begin(), body.end(), mutated.get());
    // One to four writes. Two may hit the same byte, and a write may repeat the old value, so some
    // rounds change less than flips says.
    int flips = 1 + static_cast<int>(random() % 4);
    for (int k = 0; k < flips; ++k) mutated[random() % body.size()] = static_cast<std::uint8_t>(random());
    // The + 1 lets the cut fall on the full length as well: 0 to 63 here, from an empty body to a
    // whole one.
    std::size_t cut = random() % (body.size() + 1);  // a body cut anywhere
    // Versions 2, 3 and 4 take turns at random over frames built for version 3, so the sizes are
    // also read under rules they were not written for.
    auto got = parse_tag_frames({mutated.get(), cut}, static_cast<std::uint8_t>(2 + random() % 3));
    if (got) ++answered;
  }
  // Guards the test itself: if each round were refused, the loop would never have followed a body
  // through to an answer.
  EXPECT_GT(answered, 0u);
}

}  // namespace
}  // namespace larkspool::stream_audio
