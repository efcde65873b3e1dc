/*
 * Checks four helpers: the SHA-256 hex digest of UTF-8 text, pulling a numeric app id out of a
 * store link, recognizing a digits-only string, and reading the device model. Digests are compared
 * with known values, and invalid UTF-8 gives an empty string instead of a digest. getAppId is
 * checked against links that differ in host, in how the path ends, and in letter case.
 */
#include <TelvoAds/core/Utils.h>

#include <gmock/gmock.h>

#include <sys/utsname.h>

namespace telvo {
namespace {

TEST(Sha256Hash, WritesTheDigestAs64LowerCaseHexDigits) {
  struct Case {
    std::string text;
    std::string digest;
  };
  for (const auto& [text, digest] : {
           Case{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           Case{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
           Case{"\xC3\xA9", "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c"},  // "é"
       }) {
    // Each digest is 64 lowercase hex digits, including the one for the empty text.
    EXPECT_EQ(sha256Hash(text), digest) << text;
  }
}

TEST(Sha256Hash, GivesTheEmptyTextForInvalidUtf8) {
  // Each input breaks UTF-8 in a different way, and every one gives "" instead of a digest of the
  // raw bytes.
  for (const std::string& text : {
           std::string("\xFF"),
           std::string("abc\x80"),          // a lone continuation byte
           std::string("\xC3"),             // cut short
           std::string("\xC0\xAF"),         // overlong "/"
           std::string("\xE0\x80\xAF"),     // overlong "/"
           std::string("\xED\xA0\x80"),     // a surrogate
           std::string("\xF4\x90\x80\x80"), // above U+10FFFF
       }) {
    EXPECT_EQ(sha256Hash(text), "") << testing::PrintToString(text);
  }
  EXPECT_EQ(sha256Hash("\xF4\x8F\xBF\xBF").size(), 64u);  // U+10FFFF itself is fine
  // Built with an explicit length of 3 so that the NUL stays in the text; the NUL is hashed as a
  // character, not taken as the end.
  EXPECT_EQ(sha256Hash(std::string("a\0b", 3)).size(), 64u);
}

struct AppIdCase {
  std::string link;
  std::optional<std::string> appId;
  friend void PrintTo(const AppIdCase& c, std::ostream* out) { *out << c.link; }
};

class GetAppId : public testing::TestWithParam<AppIdCase> {};

// The id comes from the first "/id" followed by digits, and only when those digits end the link,
// so a query, a fragment, a trailing slash or a later second id gives nullopt.
TEST_P(GetAppId, TakesTheDigitsAfterTheFirstIdOnlyWhenTheyEndTheLink) {
  const auto url = platform::Url::parse(GetParam().link);
  ASSERT_TRUE(url) << GetParam().link;
  EXPECT_EQ(getAppId(*url), GetParam().appId);
}

// Only one host is accepted, matched exactly and with letter case included, so a longer host, the
// host name placed in the path, a link with no host and an uppercase host are all refused.
INSTANTIATE_TEST_SUITE_P(
    Links, GetAppId,
    testing::Values(AppIdCase{"https://apps.apple.com/app/some-name/id123", "123"},
                    AppIdCase{"https://apps.apple.com/us/app/x/id0012345678", "0012345678"},
                    AppIdCase{"itms-apps://apps.apple.com/app/id42", "42"},
                    AppIdCase{"https://apps.apple.com/app/name/idea/id7", "7"},  // "/idea" has no digit
                    AppIdCase{"https://apps.apple.com/app/some-name/id123?mt=8", std::nullopt},
                    AppIdCase{"https://apps.apple.com/app/some-name/id123#top", std::nullopt},
                    AppIdCase{"https://apps.apple.com/app/some-name/id123/", std::nullopt},
                    AppIdCase{"https://apps.apple.com/app/id12/more/id34", std::nullopt},  // the first match decides
                    AppIdCase{"https://apps.apple.com/app/some-name/ID123", std::nullopt},
                    AppIdCase{"https://apps.apple.com/app/some-name/id", std::nullopt},
                    AppIdCase{"https://apps.apple.com/app/some-name", std::nullopt},
                    AppIdCase{"https://example.com/app/some-name/id123", std::nullopt},
                    AppIdCase{"https://APPS.apple.com/app/some-name/id123", std::nullopt},
                    AppIdCase{"https://apps.apple.com.evil.example/app/id123", std::nullopt},
                    AppIdCase{"https://evil.example/apps.apple.com/id123", std::nullopt},
                    AppIdCase{"file:///apps.apple.com/id123", std::nullopt},  // no host
                    AppIdCase{"mailto:apps.apple.com/id123", std::nullopt}));

TEST(IsNumeric, HoldsForOneOrMoreAsciiDigitsOnly) {
  // A digit string longer than any integer type still counts as numeric, because the check is on
  // the characters and not on a parsed value.
  for (const char* text : {"0", "007", "123", "98765432109876543210"}) EXPECT_TRUE(isNumeric(text)) << text;
  // The empty string, signs, blanks, a decimal point and non-ASCII digits are all refused.
  for (const char* text : {"", " 12", "12 ", "12a", "-1", "1.5", "+1", "\xD9\xA3" /* Arabic-Indic three */}) {
    EXPECT_FALSE(isNumeric(text)) << text;
  }
}

TEST(GetDeviceModel, IsTheMachineFieldOfUname) {
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  // The model equals uname's machine field, and it must not be empty.
  EXPECT_EQ(getDeviceModel(), names.machine);
  EXPECT_FALSE(getDeviceModel().empty());
}

}  // namespace
}  // namespace telvo
