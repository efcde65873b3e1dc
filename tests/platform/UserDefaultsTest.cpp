#include <TelvoAds/platform/foundation/Bundle.h>
#include <TelvoAds/platform/foundation/UserDefaults.h>

#include <support/LogCapture.h>
#include <support/TempDefaults.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace telvo::platform {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

std::vector<std::string> folderEntries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string contentsOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

mode_t permissionsOf(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

ino_t inodeOf(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_ino;
}

TEST(UserDefaultsTest, ReadsEachStoredTypeTheWayFoundationDoes) {
  test::TempDefaults defaults;
  defaults.writeFile(R"({
    "text": "hello", "yesText": "YES", "numberText": "  -42abc",
    "int": 42, "negative": -7, "huge": 18446744073709551615,
    "float": 1.5, "wholeFloat": 1700000000000.0, "bigFloat": 1e20,
    "true": true, "false": false,
    "array": [1, 2], "object": {"a": 1}, "null": null })");
  const auto store = defaults.store();

  const struct {
    const char* key;
    std::optional<std::string> text;
    bool boolean;
    std::int64_t integer;
    double real;
    bool present;
  } cases[] = {
      {"text", "hello", false, 0, 0, true},
      {"yesText", "YES", true, 0, 0, true},
      {"numberText", "  -42abc", true, -42, -42, true},
      {"int", "42", true, 42, 42, true},
      {"negative", "-7", true, -7, -7, true},
      {"huge", "18446744073709551615", true, kInt64Max, 18446744073709551615.0, true},
      {"float", "1.5", true, 1, 1.5, true},
      {"wholeFloat", "1700000000000", true, 1700000000000, 1.7e12, true},
      {"bigFloat", "1e+20", true, kInt64Max, 1e20, true},
      {"true", "1", true, 1, 1, true},
      {"false", "0", false, 0, 0, true},
      {"array", std::nullopt, false, 0, 0, true},
      {"object", std::nullopt, false, 0, 0, true},
      {"null", std::nullopt, false, 0, 0, false},
      {"missing", std::nullopt, false, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(store->stringForKey(c.key), c.text);
    EXPECT_EQ(store->boolForKey(c.key), c.boolean);
    EXPECT_EQ(store->integerForKey(c.key), c.integer);
    EXPECT_EQ(store->doubleForKey(c.key), c.real);
    EXPECT_EQ(store->hasObjectForKey(c.key), c.present);
  }
}

TEST(UserDefaultsTest, TextReadsAsBooleanLikeFoundationsBoolValue) {
  UserDefaults store{std::filesystem::path()};
  const struct {
    const char* text;
    bool expected;
  } cases[] = {
      {"YES", true},  {"yes", true},   {"true", true},  {"T", true},   {"1", true},     {"  y", true},
      {" +007", true}, {"-1", true},   {"9x", true},    {"0", false},  {"00", false},   {"NO", false},
      {"false", false}, {"", false},   {"0.5", false},  {"abc", false}, {"-0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    store.setString("key", c.text);
    EXPECT_EQ(store.boolForKey("key"), c.expected);
  }
}

TEST(UserDefaultsTest, TextReadsAsItsLeadingNumber) {
  UserDefaults store{std::filesystem::path()};
  const struct {
    const char* text;
    std::int64_t integer;
    double real;
  } cases[] = {
      {"12.9", 12, 12.9},
      {" 2.5x", 2, 2.5},
      {"-.5", 0, -0.5},
      {"+1e3", 1, 1000},
      {"inf", 0, 0},
      {"abc", 0, 0},
      {"99999999999999999999", kInt64Max, 1e20},
      {"-99999999999999999999", kInt64Min, -1e20},
      {"-9223372036854775808", kInt64Min, -9223372036854775808.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    store.setString("key", c.text);
    EXPECT_EQ(store.integerForKey("key"), c.integer);
    EXPECT_EQ(store.doubleForKey("key"), c.real);
  }
}

TEST(UserDefaultsTest, WrittenValuesSurviveTheNextLaunchWithTheirTypes) {
  test::TempDefaults defaults;
  auto store = defaults.store();
  EXPECT_EQ(store->setString("text", "héllo \"/\""), std::nullopt);
  EXPECT_EQ(store->setInteger("integer", kInt64Min), std::nullopt);
  EXPECT_EQ(store->setDouble("real", 0.1), std::nullopt);
  EXPECT_EQ(store->setBool("flag", false), std::nullopt);

  store = defaults.reopen();
  EXPECT_EQ(store->objectForKey("text"), json("héllo \"/\""));
  EXPECT_EQ(store->objectForKey("integer"), json(kInt64Min));
  EXPECT_TRUE(store->objectForKey("real")->is_number_float());
  EXPECT_EQ(store->doubleForKey("real"), 0.1);
  EXPECT_EQ(store->objectForKey("flag"), json(false));
}

TEST(UserDefaultsTest, WritesReplaceTheFileAtomicallyWithPrivateModes) {
  test::TempDefaults defaults;
  const auto store = defaults.store();
  ASSERT_EQ(store->setString("key", "first"), std::nullopt);
  const auto folder = defaults.filePath().parent_path();
  EXPECT_EQ(permissionsOf(folder), 0700u);
  EXPECT_EQ(permissionsOf(defaults.filePath()), 0600u);

  // A second name for the old file keeps the old contents only if the file was replaced, not rewritten.
  const auto oldName = folder / "old.json";
  std::filesystem::create_hard_link(defaults.filePath(), oldName);
  const std::string oldContents = contentsOf(oldName);
  const ino_t oldInode = inodeOf(defaults.filePath());

  ASSERT_EQ(store->setString("key", "second"), std::nullopt);
  EXPECT_EQ(contentsOf(oldName), oldContents);
  EXPECT_NE(inodeOf(defaults.filePath()), oldInode);
  EXPECT_EQ(json::parse(contentsOf(defaults.filePath())), json({{"key", "second"}}));
  EXPECT_EQ(permissionsOf(defaults.filePath()), 0600u);
  EXPECT_THAT(folderEntries(folder), ElementsAre("defaults.json", "old.json"));  // No temporary file left.
}

TEST(UserDefaultsTest, AnUnchangedWriteDoesNotTouchTheFile) {
  test::TempDefaults defaults;
  defaults.writeFile(R"({"fromFile": 5})");  // Read back as an unsigned JSON integer.
  const auto store = defaults.store();
  ASSERT_EQ(store->setString("text", "value"), std::nullopt);
  ASSERT_EQ(store->setInteger("integer", -3), std::nullopt);
  ASSERT_EQ(store->setDouble("real", 2.5), std::nullopt);
  ASSERT_EQ(store->setBool("flag", true), std::nullopt);

  std::filesystem::remove(defaults.filePath());
  EXPECT_EQ(store->setString("text", "value"), std::nullopt);
  EXPECT_EQ(store->setInteger("integer", -3), std::nullopt);
  EXPECT_EQ(store->setDouble("real", 2.5), std::nullopt);
  EXPECT_EQ(store->setBool("flag", true), std::nullopt);
  EXPECT_EQ(store->setInteger("fromFile", 5), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(defaults.filePath()));

  // The same value under another type is a change.
  EXPECT_EQ(store->setString("integer", "-3"), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(defaults.filePath()));
}

TEST(UserDefaultsTest, ValuesOfOtherTypesAreKeptInTheFile) {
  test::TempDefaults defaults;
  const json host = {{"list", {1, "two", nullptr}}, {"nested", {{"a", {{"b", true}}}}}, {"nothing", nullptr},
                     {"number", 3.25}};
  defaults.writeFile(host.dump());
  ASSERT_EQ(defaults.store()->setString("mine", "x"), std::nullopt);

  json expected = host;
  expected["mine"] = "x";
  EXPECT_EQ(json::parse(*defaults.readFile()), expected);
}

TEST(UserDefaultsTest, AFileThatCannotBeParsedIsMovedAsideAndLogged) {
  const struct {
    const char* name;
    std::string contents;
    const char* reason;
  } cases[] = {
      {"broken JSON", "{\"telvo_uid\": \"01H", "it is not valid JSON"},
      {"empty file", "", "it is not valid JSON"},
      {"invalid UTF-8", "{\"a\": \"\xff\"}", "it is not valid JSON"},
      {"top-level array", "[1, 2]", "it does not hold a JSON object"},
      {"top-level text", "\"text\"", "it does not hold a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDefaults defaults;
    defaults.writeFile(c.contents);
    test::LogCapture log;
    const auto store = defaults.store();

    EXPECT_FALSE(store->hasObjectForKey("telvo_uid"));
    const auto folder = defaults.filePath().parent_path();
    const auto entries = folderEntries(folder);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_THAT(entries[0], ::testing::StartsWith("defaults.json.corrupt-"));
    const auto movedTo = folder / entries[0];
    EXPECT_EQ(contentsOf(movedTo), c.contents);
    EXPECT_THAT(log.lines(), ElementsAre("UserDefaults: the settings file " + defaults.filePath().string() +
                                         " could not be read (" + c.reason + "); moved it to " + movedTo.string() +
                                         " and starting with empty settings."));

    EXPECT_EQ(store->setBool("telvo_active", false), std::nullopt);
    EXPECT_EQ(json::parse(*defaults.readFile()), json({{"telvo_active", false}}));
    EXPECT_EQ(contentsOf(movedTo), c.contents);
  }
}

TEST(UserDefaultsTest, AFolderInPlaceOfTheFileIsMovedAside) {
  test::TempDefaults defaults;
  std::filesystem::create_directories(defaults.filePath());
  test::LogCapture log;
  const auto store = defaults.store();

  EXPECT_EQ(store->stringForKey("key"), std::nullopt);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], HasSubstr("could not be read (Is a directory); moved it to "));
  EXPECT_EQ(store->setString("key", "value"), std::nullopt);
  EXPECT_EQ(defaults.reopen()->stringForKey("key"), "value");
}

TEST(UserDefaultsTest, AnUnparsableFileThatCannotBeMovedAsideIsNeverOverwritten) {
  // A file in /proc reads fine, is not JSON, and cannot be renamed.
  const std::filesystem::path file = "/proc/self/status";
  test::LogCapture log;
  UserDefaults store(file);

  EXPECT_FALSE(store.hasObjectForKey("key"));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], ::testing::StartsWith("UserDefaults: the settings file /proc/self/status could not be "
                                                    "read (it is not valid JSON) nor moved aside ("));
  EXPECT_THAT(log.lines()[0], ::testing::EndsWith("; starting with empty settings and leaving the file untouched."));

  const auto error = store.setString("key", "value");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind, UserDefaults::Error::Kind::unreadableFileKept);
  EXPECT_EQ(store.stringForKey("key"), "value");
  EXPECT_THAT(contentsOf(file), HasSubstr("Name:"));
}

