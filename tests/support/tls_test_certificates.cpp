/*
 * Builds a small certificate chain in memory with OpenSSL and puts the authority's certificate in
 * a temporary folder for clients that need a CA file. generate() makes the authority's key and
 * self-signed certificate first, because the server certificate takes its issuer name, key
 * identifier and signature from them. Failures reported through check() become exceptions, and the
 * smart pointers free the OpenSSL objects on the way out. The object owns the folder and removes
 * it when destroyed.
 */
#include "support/tls_test_certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace glossweave::testing {
namespace {

// Takes the free function as a template argument, so each pointer type below knows its own release
// call and needs none at construction.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* pointer) const {
    Free(pointer);
  }
};
using KeyPointer = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertificatePointer = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPointer = std::unique_ptr<BIO, Deleter<BIO_free>>;
using ExtensionPointer = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

KeyPointer makeKey() {
  KeyPointer key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// Adds one extension from OpenSSL's text syntax. The context matters for values that are computed:
// "hash" reads the subject's public key and "keyid" reads the issuer's key identifier.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  ExtensionPointer extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  check(extension != nullptr, "extension");
  // X509_add_ext stores a copy, so the local pointer still frees its own extension; -1 appends it
  // at the end.
  check(X509_add_ext(certificate, extension.get(), -1) == 1, "adding an extension");
}

// Makes a signed certificate; a null issuer means self-signed, and then issuerKey must be the
// subject's own key.
CertificatePointer makeCertificate(EVP_PKEY* subjectKey, const char* commonName, X509* issuer,
                                   EVP_PKEY* issuerKey, long serial, bool authority) {
  CertificatePointer certificate(X509_new());
  check(certificate != nullptr, "certificate allocation");
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
  // Valid from an hour ago until seven days ahead, so a slightly differing clock does not reject
  // it.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 7L * 24 * 3600);
  X509_set_pubkey(certificate.get(), subjectKey);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Glossweave tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                             -1, 0);
  X509* issuerCertificate = issuer != nullptr ? issuer : certificate.get();
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuerCertificate));
  if (authority) {
    addExtension(certificate.get(), issuerCertificate, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate.get(), issuerCertificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificate's authority key identifier is copied from this one, so the authority
    // must carry it.
    addExtension(certificate.get(), issuerCertificate, NID_subject_key_identifier, "hash");
  } else {
    addExtension(certificate.get(), issuerCertificate, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate.get(), issuerCertificate, NID_key_usage, "critical,digitalSignature");
    addExtension(certificate.get(), issuerCertificate, NID_ext_key_usage, "serverAuth");
    addExtension(certificate.get(), issuerCertificate, NID_subject_alt_name,
                 "IP:127.0.0.1,IP:::1,DNS:localhost");
    addExtension(certificate.get(), issuerCertificate, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above; the call returns the signature's size, or 0 on failure.
  check(X509_sign(certificate.get(), issuerKey, EVP_sha256()) > 0, "signing");
  return certificate;
}

std::string toPem(X509* certificate) {
  BioPointer bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), certificate) == 1, "certificate PEM");
  char* data = nullptr;
  // The data still belongs to the BIO, so it is copied into the string before the BIO is freed.
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string toPem(EVP_PKEY* key) {
  BioPointer bio(BIO_new(BIO_s_mem()));
  // A null cipher writes the key unencrypted, so a server can load it without a passphrase.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

std::shared_ptr<const TlsTestCertificates> TlsTestCertificates::generate() {
  // The constructor is private, which rules out std::make_shared here.
  std::shared_ptr<TlsTestCertificates> result(new TlsTestCertificates());
  KeyPointer caKey = makeKey();
  CertificatePointer ca =
      makeCertificate(caKey.get(), "Glossweave test authority", nullptr, caKey.get(), 1, true);
  KeyPointer serverKey = makeKey();
  CertificatePointer server = makeCertificate(serverKey.get(), "localhost", ca.get(), caKey.get(), 2, false);
  result->caCertificatePem_ = toPem(ca.get());
  result->serverCertificatePem_ = toPem(server.get());
  result->serverPrivateKeyPem_ = toPem(serverKey.get());

  std::string pattern = (std::filesystem::temp_directory_path() / "glossweave-tls-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real folder name afterwards.
  // directory_ is set only after that succeeds, and from then on a later exception also removes
  // the folder.
  check(mkdtemp(pattern.data()) != nullptr, "temporary folder");
  result->directory_ = pattern;
  result->caFile_ = result->directory_ / "ca.pem";
  std::ofstream file(result->caFile_, std::ios::binary);
  file << result->caCertificatePem_;
  check(static_cast<bool>(file), "writing the CA file");
  return result;
}

const TlsTestCertificates& TlsTestCertificates::shared() {
  // Kept for the whole process so that the CA file outlives every server and client using it.
  static const std::shared_ptr<const TlsTestCertificates> certificates = generate();
  return *certificates;
}

TlsTestCertificates::~TlsTestCertificates() {
  // Empty when generate() failed before it had a folder.
  if (directory_.empty()) return;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

}  // namespace glossweave::testing
