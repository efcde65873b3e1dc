#include <TelvoAds/platform/foundation/Url.h>

#include <gmock/gmock.h>

namespace telvo::platform {
namespace {

struct UrlCase {
  std::string text;
  std::string scheme;
  std::optional<std::string> host;
  friend void PrintTo(const UrlCase& c, std::ostream* out) { *out << c.text; }
};

class UrlParsing : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlParsing, KeepsTheTextAndReadsSchemeAndHost) {
  const auto url = Url::parse(GetParam().text);
  ASSERT_TRUE(url) << GetParam().text;
  EXPECT_EQ(url->description(), GetParam().text);
  EXPECT_EQ(url->scheme(), GetParam().scheme);
  EXPECT_EQ(url->host(), GetParam().host);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, UrlParsing,
    testing::Values(UrlCase{"https://apps.apple.com/app/x/id123", "https", "apps.apple.com"},
                    UrlCase{"https://apps.apple.com", "https", "apps.apple.com"},  // not normalized to ".../"
                    UrlCase{"HTTPS://Example.COM/A?b=c#d", "https", "Example.COM"},
                    UrlCase{"https://user:pw@example.com:8443/x", "https", "example.com"},
                    UrlCase{"https://[::1]:443/x", "https", "::1"},
                    UrlCase{"itms-apps://apps.apple.com/app/id1", "itms-apps", "apps.apple.com"},
                    UrlCase{"https://example.com?q", "https", "example.com"},
                    UrlCase{"file:///etc/hosts", "file", std::nullopt},
                    UrlCase{"https:///x", "https", std::nullopt},
                    UrlCase{"http:/x", "http", std::nullopt},
                    UrlCase{"mailto:someone@example.com", "mailto", std::nullopt},
                    UrlCase{"about:blank", "about", std::nullopt},
                    UrlCase{"data:text/html,%3Cb%3Ehi", "data", std::nullopt}));

TEST(UrlParsing, RefusesTextsThatAreNoAbsoluteUrl) {
  for (const std::string& text : {
           std::string(),
           std::string("/relative/path"),
           std::string("example.com/x"),
           std::string("1http://example.com"),
           std::string("https://exa mple.com/"),
           std::string("https://example.com/a b"),
           std::string("https://example.com/\t"),
           std::string("https://example.com/\xD9\xA3"),
           std::string("https://exa\0mple.com/", 21),
           std::string("https://[::1/"),
           std::string("https://example.com:99999/"),
       }) {
    EXPECT_EQ(Url::parse(text), std::nullopt) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace telvo::platform
