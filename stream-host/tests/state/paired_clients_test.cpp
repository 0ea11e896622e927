/*
 * Exercises the stored list of paired clients from text to file and back, then the rules for
 * adding and finding entries in it. The text and file tests compare with golden files, and
 * golden_clients() is the in-memory twin of paired_two.json, so the two must change together. Each
 * test that touches the disk works in its own TempFolder, and a CapturedLog stands in for
 * program_log() where the log lines themselves are checked. The pairing tests change a
 * PairedClients map directly and pass a fixed time, so whole entries can be compared. Braced
 * PairedClient values run in this order: name, certificate hex, trust flag, first pairing time,
 * last seen time, device key.
 */
#include "stream-host/state/paired_clients.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "stream-host/tests/temp_home.h"
#include "testkit/log/captured_log.h"

namespace larkspool::stream_host {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::TempFolder;
using testing::write_all;

const std::string golden_dir = STREAM_HOST_GOLDEN_DIR;
// These are just enough bytes to tell two devices apart, not whole certificates. Stored as hex
// they read "3082AB" and "3082CD", so they differ only in the last byte and a comparison of the
// first bytes would mix them up.
const std::vector<std::uint8_t> cert_a{0x30, 0x82, 0xab};
const std::vector<std::uint8_t> cert_b{0x30, 0x82, 0xcd};
// Passed to record_pairing_at in place of the clock, so the expected times are exact. It is later
// than the pairing times already stored in the tests that use it, which makes an updated time easy
// to tell from a kept one.
constexpr std::uint64_t now = 1800000000;

// A valid document with only the two required client fields. Rows that put bytes before or after
// it are therefore refused for those bytes alone; the missing-file test below checks that it loads
// as it stands.
constexpr const char* one_client = R"({"by_unique_id":{"u1":{"device_name":"Ana","cert_der_hex":"AB"}}})";

// The text is a std::string because one row ends in a NUL byte, which a plain C string would lose.
struct RefusedCase {
  const char* what;
  std::string text;
};

// Refusal is all or nothing: one bad field in one client fails the whole document. Times must be
// plain unsigned integers, so 1.0, 1e3 and -0 are refused although JSON allows them as numbers.
// The upper limit is exact: 18446744073709551616 is refused here, and the next test accepts the
// value one below it.
TEST(ParsePairedJson, RefusesEveryMalformedDocument) {
  // An empty cert_der_hex is valid, as the golden client that has one shows, so the rows using it
  // fail for the fault they name. In the array rows a client holds two to six values: one leaves
  // out the certificate, and a seventh has no field to go to.
  const RefusedCase cases[] = {
      {"empty file", ""},
      {"only white space", " \n\t"},
      {"root without by_unique_id", "{}"},
      {"by_unique_id given twice", R"({"by_unique_id":{},"by_unique_id":{}})"},
      {"client without cert_der_hex", R"({"by_unique_id":{"u":{"device_name":"a"}}})"},
      {"client without device_name", R"({"by_unique_id":{"u":{"cert_der_hex":"AB"}}})"},
      {"device_name given twice", R"({"by_unique_id":{"u":{"device_name":"a","device_name":"b","cert_der_hex":""}}})"},
      {"trusted as the number 1", R"({"by_unique_id":{"u":{"device_name":"a","cert_der_hex":"","trusted":1}}})"},
      {"trusted as a string", R"({"by_unique_id":{"u":{"device_name":"a","cert_der_hex":"","trusted":"true"}}})"},
      {"paired_unix negative", R"({"by_unique_id":{"u":{"device_name":"a","cert_der_hex":"","paired_unix":-5}}})"},
      {"paired_unix minus zero", R"({"by_unique_id":{"u":{"device_name":"a","cert_der_hex":"","paired_unix":-0}}})"},
      {"paired_unix with a fraction",
       R"({"by_unique_id":{"u":{"device_name":"a","cert_der_hex":"","paired_unix":1.0}}})"},
      {"paired_unix with an exponent",
       R"({"by_unique_id":{"u":{"device_name":"a","cert_der_hex":"","paired_unix":1e3}}})"},
      {"last_seen_unix above u64",
       R"({"by_unique_id":{"u":{"device_name":"a","cert_der_hex":"","last_seen_unix":18446744073709551616}}})"},
      {"device_key null", R"({"by_unique_id":{"u":{"device_name":"a","cert_der_hex":"","device_key":null}}})"},
      {"device_name null", R"({"by_unique_id":{"u":{"device_name":null,"cert_der_hex":""}}})"},
      {"client null", R"({"by_unique_id":{"u":null}})"},
      {"by_unique_id null", R"({"by_unique_id":null})"},
      {"by_unique_id an array", R"({"by_unique_id":[]})"},
      {"root null", "null"},
      {"root a string", R"("by_unique_id")"},
      {"byte-order mark before the document", std::string("\xEF\xBB\xBF") + one_client},
      {"trailing text after the document", std::string(one_client) + "x"},
      {"a second document after the first", std::string(one_client) + " {}"},
      {"trailing NUL byte", std::string(one_client) + std::string(1, '\0')},
      {"form feed is no JSON white space", std::string(one_client) + "\f"},
      {"comment", std::string("/* c */") + one_client},
      {"invalid UTF-8 in a string", "{\"by_unique_id\":{\"u\":{\"device_name\":\"\xFF\",\"cert_der_hex\":\"\"}}}"},
      {"unterminated", R"({"by_unique_id":{)"},
      {"root array with a second value", R"([{}, 1])"},
      {"empty root array", "[]"},
      {"client array with seven values", R"({"by_unique_id":{"u":["a","B",false,0,0,"",1]}})"},
      {"client array without cert_der_hex", R"({"by_unique_id":{"u":["a"]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parse_paired_json(c.text);
    // An assertion that stops the test, because the next line reads error(), which exists only
    // when parsing failed. The first document wrongly accepted therefore hides the rows after it.
    ASSERT_FALSE(parsed);
    EXPECT_FALSE(parsed.error().detail.empty());
  }
}

// Repeats are treated by where they occur. A known member given twice is refused, as the cases
// above show, but an unknown one such as "version" may repeat, even with another type, and a
// repeated uniqueid keeps the later client.
TEST(ParsePairedJson, SkipsUnknownMembersAndKeepsTheLaterRepeatedUniqueid) {
  auto clients = parse_paired_json(R"( {
    "version": [1, {"x": null}], "version": "again",
    "by_unique_id": {
      "u1": {"device_name": "first", "cert_der_hex": "AA", "extra": {"deep": [true]}},
      "u1": {"device_name": "second", "cert_der_hex": "BB", "trusted": true, "paired_unix": 18446744073709551615,
             "last_seen_unix": 7, "device_key": "k"}
    }
  } )"
                                   "\r\n\t");
  ASSERT_TRUE(clients);
  ASSERT_EQ(clients->by_unique_id.size(), 1u);
  // The whole entry is compared, so this also shows that the second "u1" replaces the first and is
  // not merged with it. The pairing time is the largest 64-bit value and must come through without
  // rounding, as it would not if read as a double.
  EXPECT_EQ(clients->by_unique_id.at("u1"), (PairedClient{"second", "BB", true, 18446744073709551615ull, 7, "k"}));
}

