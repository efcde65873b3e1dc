/*
 * Checks the 128-bit ULID value: its 26-symbol text form, reading text with aliases and any letter
 * case, building one from a time and a random generator, the raw-byte and random-part
 * constructors, ordering, hashing and JSON coding. ScriptedGenerator hands out fixed words, so the
 * placement of each random draw can be checked byte by byte. std::mt19937_64 with fixed seeds
 * drives the randomized checks, so any failure repeats. Times are seconds held as doubles and
 * stored as a 48-bit millisecond count in the first 6 bytes.
 */
#include <TelvoAds/core/ULID.h>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <random>
#include <set>
#include <unordered_set>

namespace telvo {

// Lets gtest print a ULID as its text in failure messages; it sits in namespace telvo so that
// argument-dependent lookup finds it.
static void PrintTo(const ULID& id, std::ostream* out) { *out << id.ulidString(); }

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

constexpr ULID::Bytes kCounting = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                   0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
constexpr ULID::Bytes kZero{};
constexpr ULID::Bytes kOnes = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Hands out the words it was given, in order.
class ScriptedGenerator {
 public:
  using result_type = std::uint64_t;
  explicit ScriptedGenerator(std::vector<std::uint64_t> words) : words_(std::move(words)) {}
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  // vector::at throws std::out_of_range if a ULID draws more words than were scripted, which fails
  // the test instead of reading past the end.
  result_type operator()() { return words_.at(next_++); }
  std::size_t drawn() const { return next_; }