TEST(UserDefaultsTest, AFailedWriteIsReportedKeepsTheValueAndIsRetriedByTheNextWrite) {
  test::TempDefaults defaults;
  const auto folder = defaults.filePath().parent_path();
  std::filesystem::create_directories(folder.parent_path());
  std::ofstream(folder) << "a file where the settings folder belongs";
  test::LogCapture log;
  const auto store = defaults.store();

  const auto error = store->setString("key", "value");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind, UserDefaults::Error::Kind::fileSystem);
  EXPECT_EQ(error->code, ENOTDIR);
  EXPECT_EQ(error->localizedDescription, "The settings could not be saved.");
  EXPECT_THAT(log.lines(), ElementsAre("UserDefaults: " + error->debugDescription));
  EXPECT_EQ(store->stringForKey("key"), "value");

  std::filesystem::remove(folder);
  EXPECT_EQ(store->setString("key", "value"), std::nullopt);  // Unchanged, but not yet saved.
  EXPECT_EQ(defaults.reopen()->stringForKey("key"), "value");
}

TEST(UserDefaultsTest, AFolderThatCannotBeWrittenIsLoggedOnceUntilASaveSucceeds) {
  test::TempDefaults defaults;
  const auto folder = defaults.filePath().parent_path();
  const auto blockFolder = [&] {
    std::filesystem::create_directories(folder.parent_path());
    std::ofstream(folder) << "a file where the settings folder belongs";
  };
  blockFolder();
  test::LogCapture log;
  const auto store = defaults.store();

  for (int i = 0; i < 7; ++i) EXPECT_TRUE(store->setInteger("key" + std::to_string(i), i).has_value()) << i;
  EXPECT_EQ(log.lines().size(), 1u) << ::testing::PrintToString(log.lines());

  std::filesystem::remove(folder);
  EXPECT_EQ(store->setInteger("key7", 7), std::nullopt);  // Every write still tries, and saves what memory holds.
  EXPECT_EQ(defaults.reopen()->integerForKey("key6"), 6);

  std::filesystem::remove_all(folder);
  blockFolder();
  EXPECT_TRUE(store->setInteger("key8", 8).has_value());
  EXPECT_EQ(log.lines().size(), 2u) << "a failure after a successful save is news again";
}

