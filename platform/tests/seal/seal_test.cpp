// Sealing: round trips, refusal of foreign or damaged blobs, and the care taken over the key file.
#include "platform/seal/seal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "platform/options.h"

namespace larkspool::platform {
namespace {

namespace fs = std::filesystem;

// Seals byte strings under a key file kept in a throwaway folder and opens them again, then spoils
// the blob, the entropy or the key and checks which error comes back. Each test gets its own
// root_, and options_ points the library at a config folder inside it, where the first seal makes
// the key. The seal and unseal helpers read options_ at call time, so use_config switches keys
// between two calls. key_file() keeps naming the key under root_/config, whichever folder
// use_config chose last.
class SealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "seal-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in this buffer, so root_ can be taken from it
    // only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    use_config(root_ / "config");
  }
  void TearDown() override { fs::remove_all(root_); }

  void use_config(const fs::path& folder) { options_.config_home = folder.string(); }
  core::Result<Bytes> seal(const Bytes& plain, std::string_view entropy = {}) const {
    // The qualifier is needed: inside the class a bare seal would find this member, not the
    // library's function.
    return platform::seal(options_, plain, entropy, core::program_log());
  }
  core::Result<Bytes> unseal(const Bytes& blob, std::string_view entropy = {}) const {
    return platform::unseal(options_, blob, entropy);
  }
  fs::path key_file() const { return root_ / "config" / "larkspool" / "seal.key"; }

  static Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
  static mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The mask drops the file type but keeps setuid, setgid and sticky, so a stray one of those
    // also fails a comparison with 0600 or 0700.
    return info.st_mode & 07777;
  }

  fs::path root_;
  PlatformOptions options_;
};

TEST_F(SealTest, RoundTrips) {
  Bytes binary(1000);
  // The product wraps modulo 256 (i = 37 gives 259, stored as 3); as 7 is odd, the 1000 bytes
  // cover every byte value, zero included.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<std::uint8_t>(i * 7);
  struct Case {
    const char* name;
    Bytes plain;
    std::string entropy;
  };
  // The explicit length 3 in the last case matters: read as a C string, that entropy would end at
  // its leading zero byte.
  const Case cases[] = {
      {"empty, no entropy", {}, ""},
      {"text, no entropy", bytes("{\"servers\":[]}"), ""},
      {"text with entropy", bytes("clave"), "larkspool-link"},
      {"binary with binary entropy", binary, std::string("\0\1\2", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto blob = seal(c.plain, c.entropy);
    ASSERT_TRUE(blob.has_value()) << blob.error().detail;
    // The overhead is fixed: empty text gives 29 bytes, the binary case 1029.
    EXPECT_EQ(blob->size(), c.plain.size() + 29);  // version, nonce, tag
    auto plain = unseal(*blob, c.entropy);
    ASSERT_TRUE(plain.has_value()) << plain.error().detail;
    EXPECT_EQ(*plain, c.plain);
  }
}

TEST_F(SealTest, SameTextSealsDifferentlyEachTime) {
  auto first = seal(bytes("secreto"));
  auto second = seal(bytes("secreto"));
  ASSERT_TRUE(first && second);
  // Key, text and entropy are the same in both calls, so only a fresh nonce can make the blobs
  // differ.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(unseal(*first).value(), unseal(*second).value());
}

TEST_F(SealTest, KeyIsPrivateAndOutsideTheDataFolder) {
  ASSERT_TRUE(seal(bytes("x")).has_value());
  EXPECT_EQ(fs::file_size(key_file()), 32u);
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(mode_of(key_file().parent_path()), 0700u);
  // No temporary file is left beside the key.
  EXPECT_EQ(std::distance(fs::directory_iterator(key_file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SealTest, RefusesEveryBlobItDidNotMake) {
  const Bytes plain = bytes("trust store");
  auto blob = seal(plain, "entropía");
  ASSERT_TRUE(blob.has_value());

  // Entropy must match byte for byte: none at all, a missing accent and a trailing space are each
  // refused.
  for (const char* entropy : {"", "entropia", "entropía "}) {
    SCOPED_TRACE(entropy);
    auto opened = unseal(*blob, entropy);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, core::Errc::crypto);
  }
  // Every single flipped bit: version, nonce, body and tag alike.
  for (std::size_t i = 0; i < blob->size(); ++i) {
    Bytes damaged = *blob;
    // One bit is flipped in one byte per pass, on a fresh copy; the 11-byte text makes a 40-byte
    // blob, hence 40 passes.
    damaged[i] ^= 0x10;
    auto opened = unseal(damaged, "entropía");
    ASSERT_FALSE(opened.has_value()) << "byte " << i;
    EXPECT_EQ(opened.error().code, core::Errc::crypto);
  }
  // 0, 1 and 28 fall below the 29-byte minimum. The last size, 39, would suit a 10-byte text, so
  // length alone cannot give it away.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{28}, blob->size() - 1}) {
    Bytes cut(blob->begin(), blob->begin() + static_cast<std::ptrdiff_t>(size));
    auto opened = unseal(cut, "entropía");
    ASSERT_FALSE(opened.has_value()) << "size " << size;
    EXPECT_EQ(opened.error().code, core::Errc::crypto);
  }
  Bytes longer = *blob;
  longer.push_back(0);
  EXPECT_FALSE(unseal(longer, "entropía").has_value());

  // Another user's key: a blob from there does not open here, nor one from here there.
  use_config(root_ / "other-user");
  auto foreign = seal(plain, "entropía");
  ASSERT_TRUE(foreign.has_value());
  auto here_under_there = unseal(*blob, "entropía");
  ASSERT_FALSE(here_under_there.has_value());
  EXPECT_EQ(here_under_there.error().code, core::Errc::crypto);
  use_config(root_ / "config");
  EXPECT_FALSE(unseal(*foreign, "entropía").has_value());
  // The first key still opens its own blob, so the refusals above did not come from a key lost or
  // changed on the way.
  EXPECT_EQ(unseal(*blob, "entropía").value(), plain);
}

TEST_F(SealTest, UnsealWithoutAKeyFailsAndMakesNone) {
  auto blob = seal(bytes("x"));
  ASSERT_TRUE(blob.has_value());
  fs::remove(key_file());
  auto opened = unseal(*blob);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code, core::Errc::crypto);
  EXPECT_FALSE(fs::exists(key_file()));
}

// A key that cannot be used as it stands is refused, never replaced: what it sealed may open
// again once it is put right.
TEST_F(SealTest, RefusesAKeyOthersCouldReadOrSwap) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas below capture nothing.
    void (*spoil)(const fs::path& key);
    const char* detail;
  };
  const Case cases[] = {
      {"readable by group", [](const fs::path& key) { fs::permissions(key, fs::perms(0640)); }, "0600"},
      {"readable by all", [](const fs::path& key) { fs::permissions(key, fs::perms(0644)); }, "0600"},
      {"a symbolic link",
       [](const fs::path& key) {
         // The link leads to the intact key with its mode unchanged, so only the link itself can
         // be the reason for refusal.
         fs::rename(key, key.string() + ".real");
         fs::create_symlink(key.string() + ".real", key);
       },
       "no se puede abrir"},
      {"a folder",
       [](const fs::path& key) {
         fs::remove(key);
         fs::create_directory(key);
       },
       "Is a directory"},
      {"in a folder others may write", [](const fs::path& key) { fs::permissions(key.parent_path(), fs::perms(0770)); },
       "otros usuarios pueden escribir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's spoiled key and folder mode, so that the next seal starts from a
    // new key.
    fs::remove_all(root_ / "config");
    auto blob = seal(bytes("x"));
    ASSERT_TRUE(blob.has_value());
    c.spoil(key_file());
    // Both calls run before the loop body, seal first. The code is unavailable, not the crypto of
    // a wrong key, because the key may still be put right.
    for (auto result : {seal(bytes("x")), unseal(*blob)}) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code, core::Errc::unavailable);
      EXPECT_NE(result.error().detail.find(c.detail), std::string::npos) << result.error().detail;
    }
    // The link case leaves the link and its target, the others just the spoiled key; one more
    // entry would mean a replacement was made.
    EXPECT_EQ(std::distance(fs::directory_iterator(key_file().parent_path()), fs::directory_iterator()),
              c.name == std::string("a symbolic link") ? 2 : 1);
  }
}

