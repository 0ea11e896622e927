// The witness file's reading, and the default output's per-role error rule when every role fails.
#include "stream-audio/audio_endpoints.h"

#include <gtest/gtest.h>

#include <fstream>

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

TEST(SetDefaultAudioEndpoint, AllRolesFailingReportsTheThird) {
  auto set = set_default_audio_endpoint("anything", {{0, 10}, {1, 11}, {2, 12}});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), (AudioError{AudioError::Kind::System, 12}));
}

}  // namespace
}  // namespace larkspool::stream_audio