TEST(UserDefaultsTest, LoadingRemovesOnlyItsOwnStaleTemporaryFiles) {
  test::TempDefaults defaults;
  const auto folder = defaults.filePath().parent_path();
  std::filesystem::create_directories(folder);
  const auto outside = defaults.folder() / "outside.json";
  std::ofstream(outside) << "not the store's";

  enum class Kind { file, folder, link };
  const struct {
    const char* name;
    Kind kind;
    bool old;
    bool removed;
  } cases[] = {
      {"defaults.json.tmp-AbC129", Kind::file, true, true},
      {"defaults.json.tmp-zzzzzz", Kind::file, true, true},
      {"defaults.json.tmp-AbC12z", Kind::file, false, false},  // A live writer's, perhaps in another process.
      {"defaults.json.tmp-AbC12", Kind::file, true, false},
      {"defaults.json.tmp-AbC1234", Kind::file, true, false},
      {"defaults.json.tmp-AbC.12", Kind::file, true, false},
      {"defaults.json.tmp-", Kind::file, true, false},
      {"other.json.tmp-AbC129", Kind::file, true, false},
      {"xdefaults.json.tmp-AbC129", Kind::file, true, false},
      {"defaults.json.corrupt-20240101T000000Z", Kind::file, true, false},
      {"defaults.json.tmp-Folder", Kind::folder, true, false},
      {"defaults.json.tmp-Linked", Kind::link, true, false},
  };
  const timespec twoHoursAgo{::time(nullptr) - 7200, 0};
  const timespec times[] = {twoHoursAgo, twoHoursAgo};
  ASSERT_EQ(::utimensat(AT_FDCWD, outside.c_str(), times, 0), 0);
  for (const auto& c : cases) {
    const auto path = folder / c.name;
    if (c.kind == Kind::file) std::ofstream(path) << "{\"half\": ";
    if (c.kind == Kind::folder) std::filesystem::create_directory(path);
    if (c.kind == Kind::link) std::filesystem::create_symlink(outside, path);
    if (c.old) {
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << c.name;
    }
  }
  defaults.writeFile(R"({"key": "value"})");

  EXPECT_EQ(defaults.store()->stringForKey("key"), "value");
  for (const auto& c : cases) {
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(folder / c.name)), !c.removed) << c.name;
  }
  EXPECT_EQ(contentsOf(outside), "not the store's");
}

