/*
 * Builds, in memory with OpenSSL, a self-signed P-256 certificate authority and a server
 * certificate that it signs for one DNS name, and renders the authority certificate as PEM text.
 * make() runs every certificate through makeUnsignedCertificate, which sets the version, a random
 * serial, the validity window, the public key and the subject name. It then adds the extensions
 * with addExtension and signs with SHA-256. Each OpenSSL failure goes through check() and fail(),
 * which throw std::runtime_error prefixed "sandbox certificates: ". Objects already made are held
 * by unique_ptr owners, so a throw partway frees them.
 */
#include <sandbox/TestCertificates.h>

#include <stdexcept>
#include <utility>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace telvo::sandbox {
namespace {

// These deleters let unique_ptr free the temporary OpenSSL objects on every exit path, including a
// throw from check().
struct BioDeleter {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct X509ExtensionDeleter {
  void operator()(X509_EXTENSION* extension) const noexcept { X509_EXTENSION_free(extension); }
};
struct BignumDeleter {
  void operator()(BIGNUM* number) const noexcept { BN_free(number); }
};

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("sandbox certificates: ") + what); }

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// EVP_EC_gen returns null when it cannot make the key, and that is turned into an exception here.
EvpPkeyPtr makeKey() {
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation failed");
  return key;
}

// A length of -1 lets OpenSSL take the string's length itself, and loc -1 with set 0 appends the
// entry as a new component at the end of the name.
void addNameEntry(X509_NAME* name, const char* field, const std::string& value) {
  check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                   -1, -1, 0) == 1,
        "name entry");
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  // The "nodb" context has no configuration database, so each value string must carry its settings
  // inline. Passing `issuer` lets "keyid:always" copy the issuer's key identifier.
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  // X509_add_ext stores its own copy, so this local extension is freed when the function returns.
  std::unique_ptr<X509_EXTENSION, X509ExtensionDeleter> extension(
      X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  check(extension != nullptr, "extension");
  check(X509_add_ext(certificate, extension.get(), -1) == 1, "adding extension");
}

/// A version 3 certificate for `subjectKey` named `commonName`, not yet signed and without extensions.
X509Ptr makeUnsignedCertificate(EVP_PKEY* subjectKey, const std::string& commonName) {
  X509Ptr certificate(X509_new());
  check(certificate != nullptr, "X509_new");
  check(X509_set_version(certificate.get(), X509_VERSION_3) == 1, "version");

  // Each make() draws a fresh 64-bit random serial, so certificates from separate runs do not
  // share one.
  std::unique_ptr<BIGNUM, BignumDeleter> serial(BN_new());
  check(serial != nullptr && BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "serial");
  check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) != nullptr, "serial");

  // Setting notBefore 3600 seconds back lets a client whose clock runs slightly behind still
  // accept the certificate.
  check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60L * 60L) != nullptr, "validity");
  // 2 × 24 × 60 × 60 = 172800 seconds, two days after now.
  check(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 2L * 24L * 60L * 60L) != nullptr, "validity");
  check(X509_set_pubkey(certificate.get(), subjectKey) == 1, "public key");

  X509_NAME* subject = X509_get_subject_name(certificate.get());
  addNameEntry(subject, "O", "Telvo Sandbox");
  addNameEntry(subject, "CN", commonName);
  return certificate;
}

}  // namespace

TestCertificates::TestCertificates(EvpPkeyPtr authorityKey, X509Ptr authorityCertificate, EvpPkeyPtr serverKey,
                                   X509Ptr serverCertificate) noexcept
    : authorityKey_(std::move(authorityKey)),
      authorityCertificate_(std::move(authorityCertificate)),
      serverKey_(std::move(serverKey)),
      serverCertificate_(std::move(serverCertificate)) {}

TestCertificates TestCertificates::make(const std::string& hostName) {
  // An empty name is rejected before any key is generated.
  if (hostName.empty()) fail("empty host name");

  EvpPkeyPtr authorityKey = makeKey();
  X509Ptr authority = makeUnsignedCertificate(authorityKey.get(), "Telvo Sandbox CA");
  // The authority is self-issued: its issuer name is its own subject.
  check(X509_set_issuer_name(authority.get(), X509_get_subject_name(authority.get())) == 1, "issuer");
  // pathlen:0 lets the authority sign only end-entity certificates, not further authorities.
  addExtension(authority.get(), authority.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  addExtension(authority.get(), authority.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The subject key identifier is added before the authority key identifier, so "keyid:always" has
  // an identifier to copy.
  addExtension(authority.get(), authority.get(), NID_subject_key_identifier, "hash");
  addExtension(authority.get(), authority.get(), NID_authority_key_identifier, "keyid:always");
  // The authority is signed before the server certificate is built, because that certificate takes
  // its issuer name and key identifier from it.
  check(X509_sign(authority.get(), authorityKey.get(), EVP_sha256()) > 0, "signing the authority");

  EvpPkeyPtr serverKey = makeKey();
  X509Ptr server = makeUnsignedCertificate(serverKey.get(), hostName);
  check(X509_set_issuer_name(server.get(), X509_get_subject_name(authority.get())) == 1, "issuer");
  addExtension(server.get(), authority.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(server.get(), authority.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(server.get(), authority.get(), NID_ext_key_usage, "serverAuth");
  // The subjectAltName entry is what a TLS client matches against the host it connects to.
  addExtension(server.get(), authority.get(), NID_subject_alt_name, "DNS:" + hostName);
  addExtension(server.get(), authority.get(), NID_subject_key_identifier, "hash");
  addExtension(server.get(), authority.get(), NID_authority_key_identifier, "keyid:always");
  // The server certificate is signed with the authority's key, not its own, which chains it to the
  // PEM file a client trusts.
  check(X509_sign(server.get(), authorityKey.get(), EVP_sha256()) > 0, "signing the server certificate");

  return TestCertificates(std::move(authorityKey), std::move(authority), std::move(serverKey), std::move(server));
}

std::string TestCertificates::authorityCertificatePem() const {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr, "BIO_new");
  check(PEM_write_bio_X509(bio.get(), authorityCertificate_.get()) == 1, "PEM writing");
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into the string
  // before the BIO is freed.
  const long length = BIO_get_mem_data(bio.get(), &data);
  check(length > 0 && data != nullptr, "PEM writing");
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace telvo::sandbox
