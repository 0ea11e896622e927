// The witness file's reading and writing, and the default output's per-role error rule when every role fails.
#include "stream-audio/audio_endpoints.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <iterator>

namespace larkspool::stream_audio {
namespace {

TEST(ReadAudioWitness, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"CR LF lines in either order", "prev=X\r\nsink=Y\r\n", std::pair<std::string, std::string>{"Y", "X"}},
      {"only the sink", "sink=Y\n", std::nullopt},
      {"the last line of a prefix wins", "sink=Y\nprev=\nprev=Z\n", std::pair<std::string, std::string>{"Y", "Z"}},
      {"capitals are other lines", "Sink=Y\nprev=X\n", std::nullopt},
      {"white space around values", "sink=  Y \t\nprev= X\n", std::pair<std::string, std::string>{"Y", "X"}},
      {"no final line end", "sink=a b\nprev=c", std::pair<std::string, std::string>{"a b", "c"}},
      {"an empty sink", "sink= \nprev=X\n", std::nullopt},
      {"not UTF-8", "sink=\xff\nprev=X\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  auto path = std::filesystem::temp_directory_path() / ("larkspool-witness-" + std::to_string(::getpid()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::binary) << c.text;
    EXPECT_EQ(read_audio_witness(path), c.want);
  }
  std::filesystem::remove(path);
  EXPECT_EQ(read_audio_witness(path), std::nullopt);
}

// What either road writes, the session's and the start's putting it back: the user's alone, and
// never through a link.
TEST(WriteAudioWitness, WritesTheUsersAloneAndNeverThroughALink) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "larkspool-witness-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  auto mode = [](const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; };
  const auto file_mode = fs::perms::owner_read | fs::perms::owner_write;

  // A folder not there yet is made for it.
  const fs::path witness = root / "host" / "audio-default.txt";
  ASSERT_TRUE(write_audio_witness(witness, "steam", "speakers"));
  EXPECT_EQ(mode(witness.parent_path()), fs::perms::owner_all);
  EXPECT_EQ(mode(witness), file_mode);
  EXPECT_EQ(read_audio_witness(witness), (std::pair<std::string, std::string>{"steam", "speakers"}));

  // One an older run left open to others is narrowed as it is written again.
  fs::permissions(witness,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(write_audio_witness(witness, "steam", "headphones"));
  EXPECT_EQ(mode(witness), file_mode);
  EXPECT_EQ(read_audio_witness(witness), (std::pair<std::string, std::string>{"steam", "headphones"}));

  // A link in its place is refused, and what it points at stays as it was.
  const fs::path elsewhere = root / "elsewhere.txt";
  std::ofstream(elsewhere) << "keep";
  fs::remove(witness);
  fs::create_symlink(elsewhere, witness);
  EXPECT_FALSE(write_audio_witness(witness, "steam", "speakers"));
  EXPECT_TRUE(fs::is_symlink(witness));
  std::ifstream in(elsewhere);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  fs::remove_all(root);
}

TEST(SetDefaultAudioEndpoint, NoServiceToAskIsAFailure) {
  auto set = set_default_audio_endpoint({"unix:/nonexistent/larkspool-no-pulse"}, "anything");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, AudioError::Kind::System);
}

}  // namespace
}  // namespace larkspool::stream_audio