 private:
  std::vector<std::uint64_t> words_;
  std::size_t next_ = 0;
};

struct TextCase {
  ULID::Bytes bytes;
  std::string text;
  friend void PrintTo(const TextCase& c, std::ostream* out) { *out << c.text; }
};

class ULIDText : public testing::TestWithParam<TextCase> {};

TEST_P(ULIDText, IsWrittenAndReadBack) {
  const ULID id(GetParam().bytes);
  EXPECT_EQ(id.ulidString(), GetParam().text);
  EXPECT_EQ(id.description(), GetParam().text);
  EXPECT_EQ(ULID::fromUlidString(GetParam().text), id);
}

// 26 symbols of 5 bits hold 130 bits, so the first symbol carries only the top 2 bits of the 128;
// all-ones bytes therefore begin with 7, not Z.
INSTANTIATE_TEST_SUITE_P(Vectors, ULIDText,
                         testing::Values(TextCase{kZero, std::string(26, '0')},
                                         TextCase{kOnes, "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
                                         TextCase{kCounting, "01081G81860W40J2GB1G6GW3RG"}));

TEST(ULIDReading, IgnoresCaseAndReadsCrockfordAliases) {
  EXPECT_EQ(ULID::fromUlidString("01081g81860w40j2gb1g6gw3rg"), ULID(kCounting));
  EXPECT_EQ(ULID::fromUlidString(std::string(26, 'O')), ULID(kZero));
  EXPECT_EQ(ULID::fromUlidString("0IL" + std::string(23, '0')), ULID::fromUlidString("011" + std::string(23, '0')));
  EXPECT_EQ(ULID::fromUlidString("0000000000000000000000000l"), ULID::fromUlidString(std::string(25, '0') + "1"));
}

TEST(ULIDReading, RefusesTextsThatAreNoULID) {
  for (const std::string& text : {
           // An 8 or an A in front needs a bit that the first symbol cannot carry within 128 bits.
           std::string("8ZZZZZZZZZZZZZZZZZZZZZZZZZ"),  // beyond 128 bits
           std::string("A") + std::string(25, '0'),
           std::string(25, '0'),
           std::string(27, '0'),
           std::string(),
           std::string(25, '0') + "U",
           std::string(25, '0') + "=",  // the decoder alone would cut it
           std::string(24, '0') + "==",
           std::string(25, '0') + "-",
           std::string(24, '0') + "\xC3\xA9",  // 26 bytes, not 26 symbols
           std::string(25, '0') + '\0',
       }) {
    // Also refused: wrong lengths, U, padding, a separator, multibyte text that is 26 bytes long,
    // and an embedded NUL.
    EXPECT_EQ(ULID::fromUlidString(text), std::nullopt) << text;
  }
}

TEST(ULIDMaking, WritesTheTruncatedMillisecondsBigEndian) {
  ScriptedGenerator zeros({0, 0, 0, 0});
  const ULID oneMilli(0.001, zeros);
  EXPECT_THAT(std::span(oneMilli.ulid()).first(6), ElementsAre(0, 0, 0, 0, 0, 1));
  EXPECT_TRUE(oneMilli.ulidString().starts_with("0000000001"));
  // Seconds become milliseconds by truncation: 0.0019 s is 1.9 ms and keeps 1 ms, giving the same
  // bytes as 0.001.
  EXPECT_EQ(ULID(0.0019, zeros).ulid(), oneMilli.ulid());

  const ULID someDay(1700000000.1234, ScriptedGenerator({0, 0}));
  // 1700000000.1234 s truncates to 1700000000123 ms, which reads back as 1700000000.123.
  EXPECT_EQ(someDay.timestamp(), 1700000000.123);
  EXPECT_EQ(ULID(kZero).timestamp(), 0.0);
}

TEST(ULIDMaking, WrapsMillisecondsBeyond48Bits) {
  // 281474976711000 ms is 2^48 + 344 ms.
  EXPECT_EQ(ULID(281474976711.0, ScriptedGenerator({0, 0})).timestamp(), 0.344);
}

// NaN and every negative time, even -0.0009, store zero, while the infinities and very large
// values clamp to the largest 48-bit count instead of wrapping.
TEST(ULIDMaking, StoresTimesWithoutAMillisecondCountAtTheEnds) {
  const double largest = 281474976710.655;  // 2^48 - 1 ms, 10889-08-02T05:31:50.655Z
  struct Case {
    double timestamp;
    double stored;
  };
  for (const auto& [timestamp, stored] : {Case{std::nan(""), 0.0}, Case{-0.0009, 0.0}, Case{-0.001, 0.0},
                                          Case{-1e300, 0.0}, Case{-INFINITY, 0.0}, Case{INFINITY, largest},
                                          Case{1e300, largest}}) {
    EXPECT_EQ(ULID(timestamp, ScriptedGenerator({0, 0})).timestamp(), stored) << timestamp;
  }
}

TEST(ULIDMaking, PlacesThe16BitDrawThenThe64BitDraw) {
  ScriptedGenerator generator({0xFFFF'FFFF'FFFF'7788, 0x99AA'BBCC'DDEE'FF00, 0x1234});
  const ULID id(0.0, generator);
  EXPECT_EQ(generator.drawn(), 2u);
  // The first draw gives only its low 16 bits, 0x7788, to bytes 6 and 7; the second gives all 64
  // bits, big-endian, to bytes 8 to 15; the third scripted word is never taken.
  EXPECT_THAT(std::span(id.ulid()).subspan(6),
              ElementsAre(0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00));
}

TEST(ULIDMaking, FromSystemRandomShareTheTimeAndDrawFreshBits) {
  const double now = 1700000000.5;
  const ULID a(now);
  const ULID b(now);
  // Ten symbols hold 50 bits, the top 2 unused bits plus the 48 time bits, so equal times give
  // equal prefixes while the other 16 symbols come from fresh random bits.
  EXPECT_EQ(a.ulidString().substr(0, 10), b.ulidString().substr(0, 10));
  EXPECT_NE(a.ulidString().substr(10), b.ulidString().substr(10));
  EXPECT_EQ(a.timestamp(), now);
}

TEST(ULIDMaking, DefaultsToTheCurrentTime) {
  // The lower bound is floored to whole milliseconds because the stored time is truncated.
  const double before = std::floor(currentTimeSeconds() * 1000) / 1000;
  const ULID id;
  const double after = currentTimeSeconds();
  EXPECT_GE(id.timestamp(), before);
  EXPECT_LE(id.timestamp(), after);
}

TEST(ULIDFromData, TakesExactly16Bytes) {
  const ULID id(kCounting);
  EXPECT_THAT(id.ulidData(), ElementsAreArray(kCounting));
  EXPECT_EQ(ULID::fromUlidData(id.ulidData()), id);
  EXPECT_EQ(ULID::fromUlidData(std::vector<std::uint8_t>(15)), std::nullopt);
  EXPECT_EQ(ULID::fromUlidData(std::vector<std::uint8_t>(17)), std::nullopt);
}

TEST(ULIDFromRandomPart, UsesTheFirst10BytesAndNeedsThemAll) {
  const std::vector<std::uint8_t> twelve = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Nine bytes are too few; of the twelve, only the first ten are used, placed after the six time
  // bytes that hold 1 ms.
  EXPECT_EQ(ULID::fromRandomPartData(0.001, std::span(twelve).first(9)), std::nullopt);
  const auto id = ULID::fromRandomPartData(0.001, twelve);
  ASSERT_TRUE(id);
  EXPECT_THAT(id->ulid(), ElementsAre(0, 0, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10));
}

TEST(ULIDOrder, ComparesBytesUnsignedFromTheFirst) {
  ULID::Bytes low = kZero;
  ULID::Bytes high = kZero;
  low[0] = 0x7F;
  high[0] = 0x80;
  // 0x80 sorting above 0x7F shows that bytes compare unsigned; a signed comparison would put 0x80
  // below.
  EXPECT_LT(ULID(low), ULID(high));
  EXPECT_LT(ULID(low).ulidString(), ULID(high).ulidString());
  EXPECT_FALSE(ULID(low) < ULID(low));
  EXPECT_EQ(ULID(low) <=> ULID(low), std::strong_ordering::equal);

  // Text order is value order.
  std::mt19937_64 random(3);
  for (int round = 0; round < 200; ++round) {
    const ULID a(static_cast<double>(random() % 1000000), random);
    const ULID b(static_cast<double>(random() % 1000000), random);
    EXPECT_EQ(a < b, a.ulidString() < b.ulidString());
  }
}

TEST(ULIDHash, AgreesWithEquality) {
  // The duplicate kCounting collapses, leaving 3 elements, and a value read from text hashes the
  // same as one built from bytes.
  std::unordered_set<ULID> set = {ULID(kZero), ULID(kOnes), ULID(kCounting), ULID(kCounting)};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(std::hash<ULID>{}(ULID(kCounting)), std::hash<ULID>{}(*ULID::fromUlidString("01081G81860W40J2GB1G6GW3RG")));
}

TEST(ULIDCoding, WritesOneStringAndReadsItBack) {
  const nlohmann::json record = {{"id", ULID(kCounting)}};
  EXPECT_EQ(record.dump(), R"({"id":"01081G81860W40J2GB1G6GW3RG"})");
  const auto decoded = ULID::decode(record.at("id"));
  EXPECT_EQ(decoded.value, ULID(kCounting));
  EXPECT_FALSE(decoded.error);
}

TEST(ULIDCoding, ReportsAnInvalidStringAsCorruptData) {
  // A 25-symbol string, an empty one, one beyond 128 bits and non-UTF-8 bytes all give
  // dataCorrupted with one fixed description.
  for (const nlohmann::json& coded : {nlohmann::json("01081G81860W40J2GB1G6GW3R"), nlohmann::json(""),
                                      nlohmann::json("8ZZZZZZZZZZZZZZZZZZZZZZZZZ"), nlohmann::json("\xFF\xFE")}) {
    const auto decoded = ULID::decode(coded);
    EXPECT_FALSE(decoded.value);
    ASSERT_TRUE(decoded.error);
    EXPECT_EQ(decoded.error->kind, ULID::DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(decoded.error->description, "Attempted to decode ULID from invalid ULID string.");
  }
}

TEST(ULIDCoding, ReportsANonStringAsTypeMismatch) {
  for (const nlohmann::json& coded : {nlohmann::json(42), nlohmann::json(nullptr), nlohmann::json::array(),
                                      nlohmann::json::object()}) {
    const auto decoded = ULID::decode(coded);
    EXPECT_FALSE(decoded.value);
    ASSERT_TRUE(decoded.error);
    EXPECT_EQ(decoded.error->kind, ULID::DecodingError::Kind::typeMismatch) << coded;
  }
}

TEST(ULIDProperty, RandomTextsNeverCrashAndValidOnesRoundTrip) {
  std::mt19937_64 random(11);
  const std::string_view symbols = "0123456789ABCDEFGHJKMNPQRSTVWXYZabcxyzILOiloU=";
  for (int round = 0; round < 5000; ++round) {
    // Lengths run from 24 to 27. Every fourth round fills the text with arbitrary bytes; the other
    // rounds use valid symbols, aliases, lowercase letters, U and =.
    std::string text(24 + random() % 4, '\0');
    for (auto& c : text) c = round % 4 == 0 ? static_cast<char>(random()) : symbols[random() % symbols.size()];
    // Any text that is accepted must have 26 characters and reparse from its canonical text to the
    // same value.
    if (const auto id = ULID::fromUlidString(text)) {
      ASSERT_EQ(text.size(), 26u);
      ASSERT_EQ(ULID::fromUlidString(id->ulidString()), id) << text;
    }
  }
}

}  // namespace
}  // namespace telvo
