/*
 * Checks the scalar JSON decoders, the keyed member reader, error descriptions and body parsing.
 * Each scalar case is a JSON literal paired with the decoded value or the expected failure kind,
 * run through the decoder under the fixed path "m". The keyed reader tests show that its first
 * failure is sticky: every later read returns nothing and keeps the first error. The body parsing
 * tests cover the nesting limit and how parser messages are kept.
 */
#include <TelvoAds/service/JsonDecoding.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>

namespace telvo {
namespace {

using Json = nlohmann::json;

// Expected outcome of decoding one scalar: the value, or the failure kind.
template <class T>
using Outcome = std::variant<T, DecodingErrorKind>;

// Turns a decode result into a comparable variant and also checks that any failure carries the
// exact path the decoder was given.
template <class T>
Outcome<T> outcomeOf(const DecodeResult<T>& result) {
  if (result) return result.value();
  // Every scalar test passes kPath, so each failure must report {"m"} and not an empty or extended
  // path.
  EXPECT_EQ(result.error().codingPath(), (CodingPath{"m"}));
  return result.error().kind();
}

template <class T>
struct ScalarCase {
  const char* json;
  Outcome<T> expected;
};

const CodingPath kPath{"m"};

// Integral values written as floats or exponents are accepted; fractions and out-of-range values
// are dataCorrupted, wrong JSON types are typeMismatch, and null is valueNotFound.
TEST(JsonDecoding, Int64AcceptsOnlyIntegralNumbersInRange) {
  const ScalarCase<std::int64_t> cases[] = {
      {"1", 1},
      {"-5", -5},
      {"1.0", 1},
      {"1e3", 1000},
      {"-0.0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775807.0", DecodingErrorKind::dataCorrupted},  // rounds to -2^63, like the next one
      {"9223372036854775808", DecodingErrorKind::dataCorrupted},
      {"9223372036854775807.0", DecodingErrorKind::dataCorrupted},  // rounds to 2^63
      {"-9223372036854775809", DecodingErrorKind::dataCorrupted},
      {"99999999999999999999999", DecodingErrorKind::dataCorrupted},
      {"1.5", DecodingErrorKind::dataCorrupted},
      {"true", DecodingErrorKind::typeMismatch},
      {"\"1\"", DecodingErrorKind::typeMismatch},
      {"[1]", DecodingErrorKind::typeMismatch},
      {"null", DecodingErrorKind::valueNotFound},
  };
  for (const auto& c : cases) {
    // The streamed literal names the failing case in the test output.
    EXPECT_EQ(outcomeOf(decodeInt64(Json::parse(c.json), kPath)), c.expected) << c.json;
  }
}

// Integers beyond the int64 range still decode as doubles, and strings and booleans are type
// mismatches.
TEST(JsonDecoding, DoubleAcceptsAnyFiniteNumber) {
  const ScalarCase<double> cases[] = {
      {"1", 1.0},
      {"1194.5", 1194.5},
      {"-3", -3.0},
      {"18446744073709551615", 18446744073709551615.0},
      {"1e3", 1000.0},
      {"false", DecodingErrorKind::typeMismatch},
      {"\"1.5\"", DecodingErrorKind::typeMismatch},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcomeOf(decodeDouble(Json::parse(c.json), kPath)), c.expected) << c.json;
  }
  // The parser refuses literals beyond the double range; a value built in code can still hold an infinity.
  const Outcome<double> infinite = DecodingErrorKind::dataCorrupted;
  // A non-finite double fails as dataCorrupted rather than being returned.
  EXPECT_EQ(outcomeOf(decodeDouble(Json(std::numeric_limits<double>::infinity()), kPath)), infinite);
}

// Numbers are not taken as booleans and no value is coerced to text. Null text is valueNotFound,
// not a type mismatch.
TEST(JsonDecoding, BoolAndTextAcceptOnlyTheirOwnJsonType) {
  const ScalarCase<bool> bools[] = {
      {"true", true},
      {"false", false},
      {"0", DecodingErrorKind::typeMismatch},
      {"1", DecodingErrorKind::typeMismatch},
      {"\"true\"", DecodingErrorKind::typeMismatch},
      {"{}", DecodingErrorKind::typeMismatch},
  };
  for (const auto& c : bools) EXPECT_EQ(outcomeOf(decodeBool(Json::parse(c.json), kPath)), c.expected) << c.json;

  const ScalarCase<std::string> texts[] = {
      {"\"\"", std::string()},
      {"\"a\\/b\"", std::string("a/b")},
      {"12", DecodingErrorKind::typeMismatch},
      {"true", DecodingErrorKind::typeMismatch},
      {"null", DecodingErrorKind::valueNotFound},
  };
  for (const auto& c : texts) EXPECT_EQ(outcomeOf(decodeText(Json::parse(c.json), kPath)), c.expected) << c.json;
}

TEST(JsonDecoding, KeyedDecoderStopsAtTheFirstFailureInReadingOrder) {
  const Json object = Json::parse(R"({"a": 1, "b": "x", "c": null})");
  // Each member path is the base path {"data"} followed by the member name.
  KeyedDecoder in(object, {"data"});
  EXPECT_EQ(in.required<std::int64_t>("a"), 1);
  // An optional member holding null yields nullopt and does not mark the decoder failed.
  EXPECT_EQ(in.optional<std::string>("c"), std::nullopt);
  EXPECT_FALSE(in.failed());
  EXPECT_EQ(in.optional<bool>("b"), std::nullopt);  // present with the wrong type fails
  EXPECT_EQ(in.required<std::int64_t>("a"), std::nullopt);  // nothing is read after a failure
  // A missing required member after the first failure neither fails again nor replaces the
  // recorded error, so the error below still names "b".
  EXPECT_EQ(in.required<std::string>("missing"), std::nullopt);
  ASSERT_TRUE(in.failed());
  // takeError needs an rvalue, so the decoder is moved from here and must not be read again.
  const DecodingError error = std::move(in).takeError();
  EXPECT_EQ(error.kind(), DecodingErrorKind::typeMismatch);
  EXPECT_EQ(error.codingPath(), (CodingPath{"data", "b"}));
}

TEST(JsonDecoding, ErrorsDescribeKindAndPath) {
  const DecodingError missing(DecodingErrorKind::keyNotFound, {"data", "requestAd", "id"},
                              "No value for the member \"id\".");
  // keyNotFound text names the dotted member path; debugDescription joins kind, path and the
  // detail message.
  EXPECT_EQ(missing.localizedDescription(),
            "The data couldn't be read because the member data.requestAd.id is missing.");
  EXPECT_EQ(missing.debugDescription(), "keyNotFound at data.requestAd.id: No value for the member \"id\".");

  const DecodingError notJson(DecodingErrorKind::dataCorrupted, {}, "The body is empty.");
  EXPECT_EQ(notJson.localizedDescription(), "The data couldn't be read because it isn't in the correct format.");
  // An empty path prints as "(top level)".
  EXPECT_EQ(notJson.debugDescription(), "dataCorrupted at (top level): The body is empty.");

  const Json nullId = Json::parse(R"({"id": null})");
  KeyedDecoder in(nullId, {"data", "requestAd"});
  // A null required text member is valueNotFound, and its detail names the expected type and the
  // null it found.
  EXPECT_FALSE(in.required<std::string>("id").has_value());
  EXPECT_EQ(std::move(in).takeError().debugDescription(),
            "valueNotFound at data.requestAd.id: Expected text but found null.");
}

// Any JSON value may be the top level, and surrounding whitespace is allowed.
TEST(JsonDecoding, ParseBodyAcceptsAnyTopLevelValueAndLimitsNesting) {
  EXPECT_EQ(parseJsonBody("\"text\"").value(), Json("text"));
  EXPECT_EQ(parseJsonBody(" [1] ").value(), Json::array({1}));

  // Exactly kMaxJsonDepth nested arrays are accepted; one more level fails as dataCorrupted.
  const std::string deepest = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parseJsonBody(deepest).hasValue());
  const std::string tooDeep = '[' + deepest + ']';
  ASSERT_FALSE(parseJsonBody(tooDeep).hasValue());
  EXPECT_EQ(parseJsonBody(tooDeep).error().kind(), DecodingErrorKind::dataCorrupted);

  // Brackets inside strings, escaped quotes included, are text and do not nest.
  const std::string brackets = "[\"\\\"" + std::string(1000, '[') + "\"]";
  EXPECT_TRUE(parseJsonBody(brackets).hasValue());
}

TEST(JsonDecoding, ParseFailureKeepsTheParserMessage) {
  const auto result = parseJsonBody("{\"data\": ");
  ASSERT_FALSE(result.hasValue());
  EXPECT_EQ(result.error().kind(), DecodingErrorKind::dataCorrupted);
  EXPECT_TRUE(result.error().codingPath().empty());
  // The body `{"data": ` is 9 characters, so column 10 is just past its end; the parser's own
  // wording is kept in detail().
  EXPECT_NE(result.error().detail().find("parse error at line 1, column 10"), std::string::npos)
      << result.error().detail();
}

}  // namespace
}  // namespace telvo