// A file saved before names were cleaned where they enter still loads, its names as they show:
// no override, isolate or zero-width character, no control, white space folded.
TEST(ParsePairedJson, CleansTheNamesItReads) {
  auto clients = parse_paired_json(R"({"by_unique_id": {
    "u1": {"device_name": "\u202eenohp kroW\u202c", "cert_der_hex": "AA"},
    "u2": {"device_name": "ro\u200bth\u2066 (127.0.0.1)\u2069", "cert_der_hex": "BB"},
    "u3": ["Sala\tde\u0000 estar\u00a0", "CC", true]
  }})");
  ASSERT_TRUE(clients);
  EXPECT_EQ(clients->by_unique_id.at("u1").device_name, "enohp kroW");
  EXPECT_EQ(clients->by_unique_id.at("u2").device_name, "roth (127.0.0.1)");
  EXPECT_EQ(clients->by_unique_id.at("u3"), (PairedClient{"Sala de estar", "CC", true, 0, 0, ""}));
}

// Values are matched by position, so only the last ones can be left out. In "u2" the fourth value,
// 5, is the first pairing time; last seen and the device key fall back to 0 and empty.
TEST(ParsePairedJson, ReadsTheArrayFormWithDefaultsAtTheEnd) {
  auto clients = parse_paired_json(R"([{"u1": ["Ana", "0A"], "u2": ["Luis", "0B", true, 5]}])");
  ASSERT_TRUE(clients);
  EXPECT_EQ(clients->by_unique_id.at("u1"), (PairedClient{"Ana", "0A", false, 0, 0, ""}));
  EXPECT_EQ(clients->by_unique_id.at("u2"), (PairedClient{"Luis", "0B", true, 5, 0, ""}));
}

