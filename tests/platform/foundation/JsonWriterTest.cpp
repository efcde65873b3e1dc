/*
 * Checks jsonCompactString against a table of values and the exact compact text each must give, or
 * std::nullopt where the value must be refused: NaN or infinity at any depth, malformed UTF-8 in a
 * string or member name, and binary data. The table expects every slash escaped as \/, control
 * characters escaped, valid non-ASCII bytes passed through unchanged, and doubles in their
 * shortest round-trip form, integral ones without a fraction. A randomized test parses written
 * doubles back and compares their bits. A nesting test writes 100000 alternating array and object
 * levels and checks the full output length.
 */
#include <TelvoAds/platform/foundation/JsonWriter.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>

namespace telvo::platform {
namespace {

using Json = nlohmann::json;

// One table row: name labels a failing expectation, and expected is std::nullopt when the writer
// must refuse the value.
struct WriterCase {
  const char* name;
  Json value;
  std::optional<std::string> expected;
};

// Wraps raw bytes as a JSON string without checking them, so the table can hold malformed UTF-8
// that the writer itself must reject.
Json text(std::string bytes) { return Json(std::move(bytes)); }

std::vector<WriterCase> writerCases() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  // Objects keep nlohmann::json's default sorted member order, which is why "list" comes before
  // "query" in the nested case's expected text.
  return {
      {"slashes", text("Europe/Paris"), R"("Europe\/Paris")"},
      {"every slash", text("//a/"), R"("\/\/a\/")"},
      {"quote and backslash", text(R"(say "hi" \ bye)"), R"("say \"hi\" \\ bye")"},
      {"short control escapes", text("\n\r\t\b\f"), R"("\n\r\t\b\f")"},
      {"other control characters", text(std::string("\x00\x01\x1f", 3)), R"("\u0000\u0001\u001f")"},
      {"delete stands for itself", text("\x7f"), "\"\x7f\""},
      {"non-ASCII as UTF-8 bytes", text("caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x8e\x89"),
       "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x8e\x89\""},
      {"highest code point", text("\xf4\x8f\xbf\xbf"), "\"\xf4\x8f\xbf\xbf\""},
      {"empty text", text(""), R"("")"},
      {"integral double without fraction", 390.0, "390"},
      {"negative integral double", -844.0, "-844"},
      {"2^53 still integral", 9007199254740992.0, "9007199254740992"},
      {"beyond 2^53 in shortest form", 18014398509481984.0, "18014398509481984"},
      {"exponent when shorter", 1e21, "1e+21"},
      {"half", 1194.5, "1194.5"},
      {"shortest round-trip form", 0.1, "0.1"},
      {"third", 1.0 / 3.0, "0.3333333333333333"},
      {"negative zero keeps its sign", -0.0, "-0"},
      {"negative integer", -14400, "-14400"},
      {"int64 max", std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"literals", Json::array({true, false, nullptr}), "[true,false,null]"},
      {"empty containers", Json::array({Json::object(), Json::array()}), "[{},[]]"},
      {"nested without whitespace",
       Json{{"query", "a/b"}, {"list", {1, 2.5, Json{{"k", nullptr}}}}},
       R"({"list":[1,2.5,{"k":null}],"query":"a\/b"})"},
      {"member names escaped", Json{{"a/\"b", 1}}, R"({"a\/\"b":1})"},
      {"NaN", nan, std::nullopt},
      {"infinity", infinity, std::nullopt},
      {"NaN deep inside", Json{{"a", {1, {{"b", -infinity}}}}}, std::nullopt},
      {"lone continuation byte", text("a\x80"), std::nullopt},
      {"truncated sequence", text("\xe2\x82"), std::nullopt},
      {"overlong slash", text("\xc0\xaf"), std::nullopt},
      {"overlong three bytes", text("\xe0\x80\xaf"), std::nullopt},
      {"surrogate", text("\xed\xa0\x80"), std::nullopt},
      {"above U+10FFFF", text("\xf4\x90\x80\x80"), std::nullopt},
      {"bad UTF-8 in a member name", Json{{"\xff", 1}}, std::nullopt},
      {"binary data", Json::binary({1, 2}), std::nullopt},
  };
}

TEST(JsonWriter, WritesLikeThePlatformWriterWithoutOptions) {
  for (const WriterCase& c : writerCases()) {
    // Whole optionals are compared, so one expression checks both a refusal and any produced text;
    // the case name is streamed to tell failing rows apart.
    EXPECT_EQ(jsonCompactString(c.value), c.expected) << c.name;
  }
}

TEST(JsonWriter, DoublesReadBackBitForBit) {
  std::mt19937_64 random(20240601);
  std::uniform_real_distribution<double> screen(0.0, 4000.0);
  for (int i = 0; i < 2000; ++i) {
    // Three kinds of double per round: uniform in [0, 4000), an arbitrary 64-bit pattern read as a
    // double (possibly NaN or infinite, hence the isfinite filter below), and a value scaled by
    // 2^-40 so that it has many fractional digits.
    const double candidates[] = {screen(random), std::bit_cast<double>(random()), std::ldexp(screen(random), -40)};
    for (const double value : candidates) {
      if (!std::isfinite(value)) continue;
      const auto written = jsonCompactString(value);
      ASSERT_TRUE(written.has_value());
      const double back = Json::parse(*written).get<double>();
      // Comparing bit patterns rather than values also tells -0 from +0 and catches a last-digit
      // rounding slip.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << *written;
    }
  }
}

TEST(JsonWriter, HostileNestingUsesNoStack) {
  constexpr int kDepth = 100000;
  Json root = Json::array();
  Json* innermost = &root;
  // Each level appends an object holding one array under "k" and descends into that array, so the
  // tree alternates array, object, array down to the innermost empty array.
  for (int i = 0; i < kDepth; ++i) {
    innermost->push_back(Json::object());
    innermost = &innermost->back();
    (*innermost)["k"] = Json::array();
    innermost = &(*innermost)["k"];
  }
  const auto written = jsonCompactString(root);
  ASSERT_TRUE(written.has_value());
  // The outer brackets give 2 characters, and each level adds the 8 characters of {"k":[ plus its
  // closing ]}, so 100000 levels give 800002.
  EXPECT_EQ(written->size(), 2 + static_cast<std::size_t>(kDepth) * std::string(R"({"k":[]})").size());
  EXPECT_EQ(written->substr(0, 10), R"([{"k":[{"k)");
}

}  // namespace
}  // namespace telvo::platform
