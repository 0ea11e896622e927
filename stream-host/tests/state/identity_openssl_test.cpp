// The generated identity as the openssl command-line tool sees it.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/seal/seal.h"
#include "stream-host/state/identity.h"
#include "stream-host/tests/temp_home.h"
#include "testkit/process_options.h"

namespace larkspool::stream_host {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::TempFolder;
using testing::write_all;

// Runs a fixed command line (no outside input in it) and gives its output and exit status.
std::pair<std::string, int> run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  std::array<char, 4096> buffer{};
  while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  return {output, ::pclose(pipe)};
}

class OpensslTool : public ::testing::Test {
 protected:
  void SetUp() override {
    auto identity = load_or_create_host_identity(folder_, testkit::environment_platform_options(), core::program_log());
    ASSERT_TRUE(identity);
    cert_ = (folder_ / "host-cert.pem").string();
  }
  TempFolder dir_;
  fs::path folder_ = dir_.path() / "host";
  std::string cert_;
};

TEST_F(OpensslTool, ShowsVersion3WithoutExtensionsAndTheFixedFields) {
  auto [text, status] = run("openssl x509 -in '" + cert_ + "' -noout -text");
  ASSERT_EQ(status, 0) << text;
  for (const char* want :
       {"Version: 3 (0x2)", "Signature Algorithm: sha256WithRSAEncryption", "Issuer: CN = Larkspool Gamestream Host",
        "Subject: CN = Larkspool Gamestream Host", "Not Before: Jan  1 00:00:00 2026 GMT",
        "Not After : Jan  1 00:00:00 2046 GMT", "Public Key Algorithm: rsaEncryption", "Public-Key: (2048 bit)",
        "Exponent: 65537 (0x10001)"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  EXPECT_EQ(text.find("X509v3 extensions"), std::string::npos) << text;
  EXPECT_TRUE(read_all(cert_).ends_with("-----END CERTIFICATE-----\r\n"));
}

TEST_F(OpensslTool, VerifiesTheSelfSignedCertificate) {
  auto [text, status] = run("openssl verify -CAfile '" + cert_ + "' '" + cert_ + "'");
  EXPECT_EQ(status, 0) << text;
  EXPECT_EQ(text, cert_ + ": OK\n");
}

TEST_F(OpensslTool, UnsealedKeyIsTheCertificatesKey) {
  auto blob = read_all(folder_ / "host-key.sealed");
  auto plain = platform::unseal(testkit::environment_platform_options(), Bytes(blob.begin(), blob.end()),
                                host_key_entropy);
  ASSERT_TRUE(plain);
  auto key_file = dir_.path() / "key.pem";
  write_all(key_file, std::string(plain->begin(), plain->end()));

  auto [check, check_status] = run("openssl pkey -in '" + key_file.string() + "' -noout -check");
  EXPECT_EQ(check_status, 0) << check;
  auto [from_key, key_status] = run("openssl pkey -in '" + key_file.string() + "' -pubout");
  auto [from_cert, cert_status] = run("openssl x509 -in '" + cert_ + "' -noout -pubkey");
  ASSERT_EQ(key_status, 0) << from_key;
  ASSERT_EQ(cert_status, 0) << from_cert;
  EXPECT_EQ(from_key, from_cert);
}

}  // namespace
}  // namespace larkspool::stream_host
