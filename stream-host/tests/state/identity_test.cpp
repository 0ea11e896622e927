#include "stream-host/state/identity.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "platform/seal/seal.h"
#include "stream-host/state/host_config.h"
#include "stream-host/tests/temp_home.h"
#include "testkit/log/captured_log.h"
#include "testkit/process_options.h"

namespace larkspool::stream_host {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::TempFolder;
using testing::write_all;

// The seal key of the config folder the test program's start made its own.
platform::PlatformOptions seal_places() { return testkit::environment_platform_options(); }

const std::regex unique_id_form("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

std::string unseal_key_file(const fs::path& file) {
  auto blob = read_all(file);
  auto plain = platform::unseal(seal_places(), Bytes(blob.begin(), blob.end()), host_key_entropy);
  if (!plain) return {};
  return std::string(plain->begin(), plain->end());
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

std::unique_ptr<X509, X509Free> decode(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// PKCS#8 PEM of a key the host did not make (another key, or three primes).
std::string foreign_key_pem(int primes) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_keygen_primes(ctx, primes), 1);
  EXPECT_EQ(EVP_PKEY_keygen(ctx, &key), 1);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  return pem;
}

class IdentityFiles : public ::testing::Test {
 protected:
  bool logged(std::string_view text) const { return log_.contains(text); }
  fs::path file(const char* name) const { return folder_ / name; }
  std::string files_text() const {
    return read_all(file("host-key.sealed")) + "|" + read_all(file("host-cert.pem")) + "|" +
           read_all(file("host-id.txt"));
  }
  // The files named "<name>.damaged-<digits>" in the host folder.
  std::vector<fs::path> set_aside(const std::string& name) const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      auto file = entry.path().filename().string();
      bool digits = file.find_first_not_of("0123456789-", name.size() + 9) == std::string::npos;
      if (file.starts_with(name + ".damaged-") && digits) found.push_back(entry.path());
    }
    return found;
  }
  TempFolder dir_;
  fs::path folder_ = dir_.path() / "Larkspool" / "host";
  testkit::CapturedLog log_;
};

TEST_F(IdentityFiles, FirstStartCreatesTheThreeFilesAndTheSecondReloadsThem) {
  auto first = load_or_create_host_identity(folder_, seal_places(), log_.log());
  ASSERT_TRUE(first) << identity_error_key(first.error());

  EXPECT_EQ(read_all(file("host-cert.pem")), first->cert_pem);
  EXPECT_EQ(read_all(file("host-id.txt")), first->unique_id);
  EXPECT_TRUE(std::regex_match(first->unique_id, unique_id_form)) << first->unique_id;
  EXPECT_EQ(unseal_key_file(file("host-key.sealed")), first->key_pem);
  for (const char* name : {"host-key.sealed.tmp", "host-cert.pem.tmp", "host-id.txt.tmp"})
    EXPECT_FALSE(fs::exists(file(name))) << name;
  // The key file is a sealed blob, not the key in the clear.
  EXPECT_EQ(read_all(file("host-key.sealed")).find("PRIVATE KEY"), std::string::npos);

  auto second = load_or_create_host_identity(folder_, seal_places(), log_.log());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->unique_id, first->unique_id);
  EXPECT_EQ(second->cert_pem, first->cert_pem);
  EXPECT_EQ(second->key_pem, first->key_pem);
  EXPECT_EQ(second->cert_der, first->cert_der);
  EXPECT_EQ(EVP_PKEY_eq(second->signing_key.get(), first->signing_key.get()), 1);
}

