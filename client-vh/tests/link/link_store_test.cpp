// The trust store: its file is sealed for the user, read leniently, replaced through link.tmp; a
// file that cannot be used is set aside with a log line, one that cannot be read is left alone.
#include "client-vh/link/link_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include "client-vh/tests/test_bridge_context.h"
#include "core/tests/poison.h"
#include "core/tests/temp_data_env.h"
#include "platform/seal/seal.h"
#include "testkit/log/captured_log.h"

namespace larkspool::client_vh {
namespace {

namespace fs = std::filesystem;
using core::test_support::TempPlaces;

// Equal bytes make the hex easy to predict: filled(0xAA) is 64 letters "a", which is what the pin
// test relies on.
core::Key32 filled(std::uint8_t value) {
  core::Key32 key{};
  key.fill(value);
  return key;
}

// Two digits for each of 32 bytes. Upper case fails here although pinned_key_for reads it, so this
// checks the form the store writes, not all that it accepts.
bool is_lower_hex64(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Each test has its own folders, and the only thing that lasts from one load() to the next is what
// is on disk, so a second load() acts as a restart of the program.
class LinkStoreFile : public ::testing::Test {
 protected:
  // Whether the store wrote a line holding `text` to the log the test handed it.
  bool log_has(std::string_view text) const { return log_.contains(text); }

  fs::path file() const { return env_.data() / "link.bin"; }

  // The sealed bytes as they lie on disk. Comparing them before and after a step shows whether the
  // file was replaced, which comparing the opened content could miss.
  Bytes file_bytes() const {
    std::string text = core::test_support::read_text(file());
    return Bytes(text.begin(), text.end());
  }

  // What the file holds, opened the way the program opens it.
  LinkStore stored() const {
    // Opens with the seal key that places_ names at the time of the call, so a test that changes
    // places_ also changes which key is used here.
    auto plain = platform::unseal(places_.platform, file_bytes(), link_store_entropy);
    EXPECT_TRUE(plain.has_value());
    // ASSERT_* cannot be used in a function that returns a value, so the failure is recorded above
    // and this return keeps the empty result from being dereferenced.
    if (!plain) return {};
    auto store = parse_link_store_json(std::string(plain->begin(), plain->end()));
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().detail);
    return store.value_or(LinkStore{});
  }

  // Seals the text as given, without passing through link_store_json, so a test can store content
  // that the writer would not produce. A failed ASSERT here leaves this helper but not the test
  // that called it.
  void write_sealed(std::string_view json) {
    auto sealed = platform::seal(places_.platform, Bytes(json.begin(), json.end()), link_store_entropy, log_.log());
    ASSERT_TRUE(sealed.has_value());
    // A test may call this before any load, when nothing has yet been saved; an existing folder is
    // left as it is.
    fs::create_directories(env_.data());
    core::test_support::write_text(file(), std::string(sealed->begin(), sealed->end()));
  }

  // The files named "link.bin.damaged-<digits>" beside the store.
  std::vector<fs::path> set_aside_files() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(env_.data())) {
      auto name = entry.path().filename().string();
      // 17 is the length of "link.bin.damaged-", so the check starts right after the prefix. The
      // dash is allowed too: "link.bin.damaged-12-1" counts, "link.bin.damaged-12.tmp" does not.
      if (name.starts_with("link.bin.damaged-") && name.find_first_not_of("0123456789-", 17) == std::string::npos)
        found.push_back(entry.path());
    }
    return found;
  }

  // The new slot forces the file to be read again. A slot that gives no store comes back as null,
  // so callers assert on the pointer before using it.
  std::shared_ptr<LinkStore> load() {
    auto slot = load_link_store(std::make_shared<LinkStoreSlot>(), places_, log_.log());
    return slot->get().value_or(nullptr);
  }

