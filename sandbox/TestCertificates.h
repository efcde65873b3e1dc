#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace telvo::sandbox {

/// Frees an OpenSSL key.
struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
/// Frees an OpenSSL certificate.
struct X509Deleter {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
/// Owning OpenSSL key.
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;
/// Owning OpenSSL certificate.
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

/// A throwaway certificate authority and one server certificate it signed for a single DNS name, made in memory
/// (P-256 keys, SHA-256 signatures, valid from an hour ago for two days). Move-only; owns its OpenSSL objects.
/// Test and demo use only: the keys never leave the process.
class TestCertificates {
 public:
  /// Makes a new authority and a server certificate whose subjectAltName is `DNS:<hostName>`.
  /// Throws std::runtime_error when OpenSSL fails.
  static TestCertificates make(const std::string& hostName);

  TestCertificates(TestCertificates&&) noexcept = default;
  TestCertificates& operator=(TestCertificates&&) noexcept = default;
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;
  ~TestCertificates() = default;

  /// The authority's self-signed certificate (owned by this object).
  X509* authorityCertificate() const noexcept { return authorityCertificate_.get(); }
  /// The server certificate (owned by this object).
  X509* serverCertificate() const noexcept { return serverCertificate_.get(); }
  /// The server certificate's private key (owned by this object).
  EVP_PKEY* serverKey() const noexcept { return serverKey_.get(); }
  /// The authority's certificate in PEM form, for a client's trust store.
  std::string authorityCertificatePem() const;

 private:
  TestCertificates(EvpPkeyPtr authorityKey, X509Ptr authorityCertificate, EvpPkeyPtr serverKey,
                   X509Ptr serverCertificate) noexcept;

  EvpPkeyPtr authorityKey_;
  X509Ptr authorityCertificate_;
  EvpPkeyPtr serverKey_;
  X509Ptr serverCertificate_;
};

}  // namespace telvo::sandbox
