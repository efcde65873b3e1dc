#include <TelvoAds/platform/http/ServiceOrigin.h>

#include <string>

#include <gtest/gtest.h>

namespace telvo::test {
namespace {

using platform::detail::serviceOrigin;
using platform::detail::ServiceOrigins;

TEST(ServiceOriginTest, OneServiceHowEverItsUrlSpellsIt) {
  struct Case {
    const char* url;
    const char* origin;
  };
  const Case cases[] = {
      {"https://ads.telvo.example/graphql", "https://ads.telvo.example:443"},
      {"https://ads.telvo.example:443/graphql", "https://ads.telvo.example:443"},
      {"https://ads.telvo.example:0443/graphql", "https://ads.telvo.example:443"},
      {"HTTPS://ADS.Telvo.Example/graphql?x#y", "https://ads.telvo.example:443"},
      {"https://%61ds.telvo.example/", "https://ads.telvo.example:443"},
      {"https://user:secret@ads.telvo.example", "https://ads.telvo.example:443"},
      {"https://ads.telvo.example:8443/graphql", "https://ads.telvo.example:8443"},
      {"http://ads.telvo.example/graphql", "http://ads.telvo.example:80"},
      {"https://[0:0::1]:443/", "https://[::1]:443"},
      {"https://[0000:0000:0000:0000:0000:0000:0000:0001]/", "https://[::1]:443"},
      {"https://[::FFFF:1.2.3.4]/", "https://[::ffff:1.2.3.4]:443"},
      {"https://127.1/", "https://127.0.0.1:443"},
      {"https://0x7f.0.0.1:0443/", "https://127.0.0.1:443"},
      {"https://ads.telvo.example:65536/", ""},
      {"not a url", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(serviceOrigin(c.url), c.origin) << c.url;
}

TEST(ServiceOriginTest, RemembersWhatItParsedByTheWayTheUrlSpellsItsOrigin) {
  ServiceOrigins origins;
  EXPECT_EQ(origins.of("https://ads.telvo.example:0443/graphql"), "https://ads.telvo.example:443");
  EXPECT_EQ(origins.of("https://ads.telvo.example:0443?q"), "https://ads.telvo.example:443");
  EXPECT_EQ(origins.of("https://ads.telvo.example:8443/graphql"), "https://ads.telvo.example:8443");
  // Past its bound it starts afresh, and still answers.
  for (int port = 1; port <= 200; ++port) {
    EXPECT_EQ(origins.of("https://ads.telvo.example:" + std::to_string(port) + "/graphql"),
              "https://ads.telvo.example:" + std::to_string(port));
  }
  EXPECT_EQ(origins.of("https://ADS.telvo.example/graphql"), "https://ads.telvo.example:443");
}

}  // namespace
}  // namespace telvo::test