  // Must stay above places_, which is built from it: members are initialised in the order they are
  // declared.
  TempPlaces env_;
  // Where the store is kept: the data folder and the seal key's config folder in the test's own.
  FilePlaces places_ = test_file_places(env_);
  // Lines pile up over all the loads of a test; clear it before a step whose own lines matter.
  testkit::CapturedLog log_;
};

TEST_F(LinkStoreFile, FirstLoadMakesASealedIdentity) {
  auto store = load();
  ASSERT_TRUE(store);
  EXPECT_TRUE(is_lower_hex64(store->our_priv));
  EXPECT_TRUE(is_lower_hex64(store->our_pub));
  EXPECT_TRUE(store->peers.empty());
  auto priv = key_from_hex(store->our_priv);
  ASSERT_TRUE(priv);
  // Deriving the public key again shows that the two halves belong together, not just that both
  // look like keys.
  EXPECT_EQ(key_to_hex(*core::x25519_public_key(*priv)), store->our_pub);

  ASSERT_TRUE(fs::exists(file()));
  // A link.tmp still here would mean that the replacement was not carried through.
  EXPECT_FALSE(fs::exists(env_.data() / "link.tmp"));
  EXPECT_EQ(stored(), *store);
  // The private key is in the file in no readable form: neither its hex nor its bytes.
  Bytes bytes = file_bytes();
  std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text.find(store->our_priv), std::string::npos);
  // The hex search above would miss a key stored as its 32 raw bytes, so those are looked for
  // separately.
  EXPECT_EQ(std::search(bytes.begin(), bytes.end(), priv->begin(), priv->end()), bytes.end());
  // Even the member names are hidden: the JSON is sealed as a whole, not value by value.
  EXPECT_EQ(text.find("our_priv"), std::string::npos);
  // A missing file is the normal first start: nothing to report.
  EXPECT_FALSE(log_has("link.bin"));
}

TEST_F(LinkStoreFile, LoadedOnceThenMemoryIsTheTruth) {
  auto slot = std::make_shared<LinkStoreSlot>();
  auto same = load_link_store(slot, places_, log_.log());
  EXPECT_EQ(same, slot);
  auto first = slot->get().value();
  // With the file gone, a second load that went to disk would show itself by making a new identity
  // or a new file.
  fs::remove(file());
  load_link_store(slot, places_, log_.log());
  // Compares pointers, so it must be the same object and not merely an equal store.
  EXPECT_EQ(slot->get().value(), first);
  EXPECT_FALSE(fs::exists(file()));
}

// The load neither clears the poison nor makes an identity; with no file there beforehand, one
// appearing would show that it had tried.
TEST_F(LinkStoreFile, PoisonedSlotIsLeftAlone) {
  auto slot = std::make_shared<LinkStoreSlot>();
  core::test_support::poison(*slot);
  load_link_store(slot, places_, log_.log());
  EXPECT_TRUE(slot->poisoned());
  EXPECT_FALSE(fs::exists(file()));
}