// The values are picked to be hard to write: quotes, a backslash, characters outside ASCII, an
// empty certificate and the largest 64-bit time. The control characters sit in a uniqueid and not
// in a name, because reading strips them from names and the list would not come back equal.
PairedClients golden_clients() {
  PairedClients clients;
  // Added out of order: the writer sorts by uniqueid bytes.
  clients.by_unique_id["b\x01\b\f\t\n\r\x7f"] = PairedClient{"Móvil de Ana 😀",        "", false, 0,
                                                             18446744073709551615ull, ""};
  // Written first although added second: "0" is byte 0x30 and "b" is 0x62.
  clients.by_unique_id["0A1B"] = PairedClient{
      "Tablet \"sala\" \\ 2", "0102FF", true, 1767225600, 1767312000, "k-tablet"};
  return clients;
}

// Indentation, member order, escapes and the end of the file all count here, so a change of layout
// in the writer needs new golden files.
TEST(PairedJsonText, MatchesTheGoldenFilesByteForByte) {
  EXPECT_EQ(paired_json_text(PairedClients{}), read_all(golden_dir + "/paired_empty.json"));
  EXPECT_EQ(paired_json_text(golden_clients()), read_all(golden_dir + "/paired_two.json"));
}

// Reading the golden file as well as fresh output ties the parser to a fixed text. A writer and a
// parser changed together in the same way would still agree with each other, but not with that
// file.
TEST(PairedJsonText, ReadsBackWhatItWrites) {
  auto clients = golden_clients();
  EXPECT_EQ(parse_paired_json(paired_json_text(clients)), clients);
  EXPECT_EQ(parse_paired_json(read_all(golden_dir + "/paired_two.json")), clients);
}

// A paired.json written before clients could share a uniqueid loads unchanged, and a second
// device under the first one's uniqueid is written in the same form beside it.
TEST(PairedJsonText, AFileFromBeforeSharedUniqueidsLoadsUnchanged) {
  const auto before = read_all(golden_dir + "/paired_before_shared_ids.json");
  TempFolder dir;
  auto path = dir.path() / "paired.json";
  write_all(path, before);
  auto clients = load_paired_clients(path, core::program_log());
  ASSERT_EQ(clients.by_unique_id.size(), 2u);
  EXPECT_EQ(paired_json_text(clients), before);
  // Must be the same bytes as the cert_der_hex stored under "0123456789ABCDEF" in the golden file,
  // since find_paired_key returns a key only when the certificate matches too.
  const std::vector<std::uint8_t> salon{0x30, 0x82, 0x01, 0x0A, 0x02, 0x82, 0x01, 0x01, 0x00, 0xC3};
  EXPECT_EQ(find_paired_key(clients, "0123456789ABCDEF", salon), "0123456789ABCDEF");
  for (const auto& [key, client] : clients.by_unique_id) EXPECT_EQ(paired_uniqueid(key, client), key);

  record_pairing_at(clients, "0123456789ABCDEF", "Cocina", cert_a, "", now);
  ASSERT_TRUE(write_paired_json(clients, path, core::program_log()));
  auto after = read_all(path);
  // The first device's block is where it was, byte for byte; the file reads back whole.
  auto first_block = before.substr(0, before.find("    \"7F3A"));
  // The bare uniqueid is a prefix of the new key, so it sorts first, and "0" sorts before "7". The
  // new block thus lands between the two old ones, and the text up to "7F3A" stays as it was, the
  // comma after the first block included.
  EXPECT_EQ(after.substr(0, first_block.size()), first_block);
  EXPECT_NE(after.find("\"0123456789ABCDEF#" + cert_fingerprint16(cert_a) + "\": {"), std::string::npos) << after;
  EXPECT_EQ(load_paired_clients(path, core::program_log()), clients);
}

