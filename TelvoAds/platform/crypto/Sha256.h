#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace telvo::platform {

/// SHA-256 (FIPS 180-4) on OpenSSL. No instances and no shared state: call it on any thread.
struct Sha256 {
  using Digest = std::array<std::uint8_t, 32>;

  /// The 32-byte digest of `bytes`. OpenSSL fails it only when memory runs out (std::bad_alloc) or when its
  /// configuration leaves no provider of the algorithm (std::runtime_error carrying OpenSSL's reason);
  /// neither happens in a working process.
  static Digest hash(std::span<const std::uint8_t> bytes);

  Sha256() = delete;
};

}  // namespace telvo::platform
