/*
 * Computes a SHA-256 digest in one shot through OpenSSL's EVP interface. hash() creates a context
 * and runs init, update and final on it. Any step that fails goes through fail(), which turns
 * OpenSSL's queued error into a C++ exception.
 */
#include <TelvoAds/platform/crypto/Sha256.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace telvo::platform {
namespace {

// Lets unique_ptr free the context on every exit from hash(), including the throws from fail().
struct ContextDeleter {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextDeleter>;

[[noreturn]] void fail(const char* operation) {
  // Takes the earliest queued error and then empties the queue, so a later call on this thread
  // does not report a stale error.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (ERR_GET_REASON(code) == ERR_R_MALLOC_FAILURE) throw std::bad_alloc();
  char reason[256] = "unknown OpenSSL error";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  throw std::runtime_error(std::string("SHA-256 ") + operation + " failed: " + reason);
}

}  // namespace

Sha256::Digest Sha256::hash(std::span<const std::uint8_t> bytes) {
  const Context context(EVP_MD_CTX_new());
  if (!context) throw std::bad_alloc();
  if (EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) fail("start");
  // An empty span skips the update step, so no possibly null data pointer reaches OpenSSL; the
  // result is the digest of zero bytes.
  if (!bytes.empty() && EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1) fail("update");
  Digest digest{};
  unsigned int length = 0;
  // A length other than 32 also counts as a failed finish.
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) fail("finish");
  return digest;
}

}  // namespace telvo::platform