// A key of the wrong size is no key: what it sealed is lost, and the next seal sets it aside,
// whole, and makes a new one.
TEST_F(SealTest, ADamagedKeyIsSetAsideAndReplacedBySealing) {
  for (std::uintmax_t size : {0u, 16u, 31u, 64u, 1u << 20}) {
    SCOPED_TRACE(size);
    fs::remove_all(root_ / "config");
    auto blob = seal(bytes("x"));
    ASSERT_TRUE(blob.has_value());
    // Shrinking cuts the key and growing pads it with zeros, so at 64 bytes the file still begins
    // with the whole valid key and must be refused all the same.
    fs::resize_file(key_file(), size);
    std::string damaged;
    {
      std::ifstream in(key_file(), std::ios::binary);
      damaged.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    auto opened = unseal(*blob);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, core::Errc::crypto);
    EXPECT_NE(opened.error().detail.find("tiene " + std::to_string(size) + " bytes"), std::string::npos)
        << opened.error().detail;

    auto fresh = seal(bytes("y"));
    ASSERT_TRUE(fresh.has_value()) << fresh.error().detail;
    EXPECT_EQ(unseal(*fresh).value(), bytes("y"));
    EXPECT_EQ(fs::file_size(key_file()), 32u);
    EXPECT_EQ(mode_of(key_file()), 0600u);
    // The old blob still fails, now because the key is a different one, no longer because of its
    // size.
    EXPECT_EQ(unseal(*blob).error().code, core::Errc::crypto);
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(key_file().parent_path()))
      if (entry.path().filename().string().starts_with("seal.key.damaged-")) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream in(aside[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), damaged);
  }
}

TEST_F(SealTest, RacingFirstUsesAgreeOnOneKey) {
  constexpr int racers = 8;
  // Sized before the threads start, so each writes its own element and no lock is needed.
  std::vector<Bytes> blobs(racers);
  std::latch start(racers);
  std::vector<std::thread> threads;
  for (int i = 0; i < racers; ++i) {
    threads.emplace_back([&, i] {
      // Holds every thread until the eighth arrives, so that the seals begin together while no key
      // exists.
      start.arrive_and_wait();
      auto blob = seal(bytes("carrera"));
      // A failed seal leaves its element empty, and the unseal below then reports it.
      if (blob) blobs[static_cast<std::size_t>(i)] = *blob;
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& blob : blobs) {
    // Opens with the key that remained on disk; a blob sealed under a losing racer's key would
    // fail here.
    auto plain = unseal(blob);
    ASSERT_TRUE(plain.has_value()) << plain.error().detail;
    EXPECT_EQ(*plain, bytes("carrera"));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(key_file().parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace larkspool::platform