TEST_F(IdentityFiles, TextFormsOfANewIdentity) {
  auto identity = load_or_create_host_identity(folder_, seal_places(), log_.log());
  ASSERT_TRUE(identity);
  const auto& key = identity->key_pem;
  EXPECT_TRUE(key.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(key.ends_with("-----END PRIVATE KEY-----\n"));
  EXPECT_EQ(key.find('\r'), std::string::npos);

  const auto& cert = identity->cert_pem;
  EXPECT_TRUE(cert.starts_with("-----BEGIN CERTIFICATE-----\r\n"));
  EXPECT_TRUE(cert.ends_with("-----END CERTIFICATE-----\r\n"));
  // Every line ends with CR LF, and Base64 lines hold 64 characters but the last.
  std::size_t lines = 0;
  for (std::size_t at = 0; at < cert.size(); ++lines) {
    auto end = cert.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    auto line = cert.substr(at, end - at);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_LE(line.size(), 64u);
    at = end + 2;
  }
  EXPECT_GT(lines, 3u);
  EXPECT_EQ(identity->cert_signature.size(), 256u);
}

TEST_F(IdentityFiles, CertificateFields) {
  auto identity = generate_host_identity();
  ASSERT_TRUE(identity);
  auto cert = decode(identity->cert_der);
  ASSERT_TRUE(cert);

  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(X509_get_ext_count(cert.get()), 0);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(cert.get())), 0);
  X509_NAME* name = X509_get_subject_name(cert.get());
  ASSERT_EQ(X509_NAME_entry_count(name), 1);
  X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
  ASN1_STRING* cn = X509_NAME_ENTRY_get_data(entry);
  EXPECT_EQ(ASN1_STRING_type(cn), V_ASN1_UTF8STRING);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)), ASN1_STRING_length(cn)),
            "Larkspool Gamestream Host");

  const ASN1_TIME* not_before = X509_get0_notBefore(cert.get());
  const ASN1_TIME* not_after = X509_get0_notAfter(cert.get());
  EXPECT_EQ(ASN1_STRING_type(not_before), V_ASN1_UTCTIME);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(not_before))), "260101000000Z");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(not_after))), "460101000000Z");

  // Both signature algorithm fields: sha256WithRSAEncryption with NULL parameters.
  const X509_ALGOR* outer = nullptr;
  X509_get0_signature(nullptr, &outer, cert.get());
  for (const X509_ALGOR* algorithm : {outer, X509_get0_tbs_sigalg(cert.get())}) {
    const ASN1_OBJECT* oid = nullptr;
    int parameter_type = 0;
    X509_ALGOR_get0(&oid, &parameter_type, nullptr, algorithm);
    EXPECT_EQ(OBJ_obj2nid(oid), NID_sha256WithRSAEncryption);
    EXPECT_EQ(parameter_type, V_ASN1_NULL);
  }

  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER);  // never negative
  EXPECT_LE(ASN1_STRING_length(serial), 16);

  EVP_PKEY* public_key = X509_get0_pubkey(cert.get());
  EXPECT_EQ(EVP_PKEY_get_base_id(public_key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(public_key), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(public_key, "e", &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  EXPECT_EQ(X509_verify(cert.get(), identity->signing_key.get()), 1);
  EXPECT_TRUE(certificate_matches_key(identity->cert_der, identity->signing_key.get()));
}

TEST_F(IdentityFiles, SerialNumbersDiffer) {
  auto a = generate_host_identity();
  auto b = generate_host_identity();
  ASSERT_TRUE(a && b);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(decode(a->cert_der).get()),
                             X509_get0_serialNumber(decode(b->cert_der).get())),
            0);
  EXPECT_NE(a->unique_id, b->unique_id);
}

std::string serial_of(const std::vector<std::uint8_t>& der) {
  auto cert = decode(der);
  if (!cert) return {};
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  char* hex = BN_bn2hex(serial);
  std::string text(hex);
  OPENSSL_free(hex);
  BN_free(serial);
  return text;
}