// A store that will never open is set aside whole, with one line naming it, before a fresh
// identity is saved in its place.
TEST_F(LinkStoreFile, DamagedOrUnopenableFilesAreSetAsideBeforeAFreshIdentity) {
  struct Case {
    const char* what;
    std::function<void()> damage;
    const char* reason;
  };
  // The lambdas hold references to the fixture and run only at c.damage(), so each one spoils the
  // file that its own round has just loaded.
  const Case cases[] = {
      {"not a sealed store", [&] { core::test_support::write_text(file(), "no es un almacén sellado"); }, "no abre"},
      {"empty", [&] { core::test_support::write_text(file(), ""); }, "no abre"},
      {"cut short",
       [&] {
         // The cut needs a sealed file of at least 40 bytes; the store saved by the load before it
         // provides one.
         auto b = file_bytes();
         core::test_support::write_text(file(), std::string(b.begin(), b.begin() + 40));
       },
       "no abre"},
      {"content without `peers`", [&] { write_sealed(R"({"our_priv":"aa","our_pub":"bb"})"); }, "contenido ilegible"},
      {"a field of the wrong type", [&] { write_sealed(R"({"our_priv":5,"our_pub":"bb","peers":{}})"); },
       "contenido ilegible"},
      // The seal key is lost: what it sealed can never open again.
      {"seal key lost", [&] { fs::remove(env_.root() / "config" / "larkspool" / "seal.key"); },
       "no hay clave de sellado"},
  };
  // The rounds share one folder. Each starts from the identity the round before it saved, and
  // removes its set-aside copy at the end so that the next can again expect exactly one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto old = load();
    ASSERT_TRUE(old);
    c.damage();
    // Read after the damage: the copy set aside must match what the load found, not the healthy
    // file. In the lost-key round the file itself is untouched and only the key is gone.
    auto old_bytes = file_bytes();
    // Several cases share the reason "no abre", so a line left from an earlier round could pass
    // for this one's.
    log_.clear();

    auto store = load();

    ASSERT_TRUE(store);
    EXPECT_NE(store->our_priv, old->our_priv);
    EXPECT_TRUE(is_lower_hex64(store->our_priv));
    // The damaged file is out of the way, so the new identity is a lasting one, unlike the store
    // made when a file cannot be read.
    EXPECT_FALSE(store->provisional);
    // After the seal key was lost this can open only if saving made a new one, because stored()
    // unseals with the key now on disk.
    EXPECT_EQ(stored(), *store);
    auto aside = set_aside_files();
    ASSERT_EQ(aside.size(), 1u);
    std::string kept = core::test_support::read_text(aside[0]);
    EXPECT_EQ(Bytes(kept.begin(), kept.end()), old_bytes);
    EXPECT_TRUE(log_has(file().string() + " está dañado"));
    EXPECT_TRUE(log_has(c.reason));
    EXPECT_TRUE(log_has(aside[0].filename().string()));
    fs::remove(aside[0]);
  }
}

TEST_F(LinkStoreFile, OpensOnlyUnderTheSameUsersSealKey) {
  auto mine = load();
  ASSERT_TRUE(mine);
  ASSERT_TRUE(pin_link_peer(*mine, "móvil", filled(7), "192.168.1.9", log_.log()).has_value());
  // Taken after the pin, which saved the file again; the bytes from the first load would not match
  // the copy.
  auto mine_bytes = file_bytes();

  // Another user's seal key: the file does not open, so a new identity takes its place and the
  // old file is kept aside.
  places_.platform.config_home = (env_.root() / "otro-usuario").string();
  auto theirs = load();
  ASSERT_TRUE(theirs);
  EXPECT_NE(theirs->our_priv, mine->our_priv);
  EXPECT_TRUE(theirs->peers.empty());
  EXPECT_TRUE(log_has("link.bin está dañado (no abre"));
  auto aside = set_aside_files();
  ASSERT_EQ(aside.size(), 1u);
  std::string kept = core::test_support::read_text(aside[0]);
  EXPECT_EQ(Bytes(kept.begin(), kept.end()), mine_bytes);
}

