#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace glossweave::testing {

// A throw-away certificate authority and a server certificate it signed, made with OpenSSL when a test
// runs (nothing is checked in). The server certificate names 127.0.0.1, ::1 and localhost.
//
// Only the transport under test trusts the authority, through its CA-file option:
//
//   const auto& certificates = TlsTestCertificates::shared();
//   CurlTranslationTransport transport({.extraCACertificateFile = certificates.caFile()});
//
// A second, independent set (`generate()`) serves as an authority that nobody trusts.
class TlsTestCertificates {
 public:
  // One set per test process, made on first use (thread-safe).
  static const TlsTestCertificates& shared();
  // A fresh, independent set.
  static std::shared_ptr<const TlsTestCertificates> generate();

  ~TlsTestCertificates();

  const std::string& caCertificatePem() const { return caCertificatePem_; }
  const std::string& serverCertificatePem() const { return serverCertificatePem_; }
  const std::string& serverPrivateKeyPem() const { return serverPrivateKeyPem_; }
  // A PEM file holding only the authority's certificate; it lives as long as this object.
  const std::filesystem::path& caFile() const { return caFile_; }

 private:
  TlsTestCertificates() = default;

  std::string caCertificatePem_;
  std::string serverCertificatePem_;
  std::string serverPrivateKeyPem_;
  std::filesystem::path directory_;
  std::filesystem::path caFile_;
};

}  // namespace glossweave::testing