// Around a key that serves, only what is lost is made anew: a new random id, or a new certificate
// of that key; the rest stays as it was, on disk too, and a damaged file is set aside whole.
TEST_F(IdentityFiles, ALostCertificateOrIdIsMadeAnewAroundTheKey) {
  auto other = generate_host_identity();
  ASSERT_TRUE(other);
  struct Case {
    const char* what;
    const char* file;
    std::optional<std::string> bytes;  // none: the file is removed
    const char* reason;                // in the line naming the file
  };
  const Case cases[] = {
      {"id missing", "host-id.txt", std::nullopt, "no está"},
      {"id empty", "host-id.txt", "", "está vacío"},
      {"id only blanks", "host-id.txt", " \r\n", "está vacío"},
      {"id not UTF-8", "host-id.txt", "\xC0\x80", "no es texto UTF-8"},
      {"id in lower case", "host-id.txt", "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d", "no es un id de la forma"},
      {"id cut short", "host-id.txt", "0A1B2C3D-4E5F", "no es un id de la forma"},
      {"id of 1 MB", "host-id.txt", std::string(1 << 20, 'A'), "no es un id de la forma"},
      {"certificate missing", "host-cert.pem", std::nullopt, "no está"},
      {"certificate empty", "host-cert.pem", "", "ningún certificado legible"},
      {"certificate not UTF-8", "host-cert.pem", "\xFF\xFE-----BEGIN", "no es texto UTF-8"},
      {"no CERTIFICATE section", "host-cert.pem", "-----BEGIN PUBLIC KEY-----\r\nAAAA\r\n-----END PUBLIC KEY-----\r\n",
       "ningún certificado legible"},
      {"damaged certificate", "host-cert.pem",
       "-----BEGIN CERTIFICATE-----\r\nMIIBAAAA\r\n-----END CERTIFICATE-----\r\n", "ningún certificado legible"},
      {"certificate of another key", "host-cert.pem", other->cert_pem, "es el certificado de otra clave"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto old = load_or_create_host_identity(folder_, seal_places(), log_.log());
    ASSERT_TRUE(old);
    const auto old_key_file = read_all(file("host-key.sealed"));
    const bool id_case = std::string_view(c.file) == "host-id.txt";
    if (c.bytes)
      write_all(file(c.file), *c.bytes);
    else
      fs::remove(file(c.file));
    log_.clear();

    auto mended = load_or_create_host_identity(folder_, seal_places(), log_.log());

    ASSERT_TRUE(mended) << identity_error_key(mended.error());
    EXPECT_EQ(mended->key_pem, old->key_pem);
    EXPECT_EQ(read_all(file("host-key.sealed")), old_key_file);
    EXPECT_TRUE(std::regex_match(mended->unique_id, unique_id_form)) << mended->unique_id;
    EXPECT_EQ(read_all(file("host-id.txt")), mended->unique_id);
    EXPECT_EQ(read_all(file("host-cert.pem")), mended->cert_pem);
    EXPECT_TRUE(certificate_matches_key(mended->cert_der, mended->signing_key.get()));
    if (id_case) {
      EXPECT_NE(mended->unique_id, old->unique_id);
      EXPECT_EQ(mended->cert_pem, old->cert_pem);
    } else {
      EXPECT_EQ(mended->unique_id, old->unique_id);
      EXPECT_NE(mended->cert_pem, old->cert_pem);
      EXPECT_NE(serial_of(mended->cert_der), serial_of(old->cert_der));
    }
    EXPECT_TRUE(logged(file(c.file).string()));
    EXPECT_TRUE(logged(c.reason));
    auto aside = set_aside(c.file);
    ASSERT_EQ(aside.size(), c.bytes ? 1u : 0u);
    if (c.bytes) {
      EXPECT_EQ(read_all(aside[0]), *c.bytes);
      fs::remove(aside[0]);
    }
    // What was made is saved: the next start finds the same identity.
    auto again = load_or_create_host_identity(folder_, seal_places(), log_.log());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->unique_id, mended->unique_id);
    EXPECT_EQ(again->cert_pem, mended->cert_pem);
  }
  // Blanks around a good id are no damage.
  auto old = load_or_create_host_identity(folder_, seal_places(), log_.log());
  ASSERT_TRUE(old);
  write_all(file("host-id.txt"), " \t" + old->unique_id + "\r\n  ");
  auto trimmed = load_or_create_host_identity(folder_, seal_places(), log_.log());
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->unique_id, old->unique_id);
  EXPECT_EQ(read_all(file("host-id.txt")), " \t" + old->unique_id + "\r\n  ");
}