// The parser refuses invalid UTF-8, so a stray byte copied as it is would make the whole file
// unreadable at the next load. The writer puts U+FFFD in its place, which is the bytes EF BF BD.
TEST(PairedJsonText, StrayBytesAreWrittenSoTheFileReadsBack) {
  PairedClients clients;
  clients.by_unique_id["u"] = PairedClient{"bad \xFF byte", "AA", false, 0, 0, ""};
  auto parsed = parse_paired_json(paired_json_text(clients));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->by_unique_id.at("u").device_name, "bad \xEF\xBF\xBD byte");
}

// The files named "<name>.damaged-<digits>" in a folder.
std::vector<fs::path> set_aside(const fs::path& folder, const std::string& name) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    auto file = entry.path().filename().string();
    // The 9 is the length of ".damaged-", so for "paired.json" the search starts at position 20.
    // In a shorter file name nothing is found past the end and digits comes out true; the prefix
    // test below is what rejects such names.
    bool digits = file.find_first_not_of("0123456789-", name.size() + 9) == std::string::npos;
    if (file.starts_with(name + ".damaged-") && digits) found.push_back(entry.path());
  }
  return found;
}

TEST(LoadPairedClients, InvalidFilesAreSetAsideWholeWithOneLogLine) {
  // The truncated row keeps 30 characters and so ends inside the member name "device_name". The
  // row with a field of the wrong type is well-formed JSON, and it too sends the whole file aside,
  // not just the one client.
  const RefusedCase cases[] = {
      {"valid document then text", std::string(one_client) + "\n}"},
      {"empty", ""},
      {"truncated", std::string(one_client).substr(0, 30)},
      {"not UTF-8", "\xFF\xFE{\"by_unique_id\":{}}"},
      {"a field of the wrong type", R"({"by_unique_id":{"u":{"device_name":"a","cert_der_hex":"","trusted":1}}})"},
      {"1 MB of junk", std::string(1 << 20, 'A')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The folder and the log are new for each row, so the counts of 1 below belong to a single
    // load.
    TempFolder dir;
    auto path = dir.path() / "paired.json";
    write_all(path, c.text);
    testkit::CapturedLog log;

    // The caller gets an empty list and no error, so the log and the renamed file are what tell a
    // person that pairings were there.
    EXPECT_TRUE(load_paired_clients(path, log.log()).by_unique_id.empty());

    EXPECT_FALSE(fs::exists(path));
    auto aside = set_aside(dir.path(), "paired.json");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_all(aside[0]), c.text);
    // The log gives both the path the file had and the name it has now, so its bytes can be found
    // again.
    EXPECT_EQ(log.count(path.string()), 1u);
    EXPECT_EQ(log.count(aside[0].filename().string()), 1u);
    // The next write starts a new file and leaves the old bytes where they went.
    ASSERT_TRUE(write_paired_json(golden_clients(), path, core::program_log()));
    EXPECT_EQ(read_all(aside[0]), c.text);
  }
}