// The file, or the seal key, may be readable again later: the store is made for this run only
// and the file is never written over.
TEST_F(LinkStoreFile, AFileOrSealKeyThatCannotBeReadLeavesTheFileAlone) {
  const fs::path seal_key = env_.root() / "config" / "larkspool" / "seal.key";
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::function<void()> mend;
    const char* logged;
  };
  // Each spoil has a mend that undoes it, since the old store must load again afterwards. In the
  // last case the key could be read, but mode 0644 opens it to group and others, and it is refused
  // until it is back at 0600.
  const Case cases[] = {
      {"link.bin is a folder",
       [&] {
         // Moved away, not deleted, so that mend can put it back. A folder under the same name
         // makes the read fail while the path still exists, which is not the same as a missing
         // file.
         fs::rename(file(), env_.root() / "kept");
         fs::create_directory(file());
       },
       [&] {
         // fs::remove deletes a folder only when it is empty, so this throws if the load put
         // anything inside.
         fs::remove(file());
         fs::rename(env_.root() / "kept", file());
       },
       "(Is a directory)"},
      {"the seal key is a folder",
       [&] {
         fs::rename(seal_key, env_.root() / "kept");
         fs::create_directory(seal_key);
       },
       [&] {
         fs::remove(seal_key);
         fs::rename(env_.root() / "kept", seal_key);
       },
       "no se puede abrir"},
      {"the seal key is open to other users", [&] { fs::permissions(seal_key, fs::perms(0644)); },
       [&] { fs::permissions(seal_key, fs::perms(0600)); }, "modo 0600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto old = load();
    ASSERT_TRUE(old);
    // Gives the old store a peer, so the comparison after the mend covers the pins as well as the
    // key pair.
    ASSERT_TRUE(pin_link_peer(*old, "tel", filled(4), "casa", log_.log()).has_value());
    c.spoil();
    log_.clear();

    auto store = load();

    ASSERT_TRUE(store);
    EXPECT_TRUE(store->provisional);
    EXPECT_TRUE(is_lower_hex64(store->our_priv));
    EXPECT_NE(store->our_priv, old->our_priv);
    EXPECT_TRUE(log_has(c.logged));
    // Pinning has to save, and saving this store would overwrite a file that may still be good, so
    // it is refused.
    EXPECT_FALSE(pin_link_peer(*store, "otro", filled(5), "x", log_.log()).has_value());
    EXPECT_TRUE(set_aside_files().empty());
    // Has to come after the checks above, which are about the spoiled state, and before the load
    // below, which needs the file and the key back.
    c.mend();
    // Once it can be read again, the old store is there whole.
    EXPECT_EQ(*load(), *old);
  }
}

TEST_F(LinkStoreFile, UnreadableContentGivesFreshStoreAndOverwrites) {
  // The member `peers` is required.
  write_sealed(R"({"our_priv":"aa","our_pub":"bb"})");
  auto store = load();
  ASSERT_TRUE(store);
  EXPECT_TRUE(is_lower_hex64(store->our_priv));
  EXPECT_TRUE(log_has("link.bin está dañado (contenido ilegible"));
  EXPECT_EQ(stored(), *store);
}

TEST_F(LinkStoreFile, ReadableStoreIsUsedUnchangedWithoutSave) {
  // Uses the array form and keys that are not hex. Both are accepted as they stand.
  write_sealed(R"(["x","y",{"s":{"static_hex":"zz","label":"l"}}])");
  auto before = file_bytes();
  auto store = load();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->our_priv, "x");  // not checked: the handshake refuses it later
  EXPECT_EQ(store->peers.at("s").label, "l");
  // Equal bytes show that the array form was not rewritten in the object form that saving uses.
  EXPECT_EQ(file_bytes(), before);
}

TEST_F(LinkStoreFile, EmptyPrivateKeyGetsANewPairAndKeepsPeers) {
  // An empty private key means that there is no identity yet, not that the file is damaged: a pair
  // is made and saved, the peers stay and nothing is logged.
  write_sealed(R"({"our_priv":"","our_pub":"","peers":{"tel":{"static_hex":"00","label":"casa"}}})");
  auto store = load();
  ASSERT_TRUE(store);
  EXPECT_TRUE(is_lower_hex64(store->our_priv));
  EXPECT_EQ(store->peers.at("tel"), (PinnedPeer{"00", "casa"}));
  EXPECT_EQ(stored(), *store);
  EXPECT_FALSE(log_has("link.bin"));
}

