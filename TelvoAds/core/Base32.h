#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace telvo {

/// Crockford's Base32 alphabet and its reverse table. No instances; the tables are compile-time constants,
/// so they are ready before first use and may be read from any thread.
struct Base32 {
  /// Entry k is the ASCII symbol written for the 5-bit value k.
  using EncodingTable = std::array<std::uint8_t, 32>;
  /// Entry b is the 5-bit value (0 to 31) that the text byte b stands for, or `kNoSymbol`.
  using DecodingTable = std::array<std::uint8_t, 256>;

  /// Marks a byte of a decoding table as no symbol of the alphabet.
  static constexpr std::uint8_t kNoSymbol = 0xFF;

  /// "0123456789ABCDEFGHJKMNPQRSTVWXYZ" as bytes. The reference lives for the process.
  static const EncodingTable& crockfordsEncodingTable() noexcept;
  /// Reads digits and both cases of the letters; I, i, L and l read as 1, O and o as 0; U, u and every other
  /// byte are no symbol. The reference lives for the process.
  static const DecodingTable& crockfordsDecodingTable() noexcept;

  Base32() = delete;
};

/// The Base32 text of `data`: 8 symbols for each group of 5 bytes, a short last group written with 2, 4, 5 or 7
/// symbols and, when `padding` is set, completed with "=" to 8. No bytes give the empty text. Any thread; cannot fail.
std::string base32EncodedString(std::span<const std::uint8_t> data, bool padding = true,
                                const Base32::EncodingTable& table = Base32::crockfordsEncodingTable());

/// The bytes that `text` stands for, or none. A trailing run of "=" is ignored unless the text is nothing else;
/// the remaining symbol count modulo 8 must be 0, 2, 4, 5 or 7, and every byte must be a symbol of `table`
/// (an entry above 31 counts as no symbol). Bits of the last symbol that fill no whole byte are dropped unchecked.
/// The empty text gives an empty result, not none. Any thread.
std::optional<std::vector<std::uint8_t>> base32Decoded(
    std::string_view text, const Base32::DecodingTable& table = Base32::crockfordsDecodingTable());

}  // namespace telvo
