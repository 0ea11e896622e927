// The download against the fake service: resuming a partial file, a server that ignores the
// range, reuse of a verified file, the digest check, and names that would leave the folder.
#include <gtest/gtest.h>

#include <string>

#include "client-vh/tests/update/update_test_support.h"
#include "client-vh/update/update.h"
#include "platform/process/process.h"

namespace larkspool::client_vh {
namespace {

using namespace test_support;
using namespace std::chrono_literals;

// The pattern repeats every 251 bytes, and the offsets the tests resume from are not multiples of
// 251, so a piece written at the wrong place changes the content. Byte 0 is 7 while byte 1000 is
// 236: a whole body appended after a 1000-byte partial file could not pass for the right one.
std::string installer_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
  return bytes;
}

// What an independent tool says of the file.
std::string sha256sum_of(const fs::path& file) {
  auto run = platform::run_and_wait({"sha256sum", file.string()}, 30s);
  // The text returned on failure can't equal a digest, so the comparison in the test fails and
  // shows why instead of crashing on a missing result.
  if (!run || run->exit_code != 0) return "sha256sum failed";
  // The tool prints the digest, then the file name; a SHA-256 in hex is 64 characters long.
  return run->out.substr(0, 64);
}

// The update folder is only named here, not created, so tests can check that a refused offer
// leaves no folder at all.
class UpdateDownload : public ::testing::Test {
 protected:
  // Registers the bytes with the fake and copies its offer into the form the download takes. The
  // size is passed apart from the bytes so that a test can announce none (0) or a wrong one; the
  // digest is still that of the whole content. A test that needs another reply must set it after
  // this call, which installs a plain one for the same path.
  UpdateOffer offer_for(const std::string& bytes, std::uint64_t size) {
    auto text = service_.offer(bytes);
    UpdateOffer offer;
    offer.version = text.version;
    offer.filename = text.filename;
    offer.url = text.url;
    offer.sha256 = text.sha256;
    offer.size = size;
    return offer;
  }
  fs::path file(const UpdateOffer& offer) const { return folder_ / offer.filename; }
  // Counts by the percent-encoded path the fake serves, so requests for the offer's JSON are not
  // included.
  std::size_t downloads(const UpdateOffer& offer) const {
    return service_.requests_for(FakeUpdateService::file_path(offer.filename));
  }