// Without a key that opens, the certificate and id mean nothing: the whole set goes aside,
// byte for byte, and a new identity is saved so that the host comes back.
TEST_F(IdentityFiles, AKeyThatDoesNotServeSetsTheWholeSetAside) {
  ASSERT_TRUE(load_or_create_host_identity(folder_, seal_places(), log_.log()));
  auto valid_key = unseal_key_file(file("host-key.sealed"));
  auto sealed_with = [&](const std::string& key_text, std::string_view entropy) {
    auto blob = platform::seal(seal_places(), Bytes(key_text.begin(), key_text.end()), entropy, log_.log());
    EXPECT_TRUE(blob);
    write_all(file("host-key.sealed"), std::string(blob->begin(), blob->end()));
  };
  auto rsa_label = valid_key;
  rsa_label.replace(rsa_label.find("BEGIN PRIVATE"), 13, "BEGIN RSA PRIVATE");
  rsa_label.replace(rsa_label.find("END PRIVATE"), 11, "END RSA PRIVATE");
  const fs::path seal_key = fs::path(std::getenv("XDG_CONFIG_HOME")) / "larkspool" / "seal.key";

  const std::pair<const char*, std::function<void()>> cases[] = {
      {"key missing", [&] { fs::remove(file("host-key.sealed")); }},
      {"empty blob", [&] { write_all(file("host-key.sealed"), ""); }},
      {"damaged blob", [&] { write_all(file("host-key.sealed"), "not a sealed blob at all, not even close"); }},
      {"blob cut short", [&] { write_all(file("host-key.sealed"), read_all(file("host-key.sealed")).substr(0, 100)); }},
      {"the key in the clear", [&] { write_all(file("host-key.sealed"), valid_key); }},
      {"sealed with other entropy", [&] { sealed_with(valid_key, "another-entropy"); }},
      {"unsealed key not UTF-8", [&] { sealed_with("\xFF\xFF", host_key_entropy); }},
      {"RSA PRIVATE KEY label", [&] { sealed_with(rsa_label, host_key_entropy); }},
      {"three-prime key", [&] { sealed_with(foreign_key_pem(3), host_key_entropy); }},
      {"seal key lost", [&] { fs::remove(seal_key); }},
      {"seal key damaged", [&] { write_all(seal_key, "short"); }},
  };
  for (const auto& [what, damage] : cases) {
    SCOPED_TRACE(what);
    auto old = load_or_create_host_identity(folder_, seal_places(), log_.log());
    ASSERT_TRUE(old);
    damage();
    const bool key_there = fs::exists(file("host-key.sealed"));
    const std::string old_key = key_there ? read_all(file("host-key.sealed")) : "";
    const std::string old_cert = read_all(file("host-cert.pem"));
    const std::string old_id = read_all(file("host-id.txt"));
    log_.clear();

    auto fresh = load_or_create_host_identity(folder_, seal_places(), log_.log());

    ASSERT_TRUE(fresh) << identity_error_key(fresh.error());
    EXPECT_NE(fresh->unique_id, old->unique_id);
    EXPECT_NE(fresh->key_pem, old->key_pem);
    EXPECT_EQ(read_all(file("host-cert.pem")), fresh->cert_pem);
    EXPECT_EQ(read_all(file("host-id.txt")), fresh->unique_id);
    EXPECT_EQ(unseal_key_file(file("host-key.sealed")), fresh->key_pem);
    EXPECT_TRUE(logged(file("host-key.sealed").string() + " no sirve"));
    auto key_aside = set_aside("host-key.sealed");
    ASSERT_EQ(key_aside.size(), key_there ? 1u : 0u);
    if (key_there) {
      EXPECT_EQ(read_all(key_aside[0]), old_key);
    }
    auto cert_aside = set_aside("host-cert.pem");
    auto id_aside = set_aside("host-id.txt");
    ASSERT_EQ(cert_aside.size(), 1u);
    ASSERT_EQ(id_aside.size(), 1u);
    EXPECT_EQ(read_all(cert_aside[0]), old_cert);
    EXPECT_EQ(read_all(id_aside[0]), old_id);
    for (const auto& list : {key_aside, cert_aside, id_aside})
      for (const auto& path : list) fs::remove(path);
    // The new set loads as it is.
    auto again = load_or_create_host_identity(folder_, seal_places(), log_.log());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->unique_id, fresh->unique_id);
  }
}

