#include <TelvoAds/platform/foundation/SecureRandom.h>

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace telvo::platform {

SecureRandom::result_type SecureRandom::operator()() {
  std::uint8_t bytes[sizeof(result_type)];
  fill(bytes);
  result_type word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

void SecureRandom::fill(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // Flags 0: the urandom source, which blocks only until the pool has been seeded once.
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
}

}  // namespace telvo::platform
