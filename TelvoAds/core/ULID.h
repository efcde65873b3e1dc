#pragma once

#include <TelvoAds/core/Date.h>
#include <TelvoAds/platform/foundation/SecureRandom.h>

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace telvo {

/// A source of uniformly distributed 64-bit words, such as `platform::SecureRandom` or `std::mt19937_64`.
template <class G>
concept ULIDRandomGenerator =
    std::uniform_random_bit_generator<G> && std::same_as<typename G::result_type, std::uint64_t> &&
    G::min() == 0 && G::max() == std::numeric_limits<std::uint64_t>::max();

struct ULIDDecodeResult;

/// A 128-bit identifier: 48 bits of milliseconds since 1970 (bytes 0-5) and 80 random bits (bytes 6-15), each
/// part most significant byte first, written as 26 symbols of Crockford's Base32. An immutable value: copy and
/// read it on any thread. Equality, order and hashing go by the 16 bytes, so byte order is time order.
class ULID {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  /// Why a coded value is not a ULID.
  struct DecodingError {
    enum class Kind {
      typeMismatch,   ///< the coded value is not a text
      dataCorrupted,  ///< the text is not a ULID
    };
    Kind kind;
    /// "Attempted to decode ULID from invalid ULID string." for `dataCorrupted`.
    std::string description;
    /// The offending value, for logs.
    std::string debugDescription;
  };

  /// The outcome of reading a coded ULID; see `ULIDDecodeResult`.
  using DecodeResult = ULIDDecodeResult;

  /// A new identifier for the point in time `timestamp` (seconds since 1970, by default now) with random bits
  /// from the system's cryptographically secure source. Any thread. Throws std::system_error only when the
  /// system cannot give secure random bits at all (it never falls back to weak ones).
  explicit ULID(double timestamp = currentTimeSeconds()) : ULID(timestamp, platform::SecureRandom{}) {}

  /// A new identifier for `timestamp` whose random bits are two draws from `generator`: first a 16-bit one
  /// (the low bits of one word) for bytes 6-7, then a 64-bit one for bytes 8-15. The generator belongs to the
  /// caller and is used only during the call.
  ///
  /// The time is stored as the low 48 bits of the truncated millisecond count, so 2^48 ms or more wraps.
  /// Times without such a count never end the process: NaN and anything at or below -1 ms store 0, and a count
  /// of 2^64 or more (including +infinity) is taken as 2^64 - 1, whose low 48 bits are the largest time.
  template <class Generator>
    requires ULIDRandomGenerator<std::remove_cvref_t<Generator>>
  ULID(double timestamp, Generator&& generator) : bytes_(timeBytes(timestamp)) {
    const auto first = static_cast<std::uint16_t>(generator());
    const std::uint64_t second = generator();
    bytes_[6] = static_cast<std::uint8_t>(first >> 8);
    bytes_[7] = static_cast<std::uint8_t>(first);
    for (std::size_t i = 0; i < 8; ++i) bytes_[8 + i] = static_cast<std::uint8_t>(second >> (56 - 8 * i));
  }

  /// The identifier holding `bytes` unchanged; every combination is valid.
  explicit constexpr ULID(const Bytes& bytes) noexcept : bytes_(bytes) {}

  /// The identifier for `timestamp` (stored as by the generator constructor) whose bytes 6-15 are the first
  /// 10 bytes of `randomPart`; none when it holds fewer. Further bytes are ignored.
  static std::optional<ULID> fromRandomPartData(double timestamp, std::span<const std::uint8_t> randomPart);

  /// The identifier holding `data`, or none unless it is exactly 16 bytes.
  static std::optional<ULID> fromUlidData(std::span<const std::uint8_t> data);

  /// The identifier that a 26-symbol text stands for, or none. Case is ignored, I and L read as 1 and O as 0;
  /// "=", "U" and anything outside the alphabet are refused, and so is a first symbol above 7 (beyond 128 bits).
  static std::optional<ULID> fromUlidString(std::string_view text);

  /// Reads the coded form, a JSON string holding the text. A non-string is a `typeMismatch`; a string that
  /// `fromUlidString` refuses is `dataCorrupted` with "Attempted to decode ULID from invalid ULID string.".
  static DecodeResult decode(const nlohmann::json& json);

  /// The 16 bytes.
  [[nodiscard]] constexpr const Bytes& ulid() const noexcept { return bytes_; }
  /// A new buffer holding the 16 bytes in order.
  [[nodiscard]] std::vector<std::uint8_t> ulidData() const;
  /// The 26-symbol upper-case text; its first symbol is 0 to 7. Texts sort like the values.
  [[nodiscard]] std::string ulidString() const;
  /// The time of bytes 0-5 as seconds since 1970, whole milliseconds.
  [[nodiscard]] double timestamp() const noexcept;
  /// The printable form: the same as `ulidString()`.
  [[nodiscard]] std::string description() const { return ulidString(); }

  friend constexpr bool operator==(const ULID&, const ULID&) noexcept = default;
  /// Unsigned lexicographic order of the bytes, byte 0 first.
  friend constexpr std::strong_ordering operator<=>(const ULID&, const ULID&) noexcept = default;

 private:
  static Bytes timeBytes(double timestamp) noexcept;

  Bytes bytes_;
};

/// The outcome of reading a coded ULID: exactly one of `value` and `error` is set.
struct ULIDDecodeResult {
  std::optional<ULID> value;
  std::optional<ULID::DecodingError> error;
};

/// Writes the coded form of `id`: its 26-symbol text as one JSON string.
void to_json(nlohmann::json& json, const ULID& id);

}  // namespace telvo

/// Hashes the 16 bytes in order; agrees with equality. Values may differ between runs.
template <>
struct std::hash<telvo::ULID> {
  std::size_t operator()(const telvo::ULID& id) const noexcept;
};
