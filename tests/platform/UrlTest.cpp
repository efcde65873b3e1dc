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

TEST(FileUrl, PercentEncodesWhatAPathMayNotHoldAsText) {
  const struct {
    std::string path;
    std::string url;
  } cases[] = {
      {"/My Resources/telvo_service.json", "file:///My%20Resources/telvo_service.json"},
      {"/100%/a%20b", "file:///100%25/a%2520b"},
      {"/a#b?c;d", "file:///a%23b%3Fc%3Bd"},
      {"/R\xC3\xA9sum\xC3\xA9/\xED\x95\x9C", "file:///R%C3%A9sum%C3%A9/%ED%95%9C"},
      {"/\"<>\\^`{|}[]", "file:///%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
      {std::string("/tab\tnul\0del\x7F", 13), "file:///tab%09nul%00del%7F"},
      {"/kept/AZaz09-._~!$&'()*+,=:@", "file:///kept/AZaz09-._~!$&'()*+,=:@"},
      {"/", "file:///"},
  };
  for (const auto& c : cases) {
    const auto url = Url::fileURLWithPath(c.path);
    EXPECT_EQ(url.description(), c.url) << testing::PrintToString(c.path);
    EXPECT_EQ(url.scheme(), "file");
    EXPECT_EQ(url.host(), std::nullopt);
    EXPECT_EQ(Url::parse(c.url), url) << "reads back as the same URL";
  }
}

TEST(FileUrl, ARelativePathIsTakenFromTheCurrentFolder) {
  const auto text = Url::fileURLWithPath("Resources/telvo_service.json").description();
  EXPECT_TRUE(text.starts_with("file:///")) << text;
  EXPECT_TRUE(text.ends_with("/Resources/telvo_service.json")) << text;
  EXPECT_EQ(text.find("//", 8), std::string::npos) << text;
}

}  // namespace
}  // namespace telvo::platform
