/*
 * Checks the Crockford base32 encoder and decoder against fixed vectors, against their lookup
 * tables, with custom tables and with random inputs. Encoding gives padded and unpadded text from
 * the same bytes; decoding returns an optional, an empty vector for empty text and none for text
 * that can't stand for whole bytes. Each parameter struct has a PrintTo so that every case has a
 * readable one-line name. The property tests tie text lengths to byte counts: 5 bytes to 8
 * symbols, padded in groups of 8.
 */
#include <TelvoAds/core/Base32.h>

#include <gmock/gmock.h>

#include <random>

namespace telvo {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Padded text fills the last group of 8 with "=": "f" is 8 bits, which takes 2 symbols, then 6
// "=".
struct EncodingCase {
  Bytes input;
  std::string padded;
  std::string unpadded;
  friend void PrintTo(const EncodingCase& c, std::ostream* out) { *out << testing::PrintToString(c.padded); }
};

class Base32Encoding : public testing::TestWithParam<EncodingCase> {};

TEST_P(Base32Encoding, WritesTheCrockfordTextWithAndWithoutPadding) {
  const auto& [input, padded, unpadded] = GetParam();
  EXPECT_EQ(base32EncodedString(input), padded);
  EXPECT_EQ(base32EncodedString(input, false), unpadded);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, Base32Encoding,
    testing::Values(EncodingCase{{}, "", ""}, EncodingCase{bytesOf("f"), "CR======", "CR"},
                    EncodingCase{bytesOf("fo"), "CSQG====", "CSQG"}, EncodingCase{bytesOf("abc"), "C5H66===", "C5H66"},
                    EncodingCase{bytesOf("foob"), "CSQPYRG=", "CSQPYRG"},
                    EncodingCase{bytesOf("fooba"), "CSQPYRK1", "CSQPYRK1"},
                    EncodingCase{bytesOf("foobar"), "CSQPYRK1E8======", "CSQPYRK1E8"},
                    // The second group is made from its own byte alone.
                    EncodingCase{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, "ZZZZZZZZ00======", "ZZZZZZZZ00"},
                    EncodingCase{Bytes(20, 0x00), std::string(32, '0'), std::string(32, '0')},
                    EncodingCase{Bytes(20, 0xFF), std::string(32, 'Z'), std::string(32, 'Z')}));

struct DecodingCase {
  std::string text;
  std::optional<Bytes> bytes;
  // Printable ASCII as is, other bytes as \xNN, so that every case has a one-line name.
  friend void PrintTo(const DecodingCase& c, std::ostream* out) {
    constexpr char kHex[] = "0123456789ABCDEF";
    *out << '"';
    // Reading each char as unsigned keeps bytes above 0x7F positive, so byte >> 4 and byte & 0xF
    // both index kHex within 0..15; 0xC3 prints as \xC3.
    for (const unsigned char byte : c.text) {
      if (byte >= 0x20 && byte < 0x7F) {
        *out << static_cast<char>(byte);
      } else {
        *out << "\\x" << kHex[byte >> 4] << kHex[byte & 0xF];
      }
    }
    *out << '"';
  }
};

class Base32Decoding : public testing::TestWithParam<DecodingCase> {};

TEST_P(Base32Decoding, ReadsTheBytesOrRefuses) { EXPECT_EQ(base32Decoded(GetParam().text), GetParam().bytes); }

const Bytes kF = {0x66};

// "CR" is C=12 and R=24, 01100 11000: the first 8 bits 01100110 give 0x66. S, T and V change only
// the last 2 bits, so "CS", "CT" and "CV" also give 0x66. With the aliases O=0 and I, L=1, "ORIL"
// is 00000 11000 00001 00001, which gives 0x06, 0x02 and drops 4 bits. 3 symbols give 15 bits, or
// one byte, but one byte takes only 2 symbols, so "CSQ" is refused.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Base32Decoding,
    testing::Values(
        DecodingCase{"", Bytes{}},  // a result, not none
        DecodingCase{"CR", kF}, DecodingCase{"cr", kF}, DecodingCase{"CR======", kF}, DecodingCase{"CR=", kF},
        DecodingCase{"CR==========", kF},
        // Bits of the last symbol that fill no byte are dropped unchecked.
        DecodingCase{"CS", kF}, DecodingCase{"CT", kF}, DecodingCase{"CV", kF},
        DecodingCase{"OI", Bytes{0x00}}, DecodingCase{"ORIL", Bytes{0x06, 0x02}},
        DecodingCase{"csqpyrk1e8", bytesOf("foobar")}, DecodingCase{"CSQPYRG=", bytesOf("foob")},
        DecodingCase{"C5H66", bytesOf("abc")}, DecodingCase{"ZZZZZZZZ00", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
        // Only "=" is never cut; 1, 3, 6 or 9 symbols have no byte form.
        DecodingCase{"=", std::nullopt}, DecodingCase{"==", std::nullopt}, DecodingCase{"========", std::nullopt},
        DecodingCase{"C", std::nullopt}, DecodingCase{"CSQ", std::nullopt}, DecodingCase{"CSQPYR", std::nullopt},
        DecodingCase{"CSQPYRK1E", std::nullopt}, DecodingCase{"C=R", std::nullopt},
        // A byte that is no symbol.
        DecodingCase{"CU", std::nullopt}, DecodingCase{"Cu", std::nullopt}, DecodingCase{"C-", std::nullopt},
        DecodingCase{"CR=R", std::nullopt}, DecodingCase{"C R", std::nullopt}, DecodingCase{"CR\n", std::nullopt},
        DecodingCase{std::string("C\0", 2), std::nullopt}, DecodingCase{"C\xC3\xA9", std::nullopt}));

TEST(Base32Tables, HoldTheAlphabetAndItsAliases) {
  const auto& encoding = Base32::crockfordsEncodingTable();
  EXPECT_EQ(std::string(encoding.begin(), encoding.end()), "0123456789ABCDEFGHJKMNPQRSTVWXYZ");

  const auto& decoding = Base32::crockfordsDecodingTable();
  // 60 aliases: 10 digits, 22 letters in upper case and 22 in lower case, and I, i, L, l, O, o.
  EXPECT_EQ(std::count_if(decoding.begin(), decoding.end(), [](std::uint8_t v) { return v != Base32::kNoSymbol; }),
            60);
  for (std::size_t value = 0; value < encoding.size(); ++value) {
    EXPECT_EQ(decoding[encoding[value]], value);
    // tolower leaves a digit as it is, so digits are checked twice and letters in both cases.
    EXPECT_EQ(decoding[std::tolower(encoding[value])], value);
  }
  for (const char one : {'I', 'i', 'L', 'l'}) EXPECT_EQ(decoding[static_cast<unsigned char>(one)], 1) << one;
  for (const char zero : {'O', 'o'}) EXPECT_EQ(decoding[static_cast<unsigned char>(zero)], 0) << zero;
  for (const char none : {'U', 'u', '=', '-', '+', '/', ' ', '@', '[', '`', '{'}) {
    EXPECT_EQ(decoding[static_cast<unsigned char>(none)], Base32::kNoSymbol) << none;
  }
  // Every byte from 0x80 up maps to no symbol, which is why "C\xC3\xA9" is refused.
  for (int byte = 0x80; byte <= 0xFF; ++byte) EXPECT_EQ(decoding[byte], Base32::kNoSymbol) << byte;
}

TEST(Base32CustomTables, UseTheGivenSymbolsAndTreatEntriesAbove31AsNoSymbol) {
  Base32::EncodingTable lower = Base32::crockfordsEncodingTable();
  for (auto& symbol : lower) symbol = static_cast<std::uint8_t>(std::tolower(symbol));
  // The encoder writes whatever byte the table holds for each 5-bit value, here lower-case
  // letters.
  EXPECT_EQ(base32EncodedString(bytesOf("foobar"), true, lower), "csqpyrk1e8======");

  Base32::DecodingTable table = Base32::crockfordsDecodingTable();
  // A 5-bit value is at most 31, so 32 marks 'R' as no symbol; "CS" still decodes because 'S'
  // keeps its entry.
  table['R'] = 32;  // out of range for a 5-bit value
  EXPECT_EQ(base32Decoded("CR", table), std::nullopt);
  EXPECT_EQ(base32Decoded("CS", table), kF);
}

TEST(Base32Property, RandomBytesRoundTripInBothModes) {
  // A fixed seed makes each round, and any failure, the same on every run.
  std::mt19937_64 random(20240601);
  for (int round = 0; round < 2000; ++round) {
    Bytes bytes(random() % 64);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    const std::string padded = base32EncodedString(bytes);
    const std::string unpadded = base32EncodedString(bytes, false);
    // For 6 bytes: padded is (6 + 4) / 5 * 8 = 16 symbols, and unpadded is (48 + 4) / 5 = 10,
    // matching "CSQPYRK1E8".
    ASSERT_EQ(padded.size(), (bytes.size() + 4) / 5 * 8);
    ASSERT_EQ(unpadded.size(), (8 * bytes.size() + 4) / 5);
    ASSERT_EQ(base32Decoded(padded), bytes) << padded;
    ASSERT_EQ(base32Decoded(unpadded), bytes) << unpadded;
  }
}

TEST(Base32Property, RandomTextsDecodeToTheRightSizeOrNone) {
  std::mt19937_64 random(7);
  const std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZUu=- \xFF";
  for (int round = 0; round < 5000; ++round) {
    std::string text(random() % 40, '\0');
    for (auto& c : text) {
      // Even rounds take arbitrary bytes, which are seldom decodable; odd rounds draw from symbols
      // and a few non-symbols, so more texts decode.
      c = round % 2 == 0 ? static_cast<char>(random()) : alphabet[random() % alphabet.size()];
    }
    const auto decoded = base32Decoded(text);
    if (!decoded) continue;
    // Only trailing "=" are left out of the count; 10 symbols are 50 bits, so 50 / 8 gives 6
    // bytes.
    const auto symbols = text.find_last_not_of('=') == std::string::npos ? 0 : text.find_last_not_of('=') + 1;
    ASSERT_EQ(decoded->size(), symbols * 5 / 8) << text;
  }
}

}  // namespace
}  // namespace telvo
