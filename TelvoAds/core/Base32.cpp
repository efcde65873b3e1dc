/*
 * Encodes and decodes Crockford base32, whose tables are built and checked at compile time.
 * Encoding packs each 5 bytes into 40 bits and writes them as 8 symbols, with an optional "="
 * padding of the last group. Decoding strips trailing "=", reads symbols without regard to case
 * and with the aliases for easily misread letters, and returns none for an unknown symbol or a
 * last-group length that no byte count yields.
 */
#include <TelvoAds/core/Base32.h>

#include <algorithm>

namespace telvo {
namespace {

// 32 symbols in value order; I, L, O and U are left out.
constexpr std::string_view kCrockfordAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

constexpr Base32::EncodingTable makeEncodingTable() {
  Base32::EncodingTable table{};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>(kCrockfordAlphabet[i]);
  return table;
}

// Every byte not mapped below stays kNoSymbol, so a decoder can reject it with a single lookup.
constexpr Base32::DecodingTable makeDecodingTable() {
  Base32::DecodingTable table{};
  table.fill(Base32::kNoSymbol);
  for (std::size_t value = 0; value < kCrockfordAlphabet.size(); ++value) {
    const auto symbol = static_cast<unsigned char>(kCrockfordAlphabet[value]);
    table[symbol] = static_cast<std::uint8_t>(value);
    if (symbol >= 'A' && symbol <= 'Z') table[symbol - 'A' + 'a'] = static_cast<std::uint8_t>(value);
  }
  // Crockford's aliases for symbols that are easily misread.
  for (const unsigned char one : {'I', 'i', 'L', 'l'}) table[one] = 1;
  for (const unsigned char zero : {'O', 'o'}) table[zero] = 0;
  return table;
}

constexpr Base32::EncodingTable kEncodingTable = makeEncodingTable();
constexpr Base32::DecodingTable kDecodingTable = makeDecodingTable();

// Fails the build if the tables ever disagree with the alphabet or the aliases.
static_assert(kEncodingTable[31] == 'Z' && kDecodingTable['U'] == Base32::kNoSymbol &&
              kDecodingTable['u'] == Base32::kNoSymbol && kDecodingTable['l'] == 1 && kDecodingTable['z'] == 31);

constexpr std::size_t kGroupBytes = 5;
constexpr std::size_t kGroupSymbols = 8;
// Symbols written for a last group of 0 to 4 bytes, and bytes read from a last group of 0 to 7 symbols
// (0 marks the counts that have no byte form, except for the empty group).
constexpr std::array<std::size_t, kGroupBytes> kSymbolsForBytes = {0, 2, 4, 5, 7};
// Indexed by the number of symbols in the last group. For example, 3 symbols carry 15 bits, which
// hold only one whole byte, and 2 symbols already give that byte, so a count of 3 is invalid.
constexpr std::array<std::size_t, kGroupSymbols> kBytesForSymbols = {0, 0, 1, 0, 2, 3, 0, 4};
constexpr std::array<bool, kGroupSymbols> kValidLastGroup = {true, false, true, false, true, true, false, true};

}  // namespace

const Base32::EncodingTable& Base32::crockfordsEncodingTable() noexcept { return kEncodingTable; }

const Base32::DecodingTable& Base32::crockfordsDecodingTable() noexcept { return kDecodingTable; }

std::string base32EncodedString(std::span<const std::uint8_t> data, bool padding,
                                const Base32::EncodingTable& table) {
  // Example: 7 bytes make 1 whole group of 8 symbols plus a last group of 2 bytes, written as 4
  // symbols, for 12 symbols; with padding the count is 16.
  const std::size_t wholeGroups = data.size() / kGroupBytes;
  const std::size_t lastBytes = data.size() % kGroupBytes;
  const std::size_t lastSymbols = kSymbolsForBytes[lastBytes];
  // Written without 8 * n so that no size can overflow.
  const std::size_t length =
      wholeGroups * kGroupSymbols + (padding && lastBytes != 0 ? kGroupSymbols : lastSymbols);

  std::string text(length, '=');  // the one allocation; "=" is already in place for the padding
  char* out = text.data();
  const auto writeGroup = [&](std::size_t offset, std::size_t byteCount, std::size_t symbolCount) {
    std::uint64_t bits = 0;  // 40 bits, b0 first; missing bytes count as zero
    for (std::size_t i = 0; i < kGroupBytes; ++i) bits = (bits << 8) | (i < byteCount ? data[offset + i] : 0u);
    // Symbol i takes bits 39-5i down to 35-5i, so the first symbol holds the top 5 bits of b0.
    for (std::size_t i = 0; i < symbolCount; ++i) *out++ = static_cast<char>(table[(bits >> (35 - 5 * i)) & 0x1F]);
  };
  for (std::size_t group = 0; group < wholeGroups; ++group) writeGroup(group * kGroupBytes, kGroupBytes, kGroupSymbols);
  if (lastBytes != 0) writeGroup(wholeGroups * kGroupBytes, lastBytes, lastSymbols);
  return text;
}

std::optional<std::vector<std::uint8_t>> base32Decoded(std::string_view text, const Base32::DecodingTable& table) {
  // Any number of trailing "=" is removed; an "=" before another symbol stays and then fails the
  // lookup.
  if (const auto lastSymbol = text.find_last_not_of('='); lastSymbol != std::string_view::npos) {
    text = text.substr(0, lastSymbol + 1);
  }
  // Example: 12 symbols leave 4, which decode to 2 bytes; 11 symbols leave 3, so the text is
  // rejected.
  const std::size_t lastSymbols = text.size() % kGroupSymbols;
  if (!kValidLastGroup[lastSymbols]) return std::nullopt;

  std::vector<std::uint8_t> bytes(text.size() / kGroupSymbols * kGroupBytes + kBytesForSymbols[lastSymbols]);
  std::uint8_t* out = bytes.data();
  for (std::size_t offset = 0; offset < text.size(); offset += kGroupSymbols) {
    const std::size_t symbolCount = std::min(kGroupSymbols, text.size() - offset);
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < symbolCount; ++i) {
      const std::uint8_t value = table[static_cast<unsigned char>(text[offset + i])];
      if (value > 0x1F) return std::nullopt;
      bits = (bits << 5) | value;
    }
    // Example: 4 symbols give 20 bits, shifted left by 20, so b0 sits in bits 39 to 32.
    bits <<= 5 * (kGroupSymbols - symbolCount);  // align b0 to the top of the 40 bits
    const std::size_t byteCount = symbolCount == kGroupSymbols ? kGroupBytes : kBytesForSymbols[symbolCount];
    // Byte i is bits 39-8i down to 32-8i. The leftover low bits of a partial group are dropped
    // without being checked.
    for (std::size_t i = 0; i < byteCount; ++i) *out++ = static_cast<std::uint8_t>(bits >> (32 - 8 * i));
  }
  return bytes;
}

}  // namespace telvo