// Loading leaves the disk alone unless the file is invalid. A missing file is not created, and a
// valid one is not rewritten in the writer's own layout.
TEST(LoadPairedClients, AMissingFileGivesAnEmptyList) {
  TempFolder dir;
  auto path = dir.path() / "paired.json";
  EXPECT_TRUE(load_paired_clients(path, core::program_log()).by_unique_id.empty());
  EXPECT_FALSE(fs::exists(path));
  write_all(path, one_client);
  EXPECT_EQ(load_paired_clients(path, core::program_log()).by_unique_id.size(), 1u);
  EXPECT_EQ(read_all(path), one_client);
}

TEST(LoadPairedClients, AFileThatCannotBeReadIsLoggedAndNeverWrittenOver) {
  TempFolder dir;
  auto path = dir.path() / "paired.json";
  // A directory at this path makes reading fail for every user, root included, which taking away
  // read permission would not do.
  fs::create_directory(path);
  write_all(path / "inside", "kept");
  testkit::CapturedLog log;

  EXPECT_TRUE(load_paired_clients(path, log.log()).by_unique_id.empty());
  EXPECT_EQ(log.count(path.string() + " (Is a directory)"), 1u);

  // The empty list returned by the load says nothing about what is at the path. Saving over it
  // could lose pairings that were merely unreadable, so the write has to refuse, and the path is
  // neither moved aside nor replaced.
  auto written = write_paired_json(golden_clients(), path, core::program_log());
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().detail.find("no se escribe encima"), std::string::npos);
  EXPECT_EQ(read_all(path / "inside"), "kept");
  EXPECT_TRUE(set_aside(dir.path(), "paired.json").empty());
  EXPECT_FALSE(fs::exists(dir.path() / "paired.json.tmp"));
}