TEST_F(LinkStoreFile, PinTwiceKeepsOneEntryAndUnpinAlwaysSaves) {
  auto store = load();
  ASSERT_TRUE(store);
  ASSERT_TRUE(pin_link_peer(*store, "tel", filled(1), "a", log_.log()).has_value());
  ASSERT_TRUE(pin_link_peer(*store, "tel", filled(2), "b", log_.log()).has_value());
  // Read back from disk, so it shows that the second pin was saved and replaced both the key and
  // the label of the first.
  LinkStore on_disk = stored();
  ASSERT_EQ(on_disk.peers.size(), 1u);
  EXPECT_EQ(on_disk.peers.at("tel"), (PinnedPeer{key_to_hex(filled(2)), "b"}));

  fs::remove(file());
  // True means that the save worked, not that the peer was there: this id was never pinned. The
  // file removed above comes back, which proves the write.
  EXPECT_EQ(forget_link_peer(store.get(), "nunca-fijado", log_.log()), std::optional<bool>(true));
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_EQ(forget_link_peer(store.get(), "tel", log_.log()), std::optional<bool>(true));
  EXPECT_TRUE(stored().peers.empty());
  // Three outcomes: no store gives nullopt, a failed save gives false and a successful one true.
  EXPECT_EQ(forget_link_peer(nullptr, "tel", log_.log()), std::nullopt);
}

TEST_F(LinkStoreFile, FailedWriteLeavesTheOldFile) {
  auto store = load();
  ASSERT_TRUE(store);
  auto before = file_bytes();
  // A folder in the way makes the save fail at its first step, before link.bin is replaced.
  fs::create_directory(env_.data() / "link.tmp");  // link.tmp cannot be written
  auto saved = pin_link_peer(*store, "tel", filled(3), "x", log_.log());
  EXPECT_FALSE(saved.has_value());
  EXPECT_EQ(file_bytes(), before);
  // The change stays in memory for the next save.
  EXPECT_EQ(store->peers.count("tel"), 1u);
}

TEST_F(LinkStoreFile, UncreatableDataFolderFailsAndTouchesNothing) {
  auto store = load();
  ASSERT_TRUE(store);
  auto before = file_bytes();
  // A plain file cannot hold a folder, so creating one below it fails whatever rights the tests
  // run with.
  core::test_support::write_text(env_.root() / "un-fichero", "x");
  // The places the store was handed now name a data root below a file.
  places_.data.local_app_data = (env_.root() / "un-fichero" / "debajo").string();
  // Saving goes by the places kept in the store, so changing the fixture's copy alone would not
  // redirect it.
  store->places = places_;
  auto saved = save_link_store(*store, log_.log());
  ASSERT_FALSE(saved.has_value());
  EXPECT_FALSE(saved.error().detail.empty());
  EXPECT_EQ(forget_link_peer(store.get(), "tel", log_.log()), std::optional<bool>(false));
  // file() is built from env_, not places_, so this still reads the original file.
  EXPECT_EQ(file_bytes(), before);
  // No data folder: the store lives in memory.
  auto fresh = load();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(is_lower_hex64(fresh->our_priv));
}

TEST(LinkStoreJson, WrittenCompactInFixedOrder) {
  // The peers are given as z, a and must come out as a, z, so the text does not depend on the
  // order of insertion.
  LinkStore store{"aa", "bb", {{"z", {"01", "casa \"1\""}}, {"a", {"02", "b"}}}};
  EXPECT_EQ(link_store_json(store), R"({"our_priv":"aa","our_pub":"bb","peers":{"a":{"static_hex":"02","label":"b"},)"
                                    R"("z":{"static_hex":"01","label":"casa \"1\""}}})");
  EXPECT_EQ(link_store_json(LinkStore{"", "", {}}), R"({"our_priv":"","our_pub":"","peers":{}})");
  EXPECT_EQ(parse_link_store_json(link_store_json(store)).value(), store);
}

struct ReadCase {
  const char* name;
  const char* json;
  bool ok;
};