  // Declared first because the service and the folder are both built from it, and it must outlive
  // them.
  core::test_support::TempPlaces temp_;
  FakeUpdateService service_{temp_};
  fs::path folder_ = temp_.root() / "updates";
};

// Both cases start with 1000 good bytes of 5000 and send the same range request. With the range
// honoured, the remaining 4000 are appended; with it ignored, the whole body arrives and must
// replace the partial file, or the result would be 6000 bytes long.
TEST_F(UpdateDownload, APartialFileIsContinuedOrRestartedAsTheServerAnswers) {
  const std::string bytes = installer_bytes(5000);
  struct Case {
    const char* name;
    bool honour_range;
  };
  for (const Case c : {Case{"206 appends", true}, Case{"200 restarts", false}}) {
    SCOPED_TRACE(c.name);
    UpdateOffer offer = offer_for(bytes, 5000);
    testkit::FakeReply reply;
    reply.body = bytes;
    reply.honour_range = c.honour_range;
    // Replaces the reply that offer_for installed for this path, so it has to come after it.
    service_.fake().set_reply(FakeUpdateService::file_path(offer.filename), reply);
    write_file(file(offer), bytes.substr(0, 1000));

    auto got = update_download(offer, folder_, service_.service());
    ASSERT_TRUE(got) << got.error().detail;
    EXPECT_EQ(*got, file(offer));
    EXPECT_EQ(read_file(*got), bytes);
    EXPECT_EQ(sha256sum_of(*got), offer.sha256);
    // Checked in both cases: the client asks to continue either way, and the server's answer
    // decides what happens to the bytes on disk.
    EXPECT_EQ(service_.fake().requests().back().header("Range"), "bytes=1000-");
    fs::remove(*got);
  }
}

// A range makes sense when the announced size is known and the file is shorter than it. Otherwise
// the download starts from the beginning, even over a file of exactly the right length whose
// content is wrong.
TEST_F(UpdateDownload, NoRangeWithoutASizeOrForAFileNotShorterThanIt) {
  const std::string bytes = installer_bytes(3000);
  struct Case {
    const char* name;
    std::uint64_t size;
    std::size_t partial;
  };
  const Case cases[] = {
      {"size unknown", 0, 1000},
      {"file as long as size", 3000, 3000},
      {"file longer than size", 3000, 3500},
      {"no file", 3000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateOffer offer = offer_for(bytes, c.size);
    // The filler differs from the installer's bytes, so any of it surviving in the result would
    // show in the comparison. A partial of 0 writes no file.
    if (c.partial != 0) write_file(file(offer), std::string(c.partial, 'z'));
    auto got = update_download(offer, folder_, service_.service());
    ASSERT_TRUE(got) << got.error().detail;
    EXPECT_EQ(read_file(*got), bytes);
    EXPECT_FALSE(service_.fake().requests().back().header("Range"));
    // The cases share one file name. A verified file left here would be reused by the last case,
    // which would then make no request.
    fs::remove(*got);
  }
}

TEST_F(UpdateDownload, AVerifiedFileMakesNoRequestAndAnUpperCaseDigestMatches) {
  const std::string bytes = installer_bytes(4000);
  UpdateOffer offer = offer_for(bytes, 4000);
  write_file(file(offer), bytes);
  auto reused = update_download(offer, folder_, service_.service());
  ASSERT_TRUE(reused) << reused.error().detail;
  // The file on disk already has the offered digest, so the download succeeds without contacting
  // the service.
  EXPECT_EQ(downloads(offer), 0u);

  // Through the check: the service sends the digest in upper case.
  fs::remove(file(offer));
  OfferText upper;
  upper.sha256 = sha256_hex(bytes);
  // The cast to unsigned char keeps the argument within the range toupper accepts, whatever the
  // sign of char.
  for (char& ch : upper.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The fake fills in a digest only when the text has none, so the upper-case one goes out as
  // written.
  service_.offer(bytes, upper);
  auto ready = update_check_job(service_.service(), folder_);
  ASSERT_TRUE(ready) << ready.error().detail;
  // Two layers: the job succeeded, and it has an installer ready. An up-to-date answer would
  // succeed with nothing inside.
  ASSERT_TRUE(*ready);
  // The digest sent in upper case comes back in lower case, so later comparisons can be plain
  // string equality.
  EXPECT_EQ((*ready)->offer.sha256, sha256_hex(bytes));
  EXPECT_EQ(read_file((*ready)->installer), bytes);
}

TEST_F(UpdateDownload, AWrongDigestDeletesTheFileAndNamesBothDigests) {
  const std::string bytes = installer_bytes(2000);
  // With no size announced, nothing about the length can stop this download, so the digest is what
  // refuses it.
  UpdateOffer offer = offer_for(bytes, 0);
  // Well formed, 64 hex digits, but not the digest of these bytes: the failure comes from the
  // comparison and not from the shape of the text.
  offer.sha256 = std::string(64, 'a');
  auto got = update_download(offer, folder_, service_.service());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().detail, "sha256 no coincide: esperado " + offer.sha256 + ", obtenido " + sha256_hex(bytes));
  EXPECT_EQ(got.error().fault, UpdateFault::DigestMismatch);
  EXPECT_EQ(got.error().parts,
            (std::vector<std::pair<std::string, std::string>>{{"want", offer.sha256}, {"got", sha256_hex(bytes)}}));
  EXPECT_FALSE(fs::exists(file(offer)));
}

// Three attempts on one file: a 404 leaves its 1000 bytes alone, a stalled body adds 500, and the
// last attempt asks for the rest from byte 1500.
TEST_F(UpdateDownload, AFailedOrStalledFetchKeepsThePartialFileForLater) {
  const std::string bytes = installer_bytes(5000);
  UpdateOffer offer = offer_for(bytes, 5000);
  write_file(file(offer), bytes.substr(0, 1000));

  testkit::FakeReply missing;
  missing.status = 404;
  service_.fake().set_reply(FakeUpdateService::file_path(offer.filename), missing);
  auto failed = update_download(offer, folder_, service_.service());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().detail, "http status: 404");
  EXPECT_EQ(failed.error().fault, UpdateFault::Fetch);
  // The error reply must neither truncate the partial file nor be appended to it.
  EXPECT_EQ(read_file(file(offer)), bytes.substr(0, 1000));

  testkit::FakeReply stalling;
  stalling.body = bytes;
  stalling.stall_after = 500;  // of the 4000 the range asks for
  service_.fake().set_reply(FakeUpdateService::file_path(offer.filename), stalling);
  UpdateService slow_limit = service_.service();
  // A demanding speed over a one-second window makes the silent server count as stalled quickly,
  // instead of after the normal limit.
  slow_limit.limits.download_low_speed = platform::LowSpeedLimit{1000000, 1s};
  auto stalled = update_download(offer, folder_, slow_limit);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().code, core::Errc::timeout) << stalled.error().detail;
  // The 1000 bytes already there plus the 500 that arrived before the stall. They are kept because
  // the size is known and a later range can continue them.
  EXPECT_EQ(read_file(file(offer)), bytes.substr(0, 1500));

