/*
 * Tests how POSIX locale names become language tags and how the preferred-language list is built
 * from the environment or from a test override. The fixture saves and unsets LANGUAGE, LC_ALL,
 * LC_MESSAGES and LANG before each test and restores them afterward, so the host's settings cannot
 * change results. When LANGUAGE names languages, its list is used alone; otherwise the first
 * locale variable that names one is used; otherwise the result is "en".
 */
#include <TelvoAds/platform/foundation/Locale.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace telvo::platform {
namespace {

using ::testing::ElementsAre;

// Codesets and other modifiers are dropped, @latin and @cyrillic become script subtags, case is
// normalized, and extra fields like PREEURO vanish; C, POSIX, empty names and names like english
// or e1_US give no tag.
TEST(LocaleTest, PosixLocaleNamesBecomeLanguageTags) {
  const struct {
    const char* name;
    std::optional<std::string> tag;
  } cases[] = {
      {"en_US.UTF-8", "en-US"},
      {"en_US", "en-US"},
      {"de", "de"},
      {"pt_BR.utf8@euro", "pt-BR"},
      {"sr_RS@latin", "sr-Latn-RS"},
      {"sr_RS.UTF-8@cyrillic", "sr-Cyrl-RS"},
      {"zh_Hans_CN", "zh-Hans-CN"},
      {"zh-hant-tw", "zh-Hant-TW"},
      {"es_419.UTF-8", "es-419"},
      {"EN_gb", "en-GB"},
      {"ast_ES", "ast-ES"},
      {"de_DE_PREEURO", "de-DE"},
      {"C", std::nullopt},
      {"C.UTF-8", std::nullopt},
      {"POSIX", std::nullopt},
      {"", std::nullopt},
      {"english", std::nullopt},
      {"e1_US", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Locale::languageTagFromPosixLocale(c.name), c.tag);
  }
}

class PreferredLanguagesTest : public ::testing::Test {
 protected:
  // Listed in precedence order; saved_ is indexed in step with this array.
  static constexpr const char* kVariables[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

  PreferredLanguagesTest() {
    for (const char* variable : kVariables) {
      const char* value = std::getenv(variable);
      saved_.emplace_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(variable);
    }
  }
  // Clearing the override first keeps one test's list from leaking into later tests.
  ~PreferredLanguagesTest() override {
    Locale::setPreferredLanguagesForTesting(std::nullopt);
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        ::setenv(kVariables[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kVariables[i]);
      }
    }
  }

  // Holds nullopt for a variable that was unset, so the destructor unsets it again.
  std::vector<std::optional<std::string>> saved_;
};

// The empty and C entries are skipped, fr_CA.UTF-8 repeats fr-CA and is dropped, and LANG is
// ignored.
TEST_F(PreferredLanguagesTest, LanguageListComesFirstWithoutRepeats) {
  ::setenv("LANGUAGE", "fr_CA:fr::C:fr_CA.UTF-8:en", 1);
  ::setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_THAT(Locale::preferredLanguages(), ElementsAre("fr-CA", "fr", "en"));
}

TEST_F(PreferredLanguagesTest, LocaleVariablesServeInTheirPrecedenceOrder) {
  ::setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_THAT(Locale::preferredLanguages(), ElementsAre("de-DE"));
  ::setenv("LC_MESSAGES", "ja_JP.UTF-8", 1);
  EXPECT_THAT(Locale::preferredLanguages(), ElementsAre("ja-JP"));
  ::setenv("LC_ALL", "ko_KR.UTF-8", 1);
  EXPECT_THAT(Locale::preferredLanguages(), ElementsAre("ko-KR"));
  ::setenv("LANGUAGE", "C", 1);  // Names no language, so the locale variables still decide.
  EXPECT_THAT(Locale::preferredLanguages(), ElementsAre("ko-KR"));
}

TEST_F(PreferredLanguagesTest, NoLanguageInTheEnvironmentGivesEnglish) {
  EXPECT_THAT(Locale::preferredLanguages(), ElementsAre("en"));
  ::setenv("LANG", "C.UTF-8", 1);
  EXPECT_THAT(Locale::preferredLanguages(), ElementsAre("en"));
  ::setenv("LC_ALL", "POSIX", 1);
  EXPECT_THAT(Locale::preferredLanguages(), ElementsAre("en"));
}

TEST_F(PreferredLanguagesTest, ATestListReplacesTheEnvironment) {
  ::setenv("LANG", "de_DE.UTF-8", 1);
  Locale::setPreferredLanguagesForTesting(std::vector<std::string>{"zh-Hans-CN", "en"});
  EXPECT_THAT(Locale::preferredLanguages(), ElementsAre("zh-Hans-CN", "en"));
  // An empty override stays empty, with no English fallback.
  Locale::setPreferredLanguagesForTesting(std::vector<std::string>{});
  EXPECT_TRUE(Locale::preferredLanguages().empty());
  Locale::setPreferredLanguagesForTesting(std::nullopt);
  EXPECT_THAT(Locale::preferredLanguages(), ElementsAre("de-DE"));
}

}  // namespace
}  // namespace telvo::platform