// A repeated known member is refused even when both values are equal, while repeats inside a
// skipped member do no harm. Arrays are strict about length: three items for the store, two for a
// peer.
constexpr ReadCase read_cases[] = {
    {"object", R"({"our_priv":"a","our_pub":"b","peers":{}})", true},
    {"any member order", R"({"peers":{},"our_pub":"b","our_priv":"a"})", true},
    {"white space around", " \t\r\n{\"our_priv\":\"a\",\"our_pub\":\"b\",\"peers\":{}}\n ", true},
    {"other members skipped", R"({"our_priv":"a","x":{"d":1,"d":[2]},"our_pub":"b","peers":{},"y":null})", true},
    {"array of three", R"(["a","b",{}])", true},
    {"peer as array", R"(["a","b",{"s":["00","l"]}])", true},
    {"peer with other member", R"(["a","b",{"s":{"label":"l","n":3,"static_hex":"00"}}])", true},
    {"missing peers", R"({"our_priv":"a","our_pub":"b"})", false},
    {"duplicate member", R"({"our_priv":"a","our_priv":"a","our_pub":"b","peers":{}})", false},
    {"array of two", R"(["a","b"])", false},
    {"array of four", R"(["a","b",{},1])", false},
    {"peers not an object", R"(["a","b",[]])", false},
    {"key not a string", R"(["a",1,{}])", false},
    {"peer duplicate member", R"(["a","b",{"s":{"static_hex":"0","static_hex":"1","label":"l"}}])", false},
    {"peer missing label", R"(["a","b",{"s":{"static_hex":"0"}}])", false},
    {"peer array of three", R"(["a","b",{"s":["0","l","x"]}])", false},
    {"trailing text", R"(["a","b",{}] x)", false},
    {"byte-order mark before", "\xEF\xBB\xBF[\"a\",\"b\",{}]", false},
    {"not JSON", "link", false},
    {"a number", "7", false},
};

TEST(LinkStoreJson, ReadingRules) {
  for (const auto& c : read_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_link_store_json(c.json).has_value(), c.ok);
  }
}

// Server ids are keys of a map, not fixed members, so a repeat is no error here: "02" replaces
// "01".
TEST(LinkStoreJson, RepeatedServerIdKeepsTheLaterEntry) {
  auto store = parse_link_store_json(R"(["a","b",{"s":["01","uno"],"s":["02","dos"]}])");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->peers.at("s"), (PinnedPeer{"02", "dos"}));
}

TEST(PinnedKeyFor, OnlyAWellFormedPinCounts) {
  std::string good(64, 'a');
  std::string upper = "AB" + std::string(62, '0');
  // "bad" has the right length and one digit that is not hex; "short" and "long" are one digit off
  // 64.
  std::map<std::string, PinnedPeer> peers{
      {"good", {good, ""}},
      {"upper", {upper, ""}},
      {"short", {std::string(63, 'a'), ""}},
      {"long", {std::string(65, 'a'), ""}},
      {"bad", {std::string(63, 'a') + "g", ""}},
  };
  EXPECT_EQ(pinned_key_for(peers, "good"), filled(0xAA));
  auto up = pinned_key_for(peers, "upper");
  ASSERT_TRUE(up);
  EXPECT_EQ((*up)[0], 0xAB);
  // A malformed pin gives the same answer as an id that was never pinned.
  for (const char* id : {"short", "long", "bad", "absent"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(pinned_key_for(peers, id), std::nullopt);
  }
}

TEST(KeyToHex, LowerCaseFirstByteFirst) {
  core::Key32 key{};
  // Setting the first and last bytes shows the order, and 0x0F shows that the leading zero is
  // kept: 2 + 60 + 2 digits.
  key[0] = 0xAB;
  key[31] = 0x0F;
  EXPECT_EQ(key_to_hex(key), "ab" + std::string(60, '0') + "0f");
}

}  // namespace
}  // namespace larkspool::client_vh