  // The next attempt continues from there.
  testkit::FakeReply whole;
  whole.body = bytes;
  service_.fake().set_reply(FakeUpdateService::file_path(offer.filename), whole);
  auto resumed = update_download(offer, folder_, service_.service());
  ASSERT_TRUE(resumed) << resumed.error().detail;
  EXPECT_EQ(service_.fake().requests().back().header("Range"), "bytes=1500-");
  EXPECT_EQ(read_file(*resumed), bytes);
}

// The announced size caps the body, and a bound stands in when none is announced: the transfer
// stops at the first byte past it and the file goes, even when the digest would have matched.
TEST_F(UpdateDownload, ABodyPastItsSizeStopsAndLeavesNoFile) {
  const std::string bytes = installer_bytes(6000);
  struct Case {
    const char* name;
    std::uint64_t size;   // announced; 0 none
    std::uint64_t bound;  // the bound without an announced size
    bool endless;         // no Content-Length, the body never ends
    std::size_t partial;  // bytes already in the folder
  };
  const Case cases[] = {
      {"endless body, size announced", 5000, update_download_size_limit, true, 0},
      {"endless body, no size", 0, 20000, true, 0},
      {"longer than announced with the right digest", 5000, update_download_size_limit, false, 0},
      {"longer than announced, continued from a partial file", 5000, update_download_size_limit, false, 1000},
      {"endless body continued from a partial file", 5000, update_download_size_limit, true, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateOffer offer = offer_for(bytes, c.size);  // the digest is the whole 6000 bytes'
    testkit::FakeReply reply;
    reply.body = bytes;
    reply.endless = c.endless;
    service_.fake().set_reply(FakeUpdateService::file_path(offer.filename), reply);
    if (c.partial != 0) write_file(file(offer), bytes.substr(0, c.partial));
    UpdateService service = service_.service();
    // Matters in the case without an announced size, where 20000 replaces the normal bound so that
    // the endless body passes it quickly.
    service.limits.download_size = c.bound;

    auto got = update_download(offer, folder_, service);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, core::Errc::invalid) << got.error().detail;
    // The rest of the sentence varies with the case, so only its start is compared; the fault
    // below tells the two kinds apart.
    EXPECT_TRUE(got.error().detail.starts_with("el instalador pasa de ")) << got.error().detail;
    EXPECT_EQ(got.error().fault, c.size != 0 ? UpdateFault::LongerThanAnnounced : UpdateFault::LongerThanLimit);
    EXPECT_FALSE(fs::exists(file(offer)));
    // Catches a temporary file under another name as well. is_empty throws for a missing path, so
    // the folder itself is expected to exist.
    EXPECT_TRUE(fs::is_empty(folder_));
  }
}