TEST(UserDefaultsTest, AStoreWithoutAFileKeepsValuesInMemoryAndSaysSo) {
  UserDefaults store{std::filesystem::path()};
  const auto error = store.setInteger("key", 7);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind, UserDefaults::Error::Kind::noLocation);
  EXPECT_EQ(store.integerForKey("key"), 7);
}

TEST(UserDefaultsTest, RefusesValuesTheFileCannotHold) {
  test::TempDefaults defaults;
  const auto store = defaults.store();
  for (const double value : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    const auto error = store->setDouble("real", value);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, UserDefaults::Error::Kind::invalidValue);
  }
  EXPECT_EQ(store->setString("text", "\xff\xfe")->kind, UserDefaults::Error::Kind::invalidValue);
  EXPECT_EQ(store->setBool("\xc3", true)->kind, UserDefaults::Error::Kind::invalidValue);
  EXPECT_FALSE(store->hasObjectForKey("real"));
  EXPECT_FALSE(store->hasObjectForKey("text"));
  EXPECT_FALSE(std::filesystem::exists(defaults.filePath()));
}

TEST(UserDefaultsTest, ConcurrentWritersAndReadersLoseNothing) {
  test::TempDefaults defaults;
  const auto store = defaults.store();
  constexpr int kThreads = 4;
  constexpr int kWrites = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      const std::string own = "thread" + std::to_string(t);
      for (int i = 0; i < kWrites; ++i) {
        store->setInteger(own, i);
        store->setString("shared", own + ":" + std::to_string(i));
        (void)store->stringForKey("shared");
        (void)store->integerForKey(own);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const auto reopened = defaults.reopen();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(reopened->integerForKey("thread" + std::to_string(t)), kWrites - 1);
  // The file holds the last state in memory, not an older snapshot.
  EXPECT_EQ(reopened->stringForKey("shared"), store->stringForKey("shared"));
  EXPECT_THAT(reopened->stringForKey("shared").value_or(""), ::testing::EndsWith(":24"));
}

class StandardFilePathTest : public ::testing::Test {
 protected:
  ~StandardFilePathTest() override { Bundle::resetMain(); }
  test::TempDefaults defaults_;
};

TEST_F(StandardFilePathTest, IsNamedAfterTheBundleIdentifierMadeSafeElseTheExecutable) {
  const struct {
    std::optional<std::string> identifier;
    const char* folder;
  } cases[] = {
      {"com.example.app", "com.example.app"},
      {"../evil", ".._evil"},
      {"a/b/../../c", "a_b_.._.._c"},
      {"..", "telvo_tests"},
      {"", "telvo_tests"},
      {std::nullopt, "telvo_tests"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier.value_or("(none)"));
    Bundle::setMain(Bundle(c.identifier, std::nullopt));
    EXPECT_EQ(UserDefaults::standardFilePath(), defaults_.folder() / c.folder / "defaults.json");
  }
}

TEST_F(StandardFilePathTest, FallsBackToTheHomeConfigFolderWhenXdgConfigHomeIsNotAbsolute) {
  Bundle::setMain(Bundle("com.example.app", std::nullopt));
  const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  const auto path = UserDefaults::standardFilePath();
  ::setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(path, std::filesystem::path("/home/someone/.config/com.example.app/defaults.json"));
}

TEST(UserDefaultsTest, SafeFolderNameKeepsOnlyPlainNames) {
  EXPECT_EQ(UserDefaults::safeFolderName("com.example-app_1"), "com.example-app_1");
  EXPECT_EQ(UserDefaults::safeFolderName("a b\xc3\xbc"), "a_b__");
  EXPECT_EQ(UserDefaults::safeFolderName(std::string(300, 'x')), std::string(255, 'x'));
  EXPECT_EQ(UserDefaults::safeFolderName(std::string_view("a\0b", 3)), "a_b");
  for (const char* name : {"", ".", ".."}) EXPECT_EQ(UserDefaults::safeFolderName(name), std::nullopt) << name;
}

TEST(UserDefaultsTest, SetStandardReplacesTheStandardStoreAndNullRestoresTheDefault) {
  test::TempDefaults defaults;
  const auto custom = std::make_shared<UserDefaults>(defaults.folder() / "custom.json");
  UserDefaults::setStandard(custom);
  EXPECT_EQ(UserDefaults::standard(), custom);

  UserDefaults::setStandard(nullptr);
  const auto rebuilt = UserDefaults::standard();
  EXPECT_NE(rebuilt, custom);
  EXPECT_EQ(rebuilt->filePath(), UserDefaults::standardFilePath());
  EXPECT_EQ(UserDefaults::standard(), rebuilt);
}

}  // namespace
}  // namespace telvo::platform
