#pragma once

#include <TelvoAds/platform/foundation/UserDefaults.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace telvo::test {

/// A private settings location for one test. While it lives, XDG_CONFIG_HOME names a fresh temporary
/// folder and the standard user-defaults store is a new store on the standard file inside it (nothing is
/// read or written until first use, so a test can seed the file first). On destruction the standard store
/// and XDG_CONFIG_HOME are restored and the folder is removed. Create it on the test's thread.
class TempDefaults {
 public:
  TempDefaults();
  ~TempDefaults();
  TempDefaults(const TempDefaults&) = delete;
  TempDefaults& operator=(const TempDefaults&) = delete;

  /// The temporary folder (the XDG_CONFIG_HOME of the test).
  const std::filesystem::path& folder() const noexcept { return folder_; }
  /// The settings file of the standard store.
  const std::filesystem::path& filePath() const noexcept { return filePath_; }
  /// The current standard store.
  std::shared_ptr<platform::UserDefaults> store() const;
  /// Starts over as a next launch would: a new standard store on the same file, read again at first use.
  std::shared_ptr<platform::UserDefaults> reopen();

  /// The settings file's contents; none when there is no file.
  std::optional<std::string> readFile() const;
  /// Replaces the settings file's contents (making its folder when needed).
  void writeFile(std::string_view contents) const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path filePath_;
  std::optional<std::string> previousConfigHome_;
};

}  // namespace telvo::test