TEST_F(UpdateDownload, AnOfferAnnouncingMoreThanTheBoundIsRefusedUnfetched) {
  const std::string bytes = installer_bytes(100);
  // One byte over the bound: 1073741825 against 1073741824, which is 1 GiB. The fake would serve
  // just 100 bytes, so the refusal rests on the announcement alone.
  UpdateOffer offer = offer_for(bytes, update_download_size_limit + 1);
  auto got = update_download(offer, folder_, service_.service());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().detail, "el instalador anunciado ocupa 1073741825 bytes, más de los 1073741824 que se aceptan");
  EXPECT_EQ(got.error().fault, UpdateFault::OfferTooLarge);
  EXPECT_EQ(got.error().parts,
            (std::vector<std::pair<std::string, std::string>>{{"size", "1073741825"}, {"limit", "1073741824"}}));
  EXPECT_EQ(downloads(offer), 0u);
  EXPECT_FALSE(fs::exists(file(offer)));

  // A file already there but longer than the offer says is not taken for the installer.
  offer = offer_for(bytes, 50);
  // These are the exact bytes the digest was made from, so their length, 100 against 50 announced,
  // is what rules them out. The fake serves the same 100 bytes, so fetching again can't succeed
  // either.
  write_file(file(offer), bytes);
  auto longer = update_download(offer, folder_, service_.service());
  ASSERT_FALSE(longer);
  EXPECT_FALSE(fs::exists(file(offer)));
}

// A fetch that fails before its file could ever be continued leaves nothing in the folder: no
// empty file for a refused address, none for a body that stalled without an announced size.
TEST_F(UpdateDownload, AFetchThatFailsLeavesNoFileItCannotContinue) {
  const std::string bytes = installer_bytes(3000);
  struct Case {
    const char* name;
    std::string url;  // empty: the fake's address of the file
    int status;
    std::optional<std::size_t> stall_after;
    std::uint64_t size;
  };
  const Case cases[] = {
      {"404", "", 404, std::nullopt, 3000},
      {"plain http", "http://127.0.0.1:9/x", 200, std::nullopt, 3000},
      {"file address", "file:///etc/passwd", 200, std::nullopt, 0},
      {"nothing listens", "https://127.0.0.1:9/x", 200, std::nullopt, 3000},
      {"not an address", "not a url", 200, std::nullopt, 3000},
      {"stalled without a size", "", 200, 500, 0},
      {"stalled before a byte", "", 200, 0, 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateOffer offer = offer_for(bytes, c.size);
    // The filename and digest stay those of the fake's offer; only the address to fetch from
    // changes.
    if (!c.url.empty()) offer.url = c.url;
    testkit::FakeReply reply;
    reply.status = c.status;
    reply.body = bytes;
    reply.stall_after = c.stall_after;
    service_.fake().set_reply(FakeUpdateService::file_path(offer.filename), reply);
    UpdateService service = service_.service();
    // Ends the two stalled cases after about a second. One received 500 bytes but has no size to
    // continue against, the other has a size but no bytes, so neither leaves a file.
    service.limits.download_low_speed = platform::LowSpeedLimit{1000000, 1s};

    auto got = update_download(offer, folder_, service);
    ASSERT_FALSE(got);
    EXPECT_FALSE(fs::exists(file(offer)));
    EXPECT_TRUE(fs::is_empty(folder_));
  }
}

// A body that keeps trickling in fast enough for the low-speed limit still ends at the time bound;
// what came so far stays for the next attempt to continue.
TEST_F(UpdateDownload, ADownloadEndsAtItsTimeBound) {
  const std::string bytes = installer_bytes(5000);
  UpdateOffer offer = offer_for(bytes, 5000);
  testkit::FakeReply stalling;
  stalling.body = bytes;
  stalling.stall_after = 700;
  service_.fake().set_reply(FakeUpdateService::file_path(offer.filename), stalling);
  UpdateService service = service_.service();
  // One byte per second over an hour can't trip during the test, so the one-second overall bound
  // below is what ends the transfer.
  service.limits.download_low_speed = platform::LowSpeedLimit{1, std::chrono::seconds(3600)};
  service.limits.download_overall = 1s;
  auto got = update_download(offer, folder_, service);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, core::Errc::timeout) << got.error().detail;
  EXPECT_EQ(read_file(file(offer)), bytes.substr(0, 700));
}