// A file, or the seal key, that cannot be read may be whole once it can: the host runs on an
// identity of this run only and writes nothing; the stored one is back when the file is.
TEST_F(IdentityFiles, AFileThatCannotBeReadIsNeverWrittenOver) {
  const fs::path seal_key = fs::path(std::getenv("XDG_CONFIG_HOME")) / "larkspool" / "seal.key";
  auto into_folder = [&](const fs::path& path) {
    return std::pair<std::function<void()>, std::function<void()>>{[=, this] {
                                                                     fs::rename(path, dir_.path() / "kept");
                                                                     fs::create_directory(path);
                                                                   },
                                                                   [=, this] {
                                                                     fs::remove(path);
                                                                     fs::rename(dir_.path() / "kept", path);
                                                                   }};
  };
  struct Case {
    const char* what;
    std::pair<std::function<void()>, std::function<void()>> spoil_and_mend;
    bool same_id;  // the key still serves, so only the unreadable part is made in memory
    bool same_cert;
    const char* logged;
  };
  const Case cases[] = {
      {"key file a folder", into_folder(file("host-key.sealed")), false, false, "host-key.sealed (Is a directory)"},
      {"seal key a folder", into_folder(seal_key), false, false, "Is a directory"},
      {"seal key open to others",
       {[&] { fs::permissions(seal_key, fs::perms(0644)); }, [&] { fs::permissions(seal_key, fs::perms(0600)); }},
       false,
       false,
       "modo 0600"},
      {"certificate a folder", into_folder(file("host-cert.pem")), true, false, "host-cert.pem (Is a directory)"},
      {"id a folder", into_folder(file("host-id.txt")), false, true, "host-id.txt (Is a directory)"},
  };
  auto old = load_or_create_host_identity(folder_, seal_places(), log_.log());
  ASSERT_TRUE(old);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = std::vector<fs::path>(fs::directory_iterator(folder_), fs::directory_iterator());
    const auto before_text = files_text();
    c.spoil_and_mend.first();
    log_.clear();

    auto identity = load_or_create_host_identity(folder_, seal_places(), log_.log());

    ASSERT_TRUE(identity) << identity_error_key(identity.error());
    EXPECT_EQ(identity->unique_id == old->unique_id, c.same_id);
    EXPECT_EQ(identity->cert_pem == old->cert_pem, c.same_cert);
    EXPECT_TRUE(std::regex_match(identity->unique_id, unique_id_form)) << identity->unique_id;
    EXPECT_TRUE(logged(c.logged));
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(folder_), fs::directory_iterator()).size(), before.size());
    c.spoil_and_mend.second();
    EXPECT_EQ(files_text(), before_text);
    auto back = load_or_create_host_identity(folder_, seal_places(), log_.log());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->unique_id, old->unique_id);
    EXPECT_EQ(back->key_pem, old->key_pem);
  }
}

TEST_F(IdentityFiles, UnwritableHostFolder) {
  write_all(dir_.path() / "file", "x");
  auto result = load_or_create_host_identity(dir_.path() / "file" / "host", seal_places(), log_.log());
  ASSERT_FALSE(result);
  EXPECT_EQ(identity_error_key(result.error()), "host.error.identityUnwritable");
}

// A data root that cannot hold the data folder: the host folder is where it would be, so the new
// identity fails to be written there rather than landing in the working folder.
TEST_F(IdentityFiles, WithoutADataFolderNothingLandsInTheWorkingFolder) {
  write_all(dir_.path() / "file", "x");
  fs::create_directories(dir_.path() / "work");
  const auto cwd = fs::current_path();
  fs::current_path(dir_.path() / "work");
  const auto folder = host_state_dir({(dir_.path() / "file" / "root").string(), {}, {}, {}});
  auto result = load_or_create_host_identity(folder, seal_places(), log_.log());
  fs::current_path(cwd);
  EXPECT_EQ(folder, dir_.path() / "file" / "root" / "Larkspool" / "host");
  ASSERT_FALSE(result);
  EXPECT_EQ(identity_error_key(result.error()), "host.error.identityUnwritable");
  EXPECT_TRUE(fs::is_empty(dir_.path() / "work"));
}

TEST_F(IdentityFiles, AFailedWriteOfANewSetLosesNothing) {
  auto old = load_or_create_host_identity(folder_, seal_places(), log_.log());
  ASSERT_TRUE(old);
  fs::remove(file("host-key.sealed"));
  // The id's temporary file cannot be created: nothing may be renamed into place.
  fs::create_directory(file("host-id.txt.tmp"));
  auto cert_before = read_all(file("host-cert.pem"));

  auto result = load_or_create_host_identity(folder_, seal_places(), log_.log());

  ASSERT_FALSE(result);
  EXPECT_EQ(identity_error_key(result.error()), "host.error.identityUnwritable");
  EXPECT_FALSE(fs::exists(file("host-key.sealed")));
  EXPECT_FALSE(fs::exists(file("host-key.sealed.tmp")));
  EXPECT_FALSE(fs::exists(file("host-cert.pem.tmp")));
  auto cert_aside = set_aside("host-cert.pem");
  ASSERT_EQ(cert_aside.size(), 1u);
  EXPECT_EQ(read_all(cert_aside[0]), cert_before);
  ASSERT_EQ(set_aside("host-id.txt").size(), 1u);
  EXPECT_EQ(read_all(set_aside("host-id.txt")[0]), old->unique_id);
}

