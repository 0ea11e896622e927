// TLS credentials made at test time: a throw-away authority and a server certificate it signed
// for the loopback address, so a client trusts the fake only through the authority's PEM.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace larkspool::testkit {

struct TestCertificates {
  std::string authority_pem;  // the trust anchor to hand the client
  std::string server_cert_pem;
  std::string server_key_pem;
};

// A P-256 authority (CA:TRUE) and a server certificate with subjectAltName IP:127.0.0.1, valid
// from an hour ago for a day.
core::Result<TestCertificates> make_test_certificates();

// Writes text to a file (replacing it); for PEM files handed to clients.
core::Result<void> write_pem_file(const std::filesystem::path& file, const std::string& text);

}  // namespace larkspool::testkit