TEST_F(UpdateDownload, ANameThatLeavesTheFolderWritesNothing) {
  const std::string bytes = installer_bytes(100);
  // The explicit length 3 keeps the NUL inside the last name; built from the literal alone, it
  // would end at "x" and be a valid name.
  for (std::string name : {std::string("../x"), std::string(""), std::string(".."), std::string("a\\b"),
                           std::string("sub/x"), std::string("x\0y", 3)}) {
    SCOPED_TRACE(name);
    OfferText text;
    text.filename = name;
    service_.offer(bytes, text);
    auto ready = update_check_job(service_.service(), folder_);
    ASSERT_FALSE(ready);
    // The name is taken from the error's own parts, so this checks that the sentence and the parts
    // agree, not how an odd name is spelled in them.
    EXPECT_EQ(ready.error().detail, "nombre de instalador no válido: \"" + ready.error().parts.at(0).second + "\"");
    EXPECT_EQ(ready.error().fault, UpdateFault::BadInstallerName);
  }
  EXPECT_FALSE(fs::exists(folder_));
  // Where "../x" would have landed, seen from the update folder.
  EXPECT_FALSE(fs::exists(temp_.root() / "x"));
  // Six names, one check each: no installer was requested.
  EXPECT_EQ(service_.fake().request_count(), 6u);  // the checks only
}

TEST_F(UpdateDownload, TheCheckJobEndsUpToDateWithoutDownloading) {
  const std::string bytes = installer_bytes(100);
  // The running version is 1.0.1, so the same version, an older one and a pre-release of the same
  // one are all not newer, although the service says an update is available.
  for (const char* version : {"1.0.1", "1.0.0", "1.0.1-beta"}) {
    SCOPED_TRACE(version);
    OfferText text;
    text.version = version;
    service_.offer(bytes, text);
    auto ready = update_check_job(service_.service(), folder_);
    ASSERT_TRUE(ready) << ready.error().detail;
    EXPECT_FALSE(*ready);
  }
  service_.answer_up_to_date();
  auto none = update_check_job(service_.service(), folder_);
  ASSERT_TRUE(none) << none.error().detail;
  EXPECT_FALSE(*none);
  // Only the version was changed in the offers above, so the installer kept its default name, and
  // this is the path a download would have used.
  EXPECT_EQ(service_.requests_for("/files/larkspool-setup-1.0.2.sh"), 0u);
  EXPECT_FALSE(fs::exists(folder_));
}

TEST(FileSha256Hex, DigestsAFileAndFailsForAMissingOne) {
  core::test_support::TempPlaces temp;
  auto empty = temp.root() / "empty";
  write_file(empty, "");
  // An empty file is valid input and yields the well-known SHA-256 of no bytes, unlike a missing
  // file, which yields no value.
  EXPECT_EQ(file_sha256_hex(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto big = temp.root() / "big";
  write_file(big, installer_bytes(200000));  // several reads
  EXPECT_EQ(file_sha256_hex(big), sha256_hex(installer_bytes(200000)));
  EXPECT_FALSE(file_sha256_hex(temp.root() / "missing"));
}

}  // namespace
}  // namespace larkspool::client_vh
