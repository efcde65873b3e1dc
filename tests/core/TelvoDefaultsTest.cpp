/*
 * Checks the settings wrapper over a temporary store: the key names, the defaults when nothing is
 * stored, the JSON kind each value is written with, and how values of other kinds found in the
 * file are read. A TelvoDefaults built without arguments uses temp_'s store, while temp_.reopen()
 * gives a store that rereads the file and so stands for the next launch. lastConfigAt is kept as
 * decimal text, and its parser is checked directly.
 */
#include <TelvoAds/core/TelvoDefaults.h>

#include <support/TempDefaults.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace telvo {
namespace {

using nlohmann::json;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

class TelvoDefaultsTest : public ::testing::Test {
 protected:
  test::TempDefaults temp_;
};

TEST_F(TelvoDefaultsTest, KeysAreTheStoredNames) {
  EXPECT_EQ(TelvoDefaults::KeyUID, "telvo_uid");
  EXPECT_EQ(TelvoDefaults::KeyDisplayTag, "telvo_displayTag");
  EXPECT_EQ(TelvoDefaults::KeyDisplayTagMacro, "telvo_displayTagMacro");
  EXPECT_EQ(TelvoDefaults::KeyAppKey, "telvo_appKey");
  EXPECT_EQ(TelvoDefaults::KeyLastConfigAt, "telvo_lastConfigAt");
  EXPECT_EQ(TelvoDefaults::KeyActive, "telvo_active");
}

TEST_F(TelvoDefaultsTest, NothingStoredGivesTheDefaults) {
  const TelvoDefaults defaults;
  EXPECT_EQ(defaults.store(), temp_.store());
  // uid reads as "" when absent, while the other text values read as nullopt and active defaults
  // to true.
  EXPECT_EQ(defaults.uid(), "");
  EXPECT_EQ(defaults.displayTag(), std::nullopt);
  EXPECT_EQ(defaults.displayTagMacro(), std::nullopt);
  EXPECT_EQ(defaults.cachedAppKey(), std::nullopt);
  EXPECT_EQ(defaults.lastConfigAt(), 0);
  EXPECT_TRUE(defaults.active());
}

TEST_F(TelvoDefaultsTest, ValuesAreStoredWithTheirKindsAndReadBackAtTheNextLaunch) {
  TelvoDefaults defaults;
  defaults.setUID("01ARZ3NDEKTSV4RRFFQ69G5FAV");
  defaults.setDisplayTag("<html><%= data.markup %></html>");
  defaults.setDisplayTagMacro("<%= data.markup %>");
  // An empty cached key is stored and read back as "", unlike the nullopt of no key at all.
  defaults.setCachedAppKey("");
  defaults.setLastConfigAt(1700000000123);
  defaults.setActive(false);

  // Only lastConfigAt changes kind on its way to the file: the int64 becomes a JSON string, while
  // active stays a JSON bool.
  EXPECT_EQ(json::parse(*temp_.readFile()), json({{"telvo_uid", "01ARZ3NDEKTSV4RRFFQ69G5FAV"},
                                                  {"telvo_displayTag", "<html><%= data.markup %></html>"},
                                                  {"telvo_displayTagMacro", "<%= data.markup %>"},
                                                  {"telvo_appKey", ""},
                                                  {"telvo_lastConfigAt", "1700000000123"},
                                                  {"telvo_active", false}}));

  const TelvoDefaults next(temp_.reopen());
  EXPECT_EQ(next.uid(), "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_EQ(next.displayTag(), "<html><%= data.markup %></html>");
  EXPECT_EQ(next.displayTagMacro(), "<%= data.markup %>");
  EXPECT_EQ(next.cachedAppKey(), "");
  EXPECT_EQ(next.lastConfigAt(), 1700000000123);
  EXPECT_FALSE(next.active());
}

TEST_F(TelvoDefaultsTest, LastConfigAtIsStoredAsDecimalText) {
  TelvoDefaults defaults;
  const struct {
    std::int64_t value;
    const char* text;
  } cases[] = {{0, "0"}, {-1, "-1"}, {kInt64Max, "9223372036854775807"}, {kInt64Min, "-9223372036854775808"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    defaults.setLastConfigAt(c.value);
    EXPECT_EQ(defaults.store()->objectForKey(TelvoDefaults::KeyLastConfigAt), json(c.text));
    EXPECT_EQ(defaults.lastConfigAt(), c.value);
  }
}

// An optional single sign followed by one or more ASCII digits is accepted, and leading zeros are
// allowed. Blanks, a second sign, fractions, exponents and any value outside int64 read as 0; for
// example "9223372036854775808" is the maximum plus one and gives 0, not a wrapped value.
TEST(TelvoDefaultsParseTest, LastConfigAtTextIsASignedDecimalIntegerOrZero) {
  const struct {
    const char* text;
    std::int64_t value;
  } cases[] = {
      {"1700000000000", 1700000000000},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", kInt64Max},
      {"-9223372036854775808", kInt64Min},
      {"9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {" 42", 0},
      {"42 ", 0},
      {"4 2", 0},
      {"1.5", 0},
      {"1e3", 0},
      {"12abc", 0},
      {"abc", 0},
      {"+-5", 0},
      {"-+5", 0},
      {"++5", 0},
      {"--5", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(TelvoDefaults::parseLastConfigAt(c.text), c.value);
  }
}

TEST_F(TelvoDefaultsTest, ValuesOfOtherTypesWrittenByOthersReadAsFoundationReadsThem) {
  // Values of the wrong JSON kind: a number reads as its text, true as "1", an array as "" and an
  // object as nullopt. A numeric lastConfigAt reads as its value, and the string "NO" reads as
  // false.
  temp_.writeFile(R"({
    "telvo_uid": ["not", "text"],
    "telvo_displayTag": 12,
    "telvo_displayTagMacro": {"a": 1},
    "telvo_appKey": true,
    "telvo_lastConfigAt": 1700000000000,
    "telvo_active": "NO" })");
  const TelvoDefaults defaults;
  EXPECT_EQ(defaults.uid(), "");
  EXPECT_EQ(defaults.displayTag(), "12");
  EXPECT_EQ(defaults.displayTagMacro(), std::nullopt);
  EXPECT_EQ(defaults.cachedAppKey(), "1");
  EXPECT_EQ(defaults.lastConfigAt(), 1700000000000);
  EXPECT_FALSE(defaults.active());
}

// "YES" reads as true and "no" as false, 1 and 0 follow their numbers, and an empty array or
// object is false. null counts as no value, so the true default applies.
TEST_F(TelvoDefaultsTest, ActiveReadsAnyStoredValueAsABoolean) {
  const struct {
    const char* stored;
    bool active;
  } cases[] = {
      {"true", true}, {"false", false}, {"1", true},       {"0", false},       {"\"YES\"", true},
      {"\"no\"", false}, {"[]", false}, {"{}", false},     {"null", true},  // null is no value.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    temp_.writeFile(std::string(R"({"telvo_active": )") + c.stored + "}");
    EXPECT_EQ(TelvoDefaults(temp_.reopen()).active(), c.active);
  }
}

TEST_F(TelvoDefaultsTest, UnreadableLastConfigAtTextReadsAsZero) {
  TelvoDefaults defaults;
  // Text placed straight into the store goes through the same parser: a leading blank, a fraction,
  // a word and a value beyond int64 all read as 0.
  for (const char* text : {"", " 1", "1.0", "soon", "99999999999999999999"}) {
    SCOPED_TRACE(text);
    defaults.store()->setString(TelvoDefaults::KeyLastConfigAt, text);
    EXPECT_EQ(defaults.lastConfigAt(), 0);
  }
}

}  // namespace
}  // namespace telvo
