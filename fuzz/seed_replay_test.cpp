// Every fuzzer's seeds through its entry point in the ordinary build, so a fuzzer that no longer
// compiles, or a seed that now trips a reader's own checks, fails the suite rather than only the
// clang pass that builds the fuzzers.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Each fuzzer's entry points are compiled under names of their own (fuzz/CMakeLists.txt).
#define LARKSPOOL_FUZZ_TARGET(name)                                                     \
  extern "C" int larkspool_fuzz_one_##name(const std::uint8_t* data, std::size_t size); \
  extern "C" __attribute__((weak)) int larkspool_fuzz_init_##name(int* argc, char*** argv);
#include "fuzz_targets.inc"
#undef LARKSPOOL_FUZZ_TARGET

namespace {

struct Target {
  const char* name;
  int (*one)(const std::uint8_t*, std::size_t);
  int (*init)(int*, char***);
};

const std::vector<Target> targets = {
#define LARKSPOOL_FUZZ_TARGET(name) {#name, larkspool_fuzz_one_##name, larkspool_fuzz_init_##name},
#include "fuzz_targets.inc"
#undef LARKSPOOL_FUZZ_TARGET
};

void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

class FuzzSeeds : public testing::TestWithParam<Target> {};

TEST_P(FuzzSeeds, EverySeedRunsThroughItsReader) {
  const Target& target = GetParam();
  std::filesystem::path corpus = std::filesystem::path(LARKSPOOL_FUZZ_CORPUS) / target.name;
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
  if (target.init != nullptr) {
    int argc = 0;
    char** argv = nullptr;
    ASSERT_EQ(target.init(&argc, &argv), 0);
  }
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(target.one(bytes.data(), bytes.size()), 0);
    ++seeds;
  }
  EXPECT_GT(seeds, 0) << "no seeds in " << corpus;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzSeeds, testing::ValuesIn(targets),
                         [](const testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

}  // namespace
