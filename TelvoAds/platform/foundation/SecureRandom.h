#pragma once

#include <cstdint>
#include <limits>
#include <span>

namespace telvo::platform {

/// The system's cryptographically secure random source (the kernel's, through getrandom(2)), as a
/// uniform random bit generator of 64-bit words. Holds no state: any number of handles may be used on any
/// threads at once. It waits for the kernel's pool to be seeded once after boot and never hands out weak bits:
/// when the system cannot give secure bits it throws std::system_error instead.
class SecureRandom {
 public:
  using result_type = std::uint64_t;

  static constexpr result_type min() noexcept { return 0; }
  static constexpr result_type max() noexcept { return std::numeric_limits<result_type>::max(); }

  /// One uniformly distributed 64-bit word.
  result_type operator()();

  /// Fills `bytes` with secure random bytes.
  static void fill(std::span<std::uint8_t> bytes);
};

}  // namespace telvo::platform