// Nothing of a certificate or id comes from the key: each one made is new.
TEST_F(IdentityFiles, EachCertificateOfAKeyHasItsOwnSerial) {
  auto identity = generate_host_identity();
  ASSERT_TRUE(identity);
  auto again = host_identity_from_parts(identity->key_pem, std::nullopt, identity->unique_id);
  ASSERT_TRUE(again);
  EXPECT_NE(serial_of(again->cert_der), serial_of(identity->cert_der));
  EXPECT_TRUE(certificate_matches_key(again->cert_der, identity->signing_key.get()));
  EXPECT_EQ(X509_verify(decode(again->cert_der).get(), identity->signing_key.get()), 1);
  EXPECT_TRUE(is_host_unique_id(identity->unique_id));
  for (const char* text : {"", "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5", "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d",
                           "0A1B2C3D4E5F-6A7B-8C9D-0E1F2A3B4C5D", "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5G"})
    EXPECT_FALSE(is_host_unique_id(text)) << text;
}

TEST(IdentityErrorKey, OneKeyPerKind) {
  EXPECT_EQ(identity_error_key(IdentityError::Generate), "host.error.identityGenerate");
  EXPECT_EQ(identity_error_key(IdentityError::Unreadable), "host.error.identityUnreadable");
  EXPECT_EQ(identity_error_key(IdentityError::Unwritable), "host.error.identityUnwritable");
  EXPECT_EQ(identity_error_key(IdentityError::BadCertificate), "host.error.badCertificate");
}

TEST(HostIdentityFromParts, GivenCertificateIsKeptByteForByte) {
  auto base = generate_host_identity();
  ASSERT_TRUE(base);
  std::string lf_cert = base->cert_pem;
  std::erase(lf_cert, '\r');
  auto identity = host_identity_from_parts(base->key_pem, "junk before\n" + lf_cert + "trailing", "id");
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->cert_pem, "junk before\n" + lf_cert + "trailing");
  EXPECT_EQ(identity->cert_der, base->cert_der);
  EXPECT_EQ(identity->cert_signature, base->cert_signature);
  EXPECT_EQ(identity->unique_id, "id");
}

TEST(HostIdentityFromParts, RefusesKeysThatAreNotStrictPkcs8Rsa) {
  auto base = generate_host_identity();
  ASSERT_TRUE(base);
  auto crlf_key = base->key_pem;
  for (std::size_t at = crlf_key.find('\n'); at != std::string::npos; at = crlf_key.find('\n', at + 2))
    crlf_key.insert(at, "\r");
  auto short_line = base->key_pem;
  short_line.erase(short_line.find('\n') + 5, 1);
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"text before the block", "x\n" + base->key_pem},
      {"a line not 64 characters", short_line},
      {"three primes", foreign_key_pem(3)},
  };
  for (const auto& [what, key] : cases) {
    SCOPED_TRACE(what);
    auto result = host_identity_from_parts(key, base->cert_pem, "id");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), IdentityError::Unreadable);
  }
  EXPECT_TRUE(host_identity_from_parts(crlf_key, base->cert_pem, "id"));
}

TEST(ParseCertificatePem, TakesTheFirstCertificateSectionWhateverTheLineEnds) {
  auto identity = generate_host_identity();
  ASSERT_TRUE(identity);
  std::string cr_only = identity->cert_pem;
  std::erase(cr_only, '\n');
  auto other = generate_host_identity();
  ASSERT_TRUE(other);

  auto parsed = parse_certificate_pem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + cr_only +
                                      other->cert_pem);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->der, identity->cert_der);
  EXPECT_EQ(parsed->signature, identity->cert_signature);
  EXPECT_GT(parsed->public_key_info.size(), 256u);

  EXPECT_FALSE(parse_certificate_pem(""));
  EXPECT_FALSE(parse_certificate_pem("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"));
  EXPECT_FALSE(parse_certificate_pem("-----BEGIN CERTIFICATE-----\nAAAA\n"));  // never ends
}

TEST(NewHostUniqueId, FormAndRandomness) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = new_host_unique_id();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_TRUE(std::regex_match(id, unique_id_form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_NE(random_bytes16(), random_bytes16());
}

}  // namespace
}  // namespace larkspool::stream_host
