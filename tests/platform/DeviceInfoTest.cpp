/*
 * Tests DeviceInfo and Screen. DeviceInfo parses os-release text and reads the system version and
 * model, which setters override until they are cleared with nullopt. Screen's main bounds are 390
 * by 844 until a host sets others.
 */
#include <TelvoAds/platform/ui/DeviceInfo.h>
#include <TelvoAds/platform/ui/Screen.h>

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <string>

namespace telvo::platform {
namespace {

// VERSION_ID must be its own key at the start of a line, leading spaces allowed. Its value is
// stripped of single or double quotes, a backslash escape, trailing spaces and a CR. Other keys
// ending in VERSION_ID, empty values and commented lines give nullopt.
TEST(DeviceInfoTest, VersionIdIsReadFromOsReleaseContents) {
  const struct {
    const char* contents;
    std::optional<std::string> version;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n", "12"},
      {"ID=ubuntu\nVERSION_ID=22.04\n", "22.04"},
      {"VERSION_ID='3.19.1'", "3.19.1"},
      {"VERSION_ID=\"1\\\"2\"\n", "1\"2"},
      {"  VERSION_ID=7 \r\n", "7"},
      {"PRETTY_VERSION_ID=9\nVERSION=\"12 (bookworm)\"\n", std::nullopt},
      {"VERSION_ID=\n", std::nullopt},
      {"# VERSION_ID=5\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contents);
    EXPECT_EQ(DeviceInfo::versionIdFromOsRelease(c.contents), c.version);
  }
}

TEST(DeviceInfoTest, SystemReadingsAreNeverEmpty) {
  EXPECT_FALSE(DeviceInfo::systemVersion().empty());
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  // Without an override, the model is the kernel's sysname as reported by uname.
  EXPECT_EQ(DeviceInfo::model(), names.sysname);
}

TEST(DeviceInfoTest, OverridesReplaceTheSystemReadingsUntilCleared) {
  const std::string systemVersion = DeviceInfo::systemVersion();
  const std::string model = DeviceInfo::model();
  DeviceInfo::setSystemVersion("17.4");
  DeviceInfo::setModel("iPhone");
  EXPECT_EQ(DeviceInfo::systemVersion(), "17.4");
  EXPECT_EQ(DeviceInfo::model(), "iPhone");
  DeviceInfo::setSystemVersion(std::nullopt);
  DeviceInfo::setModel(std::nullopt);
  // Clearing an override brings back the live system reading that was saved before it.
  EXPECT_EQ(DeviceInfo::systemVersion(), systemVersion);
  EXPECT_EQ(DeviceInfo::model(), model);
}

TEST(ScreenTest, MainBoundsAreAPhoneUntilTheHostSetsOthers) {
  EXPECT_EQ(Screen::mainBounds(), Rect(0, 0, 390, 844));
  Screen::setMainBounds({0, 0, 1280, 720});
  EXPECT_EQ(Screen::mainBounds(), Rect(0, 0, 1280, 720));
  // resetMainBounds restores the 390 by 844 default, not the last bounds the host set.
  Screen::resetMainBounds();
  EXPECT_EQ(Screen::mainBounds(), Rect(0, 0, 390, 844));
}

}  // namespace
}  // namespace telvo::platform
