#pragma once

#include <TelvoAds/core/Telvo.h>
#include <TelvoAds/platform/foundation/Bundle.h>
#include <TelvoAds/platform/http/SessionConfiguration.h>
#include <sandbox/SandboxAdService.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

#include "support/LogCapture.h"
#include "support/TempDefaults.h"

namespace telvo::test {

/// A fresh kit for one test: its own sandbox ad service, reached under the production host name, private user
/// defaults, a host bundle whose resource folder is a temporary folder, a new entry object, and the system log
/// captured. Everything is put back afterwards.
class KitFixture : public ::testing::Test {
 protected:
  static constexpr std::string_view kBundleIdentifier = "com.example.host";

  KitFixture() {
    platform::SessionConfiguration::setSystemDefaults(
        sandbox.caFile(), {platform::HostOverride{sandbox.host(), 443, "127.0.0.1",
                                                  static_cast<std::uint16_t>(sandbox.port())}});
    resources_ = defaults.folder() / "Resources";
    std::filesystem::create_directories(resources_);
    platform::Bundle bundle;
    bundle.setBundleIdentifier(std::string(kBundleIdentifier));
    bundle.setResourcePath(resources_.string());
    bundle.setInfoDictionaryValue("CFBundleShortVersionString", "2.4.1");
    bundle.setInfoDictionaryValue("CFBundleVersion", "241");
    platform::Bundle::setMain(std::move(bundle));
    Telvo::setInstance(std::make_shared<Telvo>());
  }

  ~KitFixture() override {
    Telvo::setInstance(nullptr);
    platform::Bundle::resetMain();
    platform::SessionConfiguration::setSystemDefaults(std::nullopt, {});
  }

  /// Writes the host's "telvo_service.json" with `contents`.
  void writeServiceFile(std::string_view contents) const {
    std::ofstream(resources_ / "telvo_service.json", std::ios::binary | std::ios::trunc) << contents;
  }
  void removeServiceFile() const { std::filesystem::remove(resources_ / "telvo_service.json"); }
  std::filesystem::path serviceFilePath() const { return resources_ / "telvo_service.json"; }

  /// A next launch of the host: a new entry object and a store that reads the settings file again.
  void relaunch() {
    Telvo::setInstance(std::make_shared<Telvo>());
    defaults.reopen();
  }

  sandbox::SandboxAdService sandbox;  // first in, last out: it outlives the kit's session
  TempDefaults defaults;
  LogCapture log;

 private:
  std::filesystem::path resources_;
};

}  // namespace telvo::test
