/*
 * Drives start-up through the kit fixture and checks the configuration it builds: the app key read
 * from the bundled service resource, a ULID identifier that survives launches while that key is
 * unchanged, the values written to the settings store, and the lines logged. start() relaunches
 * and then takes the instance's config, so two calls model two launches over the same stored
 * settings. A resource that cannot be read and settings that cannot be saved are logged, not
 * fatal.
 */
#include <TelvoAds/core/Telvo.h>
#include <TelvoAds/core/TelvoConfig.h>
#include <TelvoAds/core/ULID.h>
#include <TelvoAds/platform/foundation/Bundle.h>
#include <TelvoAds/platform/foundation/Url.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/KitFixture.h"

namespace telvo {
namespace {

class TelvoConfigTest : public test::KitFixture {
 protected:
  std::shared_ptr<TelvoConfig> start() {
    relaunch();
    return Telvo::instance()->config();
  }
  // Encoded as the test below checks, so that a temporary folder with a blank in its name passes too.
  std::string notFoundLine() const {
    return "Telvo::TelvoConfig NOT FOUND: " + platform::Url::fileURLWithPath(serviceFilePath().string()).description();
  }
};

TEST_F(TelvoConfigTest, FirstStartWithoutResourceMakesAndStoresAnIdentifier) {
  auto config = start();
  EXPECT_EQ(config->appKey(), "");
  EXPECT_EQ(log.lines(), std::vector<std::string>{notFoundLine()});
  ASSERT_TRUE(ULID::fromUlidString(config->uid()));
  auto store = defaults.store();
  EXPECT_EQ(store->stringForKey("telvo_uid"), config->uid());
  EXPECT_EQ(store->stringForKey("telvo_appKey"), "");
  EXPECT_EQ(store->stringForKey("telvo_displayTagMacro"), "<%= data.markup %>");
  EXPECT_EQ(store->stringForKey("telvo_lastConfigAt"), "0");
  EXPECT_TRUE(store->hasObjectForKey("telvo_active"));
  EXPECT_TRUE(store->boolForKey("telvo_active"));
  const auto tag = store->stringForKey("telvo_displayTag");
  ASSERT_TRUE(tag);
  // 1204 is the length of the built-in display template, and its body holds the stored macro; the
  // same count shows later that an empty assignment leaves the stored template alone.
  EXPECT_EQ(tag->size(), 1204u);
  EXPECT_EQ(*tag, config->displayTag());
  EXPECT_TRUE(tag->starts_with("<!DOCTYPE html><html><head><meta charset='utf-8'>"));
  EXPECT_TRUE(tag->ends_with("<body><%= data.markup %></body></html>"));

  EXPECT_EQ(start()->uid(), config->uid());
}

TEST_F(TelvoConfigTest, ChangingTheApplicationKeyRenewsTheIdentifier) {
  const auto first = start()->uid();
  writeServiceFile(R"({"app_key":"key-1"})");
  auto withKey = start();
  EXPECT_EQ(withKey->appKey(), "key-1");
  // Moving from the empty key to "key-1" makes a new identifier, which then stays for later
  // launches with the same key.
  EXPECT_NE(withKey->uid(), first);
  EXPECT_EQ(defaults.store()->stringForKey("telvo_appKey"), "key-1");
  EXPECT_EQ(start()->uid(), withKey->uid());
  removeServiceFile();
  auto without = start();
  EXPECT_NE(without->uid(), withKey->uid());
  // Removing the resource brings the key back to empty, yet the first identifier is not restored:
  // a fresh one is made on each change of key.
  EXPECT_NE(without->uid(), first);
}

TEST_F(TelvoConfigTest, NotFoundNamesTheResourceAsAPercentEncodedFileUrl) {
  const auto resources = defaults.folder() / "My Resources";
  auto bundle = *platform::Bundle::main();
  bundle.setResourcePath(resources.string());
  platform::Bundle::setMain(std::move(bundle));
  start();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("Telvo::TelvoConfig NOT FOUND: file:///")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("/My%20Resources/telvo_service.json")) << lines[0];
}

TEST_F(TelvoConfigTest, ResourcesWithoutATextKeyGiveAnEmptyKeyQuietly) {
  // A top level that is not an object, a non-text or null app_key, and a missing key each give ""
  // with no log line, unlike the unreadable contents below.
  for (const char* contents : {R"({"app_key":42})", R"(["app_key"])", R"({"app_key":null})", R"({})"}) {
    log.clear();
    writeServiceFile(contents);
    EXPECT_EQ(start()->appKey(), "") << contents;
    EXPECT_TRUE(log.lines().empty()) << contents;
  }
}

TEST_F(TelvoConfigTest, UnreadableOrNonJsonResourcesAreLoggedAsNotFound) {
  // Empty text, non-JSON, a bare JSON string, truncated JSON and non-UTF-8 bytes all count as not
  // found.
  for (const char* contents : {"", "not json", "\"a text\"", "{\"app_key\":", "\xff\xfe"}) {
    log.clear();
    writeServiceFile(contents);
    EXPECT_EQ(start()->appKey(), "") << contents;
    EXPECT_EQ(log.lines(), std::vector<std::string>{notFoundLine()}) << contents;
  }
}

TEST_F(TelvoConfigTest, StoredIdentifierWithoutCachedKeyIsRenewed) {
  defaults.writeFile(R"({"telvo_uid":"01ARZ3NDEKTSV4RRFFQ69G5FAV"})");
  // A stored identifier with no cached key is treated like a changed key and replaced.
  EXPECT_NE(start()->uid(), "01ARZ3NDEKTSV4RRFFQ69G5FAV");
}

TEST_F(TelvoConfigTest, ProductionModeSilencesTheNotFoundLine) {
  Telvo::initialize(true);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(TelvoConfigTest, SettingsThatCannotBeSavedAreLoggedOnceAtStartUpAndKeptInMemory) {
  const auto folder = defaults.filePath().parent_path();
  std::filesystem::create_directories(folder.parent_path());
  std::ofstream(folder) << "a file where the settings folder belongs";
  auto config = start();
  const auto lines = log.lines();
  // A plain file sits where the settings folder belongs, so saving fails; the failure is logged
  // once, although start-up writes several keys.
  EXPECT_EQ(std::ranges::count_if(lines, [](const auto& line) { return line.starts_with("UserDefaults: "); }), 1)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);  // and the NOT FOUND line
  EXPECT_TRUE(ULID::fromUlidString(config->uid()));
  // The store still returns the identifier, so values are kept in memory when they cannot be
  // saved.
  EXPECT_EQ(defaults.store()->stringForKey("telvo_uid"), config->uid());
}

TEST_F(TelvoConfigTest, AssignmentsFollowTheStorageRules) {
  auto config = start();
  auto store = defaults.store();
  config->setDisplayTag("");
  EXPECT_EQ(config->displayTag(), "");
  // An empty display tag changes only the in-memory value; the stored template keeps its 1204
  // characters.
  EXPECT_EQ(store->stringForKey("telvo_displayTag")->size(), 1204u);
  config->setDisplayTag("<p>{{ad}}</p>");
  EXPECT_EQ(store->stringForKey("telvo_displayTag"), "<p>{{ad}}</p>");
  config->setActive(false);
  EXPECT_FALSE(store->boolForKey("telvo_active"));
}

TEST_F(TelvoConfigTest, ConcurrentFirstReadsMakeOneConfiguration) {
  relaunch();
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<TelvoConfig>> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Eight threads race on the first config() call after a relaunch; all must receive the same
    // shared_ptr, and the stored identifier must be that instance's.
    threads.emplace_back([&, i] { seen[i] = Telvo::instance()->config(); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& config : seen) EXPECT_EQ(config, seen.front());
  EXPECT_EQ(defaults.store()->stringForKey("telvo_uid"), seen.front()->uid());
}

}  // namespace
}  // namespace telvo
