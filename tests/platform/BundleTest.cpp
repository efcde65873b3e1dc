/*
 * Tests Bundle, which holds an optional identifier, an optional resource path and a JSON info
 * dictionary. processBundle reads the executable's folder and the TELVO_BUNDLE_IDENTIFIER
 * variable. main returns a shared snapshot, which setMain replaces and resetMain turns back into
 * the process bundle. The fixture saves that variable when it is built, then restores it and
 * resets main when it is destroyed, so each test may change both freely.
 */
#include <TelvoAds/platform/foundation/Bundle.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace telvo::platform {
namespace {

using nlohmann::json;

class BundleTest : public ::testing::Test {
 protected:
  BundleTest() {
    // An unset variable stays nullopt here, so the destructor unsets it instead of writing an
    // empty value.
    if (const char* identifier = std::getenv("TELVO_BUNDLE_IDENTIFIER")) savedIdentifier_ = identifier;
  }
  ~BundleTest() override {
    if (savedIdentifier_) {
      ::setenv("TELVO_BUNDLE_IDENTIFIER", savedIdentifier_->c_str(), 1);
    } else {
      ::unsetenv("TELVO_BUNDLE_IDENTIFIER");
    }
    Bundle::resetMain();
  }

 private:
  std::optional<std::string> savedIdentifier_;
};

TEST_F(BundleTest, TheProcessBundleLivesInTheExecutablesFolder) {
  ::unsetenv("TELVO_BUNDLE_IDENTIFIER");
  const Bundle bundle = Bundle::processBundle();
  // The resource path is the parent folder of the /proc/self/exe link target, so this check relies
  // on Linux procfs.
  EXPECT_EQ(bundle.resourcePath(), std::filesystem::read_symlink("/proc/self/exe").parent_path().string());
  EXPECT_EQ(bundle.bundleIdentifier(), std::nullopt);
  EXPECT_EQ(bundle.infoDictionary(), json::object());
}

TEST_F(BundleTest, TheProcessBundleIdentifierComesFromTheEnvironment) {
  ::setenv("TELVO_BUNDLE_IDENTIFIER", "com.example.host", 1);
  EXPECT_EQ(Bundle::processBundle().bundleIdentifier(), "com.example.host");
  ::setenv("TELVO_BUNDLE_IDENTIFIER", "", 1);
  EXPECT_EQ(Bundle::processBundle().bundleIdentifier(), std::nullopt);
}

TEST_F(BundleTest, MainIsTheProcessBundleUntilAHostSetsOne) {
  // A freshly read processBundle compares equal to main, so Bundle equality goes by value, not
  // identity.
  EXPECT_EQ(*Bundle::main(), Bundle::processBundle());

  Bundle::setMain(Bundle("com.example.first", "/opt/first"));
  // main hands out a pointer to an immutable snapshot; setMain installs a new one without touching
  // what earlier callers hold.
  const auto held = Bundle::main();
  Bundle::setMain(Bundle("com.example.second", std::nullopt));
  EXPECT_EQ(held->bundleIdentifier(), "com.example.first");  // A snapshot never changes under its holder.
  EXPECT_EQ(held->resourcePath(), "/opt/first");
  EXPECT_EQ(Bundle::main()->bundleIdentifier(), "com.example.second");
  EXPECT_EQ(Bundle::main()->resourcePath(), std::nullopt);

  Bundle::resetMain();
  EXPECT_EQ(*Bundle::main(), Bundle::processBundle());
}

TEST_F(BundleTest, InfoDictionaryValuesKeepTheirJsonType) {
  // A JSON null reads back as nullopt, the same as an absent key, and setting a key to null makes
  // it read as absent.
  Bundle bundle(std::nullopt, std::nullopt,
                {{"CFBundleShortVersionString", "1.2.3"}, {"CFBundleVersion", 45}, {"Nothing", nullptr}});
  EXPECT_EQ(bundle.objectForInfoDictionaryKey("CFBundleShortVersionString"), json("1.2.3"));
  EXPECT_EQ(bundle.objectForInfoDictionaryKey("CFBundleVersion"), json(45));
  EXPECT_EQ(bundle.objectForInfoDictionaryKey("Nothing"), std::nullopt);
  EXPECT_EQ(bundle.objectForInfoDictionaryKey("Missing"), std::nullopt);

  bundle.setInfoDictionaryValue("CFBundleVersion", "46");
  EXPECT_EQ(bundle.objectForInfoDictionaryKey("CFBundleVersion"), json("46"));
  bundle.setInfoDictionaryValue("CFBundleVersion", nullptr);
  EXPECT_EQ(bundle.objectForInfoDictionaryKey("CFBundleVersion"), std::nullopt);

  // An info dictionary that is not a JSON object is replaced by an empty object.
  EXPECT_EQ(Bundle(std::nullopt, std::nullopt, json::array({1, 2})).infoDictionary(), json::object());
}

// Two threads set main to one of two identifiers while two others read it 200 times each. An
// identifier other than those two, for example from a torn read, sets sawUnknown; a read that
// finds no identifier, as the process bundle may give, passes.
TEST_F(BundleTest, MainAndSetMainMayRaceFromSeveralThreads) {
  std::atomic<bool> sawUnknown{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &sawUnknown] {
      for (int i = 0; i < 200; ++i) {
        if (t % 2 == 0) {
          Bundle::setMain(Bundle(t == 0 ? "com.example.a" : "com.example.b", "/tmp"));
        } else {
          const auto identifier = Bundle::main()->bundleIdentifier();
          if (identifier && *identifier != "com.example.a" && *identifier != "com.example.b") sawUnknown = true;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(sawUnknown);
}

}  // namespace
}  // namespace telvo::platform