// Two levels of folders are missing here and both must be made. The text goes through
// paired.json.tmp, which has to be gone once the write succeeds.
TEST(WritePairedJson, CreatesTheFolderAndLeavesNoTemporaryFile) {
  TempFolder dir;
  auto path = dir.path() / "a" / "b" / "paired.json";
  ASSERT_TRUE(write_paired_json(golden_clients(), path, core::program_log()));
  EXPECT_EQ(read_all(path), read_all(golden_dir + "/paired_two.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "a" / "b" / "paired.json.tmp"));
  EXPECT_EQ(load_paired_clients(path, core::program_log()), golden_clients());
}

TEST(WritePairedJson, AFailedWriteKeepsTheOldFileAndIsReportedAndLogged) {
  TempFolder dir;
  auto path = dir.path() / "paired.json";
  ASSERT_TRUE(write_paired_json(golden_clients(), path, core::program_log()));
  auto before = read_all(path);
  // The temporary file cannot be created: the write must fail before touching paired.json.
  fs::create_directory(dir.path() / "paired.json.tmp");
  // Created after the first write, so it holds only what the failing one logs.
  testkit::CapturedLog log;

  // The list is empty so that its text differs from the stored one; an unchanged file then proves
  // that nothing was written.
  auto written = write_paired_json(PairedClients{}, path, log.log());

  EXPECT_FALSE(written);
  EXPECT_EQ(read_all(path), before);
  EXPECT_TRUE(log.contains("host de streaming: no se pudo guardar paired.json"));
}

// The parent "file" is a regular file, so no folder can be made below it. The failure must come
// back as a result, not as an exception.
TEST(WritePairedJson, AFolderThatCannotBeCreatedIsAnError) {
  TempFolder dir;
  write_all(dir.path() / "file", "x");
  EXPECT_FALSE(write_paired_json(PairedClients{}, dir.path() / "file" / "host" / "paired.json", core::program_log()));
}

// The bytes 30 82 AB become "3082AB". The case matters, because is_trusted_certificate compares
// this text exactly.
TEST(RecordPairing, NewClientIsPairedNowUntrustedWithUpperCaseHex) {
  PairedClients clients;
  record_pairing_at(clients, "u1", "Ana", cert_a, "", now);
  EXPECT_EQ(clients.by_unique_id.at("u1"), (PairedClient{"Ana", "3082AB", false, now, now, ""}));
}

TEST(RecordPairing, PairingAgainKeepsFirstTimeAndTrust) {
  PairedClients clients;
  clients.by_unique_id["u1"] = PairedClient{"old", "3082AB", true, 100, 200, "k"};
  clients.by_unique_id["u2"] = PairedClient{"zero", "3082AB", true, 0, 200, ""};
  // The stored hex equals that of cert_a, which is what makes this the same client pairing again.
  // The name, the last seen time and the device key take the new values, while 100 and the trust
  // flag stay.
  record_pairing_at(clients, "u1", "new", cert_a, "k", now);
  record_pairing_at(clients, "u2", "zero again", cert_a, "", now);
  EXPECT_EQ(clients.by_unique_id.at("u1"), (PairedClient{"new", "3082AB", true, 100, now, "k"}));
  // A first pairing time of 0 becomes now; the trust stays.
  EXPECT_EQ(clients.by_unique_id.at("u2"), (PairedClient{"zero again", "3082AB", true, now, now, ""}));
}

// Every install of some clients sends the same uniqueid: a device with another certificate is
// another client, kept beside the first, and neither takes the other's trust or place.
TEST(RecordPairing, AnotherCertificateUnderTheSameUniqueidIsAnotherClient) {
  PairedClients clients;
  clients.by_unique_id["0123"] = PairedClient{"Salón", "00", true, 100, 200, ""};
  record_pairing_at(clients, "0123", "Cocina", cert_a, "", now);
  // The bare uniqueid is held by the certificate "00", so the newcomer's key gets a suffix. The
  // suffix comes from its own certificate, so the same device arrives at the same key each time.
  const std::string second = "0123#" + cert_fingerprint16(cert_a);
  ASSERT_EQ(clients.by_unique_id.size(), 2u);
  EXPECT_EQ(clients.by_unique_id.at("0123"), (PairedClient{"Salón", "00", true, 100, 200, ""}));
  EXPECT_EQ(clients.by_unique_id.at(second), (PairedClient{"Cocina", "3082AB", false, now, now, ""}));
  EXPECT_EQ(paired_uniqueid(second, clients.by_unique_id.at(second)), "0123");
  EXPECT_EQ(find_paired_key(clients, "0123", cert_a), second);
  EXPECT_EQ(find_paired_key(clients, "0123", std::vector<std::uint8_t>{0x00}), "0123");
  // The uniqueid is known, but neither of its two entries has this certificate. A caller must not
  // take a known uniqueid for a known device.
  EXPECT_EQ(find_paired_key(clients, "0123", cert_b), std::nullopt);
  EXPECT_EQ(find_paired_key(clients, "other", cert_a), std::nullopt);

  // Pairing again lands on the device's own entry.
  record_pairing_at(clients, "0123", "Cocina 2", cert_a, "", now + 5);
  ASSERT_EQ(clients.by_unique_id.size(), 2u);
  EXPECT_EQ(clients.by_unique_id.at(second), (PairedClient{"Cocina 2", "3082AB", false, now, now + 5, ""}));

  // With the first forgotten, the second keeps its key and a third device takes the bare uniqueid.
  clients.by_unique_id.erase("0123");
  record_pairing_at(clients, "0123", "Taller", cert_b, "", now);
  EXPECT_EQ(clients.by_unique_id.at("0123").cert_der_hex, "3082CD");
  // The bare key now belongs to cert_b, yet cert_a is still found under its suffixed key. Entries
  // are not renamed when a bare uniqueid becomes free, so keys held elsewhere stay valid.
  EXPECT_EQ(find_paired_key(clients, "0123", cert_a), second);
  // Looks up by certificate alone and returns the key in the map, which may carry a suffix;
  // paired_uniqueid turns it back into the uniqueid.
  EXPECT_EQ(paired_key_of_certificate(clients, cert_a), second);
  EXPECT_EQ(paired_key_of_certificate(clients, cert_b), "0123");
}

// The pointers may refer to strings local to the test, so those strings must outlive the cases.
struct UniqueidOfKeyCase {
  const char* key;
  const char* cert_der_hex;
  const char* want;
};

// A key is read as "<uniqueid>#<fingerprint>" only when the fingerprint is of the entry's own
// certificate: a uniqueid that happens to hold the separator is its own.
TEST(PairedUniqueid, TheSuffixCountsOnlyForTheEntrysOwnCertificate) {
  const std::string fp = cert_fingerprint16(cert_a);
  const std::string suffixed = "0123#" + fp;
  const std::string bare_suffix = "#" + fp;
  // Holds two separators. Only the last one, before the fingerprint, is cut, so the uniqueid read
  // from it is "a#b".
  const std::string doubled = "a#b#" + fp;
  const UniqueidOfKeyCase cases[] = {
      {"0123", "3082AB", "0123"},
      {suffixed.c_str(), "3082AB", "0123"},
      {suffixed.c_str(), "3082CD", suffixed.c_str()},  // another certificate's fingerprint
      {suffixed.c_str(), "not hex", suffixed.c_str()},
      {bare_suffix.c_str(), "3082AB", bare_suffix.c_str()},  // nothing before the separator
      {doubled.c_str(), "3082AB", "a#b"},
      {"0123#0000000000000000", "3082AB", "0123#0000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(paired_uniqueid(c.key, PairedClient{"n", c.cert_der_hex, false, 0, 0, ""}), c.want);
  }
}

// A device key is sent in the clear: a newcomer holding another entry's key takes nothing of it.
// It starts untrusted, paired now, beside every holder, and names the first paired of them as the
// one it would replace; the holders name nobody.
TEST(RecordPairing, ANewcomerWithAHeldDeviceKeyStartsUntrustedBesideItsHolders) {
  PairedClients clients;
  clients.by_unique_id["b"] = PairedClient{"B", "0B", false, 222, 250, "K"};
  clients.by_unique_id["a"] = PairedClient{"A", "0A", true, 111, 150, "K"};
  clients.by_unique_id["c"] = PairedClient{"C", "0C", true, 333, 350, "other"};
  // Copied before the pairing so that each old entry can be compared whole, not only the holders
  // of "K".
  auto before = clients;
  record_pairing_at(clients, "new", "A again", cert_a, "K", now);
  ASSERT_EQ(clients.by_unique_id.size(), 4u);
  for (const auto& [key, client] : before.by_unique_id) EXPECT_EQ(clients.by_unique_id.at(key), client) << key;
  EXPECT_EQ(clients.by_unique_id.at("new"), (PairedClient{"A again", "3082AB", false, now, now, "K"}));
  EXPECT_EQ(replaced_by(clients, "new"), (std::pair<std::string, std::string>{"a", "A"}));
  // "b" gets an answer as well: it shares "K" with "a", was paired later (222 against 111) and has
  // no trust. "a" itself gets none, nor does "c", whose key nobody shares, nor a key that is not
  // in the list.
  EXPECT_EQ(replaced_by(clients, "b"), (std::pair<std::string, std::string>{"a", "A"}));
  EXPECT_EQ(replaced_by(clients, "a"), std::nullopt);
  EXPECT_EQ(replaced_by(clients, "c"), std::nullopt);
  EXPECT_EQ(replaced_by(clients, "nobody"), std::nullopt);
  // Its claim dropped (the person keeps both), it names nobody.
  clients.by_unique_id.at("new").device_key.clear();
  EXPECT_EQ(replaced_by(clients, "new"), std::nullopt);
}

// Taking on a key that another entry holds moves nothing between them. "me" stays untrusted and
// keeps its first pairing time of 222, although "a" has the trust flag set and an earlier time.
TEST(RecordPairing, AKnownClientKeepsItsOwnValuesAndLeavesOtherHoldersOfItsKey) {
  PairedClients clients;
  clients.by_unique_id["a"] = PairedClient{"other", "0A", true, 111, 150, "K"};
  clients.by_unique_id["me"] = PairedClient{"me", "3082AB", false, 222, 250, ""};
  record_pairing_at(clients, "me", "me", cert_a, "K", now);
  EXPECT_EQ(clients.by_unique_id.at("a"), (PairedClient{"other", "0A", true, 111, 150, "K"}));
  EXPECT_EQ(clients.by_unique_id.at("me"), (PairedClient{"me", "3082AB", false, 222, now, "K"}));
}

// An empty device key is stored as given, so it wipes the "K" of "me" and does not mean "leave as
// it is". "a" has an empty key too, and "fresh" must not be matched with it.
TEST(RecordPairing, WithoutDeviceKeyNothingIsInheritedAndTheStoredKeyIsCleared) {
  PairedClients clients;
  clients.by_unique_id["a"] = PairedClient{"A", "0A", true, 111, 150, ""};
  clients.by_unique_id["me"] = PairedClient{"me", "3082AB", false, 222, 250, "K"};
  record_pairing_at(clients, "me", "me", cert_a, "", now);
  // Same certificate as "me" but another uniqueid, so it becomes an entry of its own and the count
  // goes to 3.
  record_pairing_at(clients, "fresh", "F", cert_a, "", now);
  EXPECT_EQ(clients.by_unique_id.size(), 3u);
  EXPECT_EQ(clients.by_unique_id.at("me").device_key, "");
  EXPECT_EQ(clients.by_unique_id.at("fresh"), (PairedClient{"F", "3082AB", false, now, now, ""}));
}

// The real time is not known here, so a lower bound in seconds has to do. Both times must come
// from one reading of the clock; with two readings they could fall on different seconds.
TEST(RecordPairing, UsesTheClock) {
  PairedClients clients;
  record_pairing(clients, "u", "n", cert_a, "");
  EXPECT_GT(clients.by_unique_id.at("u").paired_unix, 1700000000u);
  EXPECT_EQ(clients.by_unique_id.at("u").paired_unix, clients.by_unique_id.at("u").last_seen_unix);
}

// "z" is added first and both holders have a pairing time of 0, so only the order of the keys can
// make "m" the answer. The match is exact, and "k" does not find "K".
TEST(FindPairedByDeviceKey, FirstMatchInUniqueidOrder) {
  PairedClients clients;
  clients.by_unique_id["z"] = PairedClient{"Z", "", false, 0, 0, "K"};
  clients.by_unique_id["m"] = PairedClient{"M", "", false, 0, 0, "K"};
  clients.by_unique_id["e"] = PairedClient{"E", "", false, 0, 0, ""};
  EXPECT_EQ(find_paired_by_device_key(clients, "K"), (std::pair<std::string, std::string>{"m", "M"}));
  EXPECT_EQ(find_paired_by_device_key(clients, "k"), std::nullopt);
  EXPECT_EQ(find_paired_by_device_key(clients, ""), std::nullopt);  // an empty key never matches
}

TEST(IsTrustedCertificate, TrustedEntryWithExactUpperCaseHex) {
  PairedClients clients;
  clients.by_unique_id["t"] = PairedClient{"T", "3082AB", true, 0, 0, ""};
  // The bytes 0A 0B are turned into "0A0B" and compared as text, so this entry never matches
  // although it has the trust flag. Code that stores a certificate must therefore write its hex in
  // upper case.
  clients.by_unique_id["l"] = PairedClient{"L", "0a0b", true, 0, 0, ""};
  clients.by_unique_id["u"] = PairedClient{"U", "0C0D", false, 0, 0, ""};
  EXPECT_TRUE(is_trusted_certificate(clients, cert_a));
  EXPECT_FALSE(is_trusted_certificate(clients, std::vector<std::uint8_t>{0x0a, 0x0b}));  // stored in lower case
  EXPECT_FALSE(is_trusted_certificate(clients, std::vector<std::uint8_t>{0x0c, 0x0d}));  // not trusted
}

}  // namespace
}  // namespace larkspool::stream_host
