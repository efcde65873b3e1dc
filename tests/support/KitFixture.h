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
#include <thread>

#include "support/LogCapture.h"
#include "support/TempDefaults.h"

namespace telvo::test {

/// A fresh kit for one test: its own sandbox ad service, reached under the production host name, private user
/// defaults, a host bundle whose resource folder is a temporary folder, a new entry object, and the system log
/// captured. Everything is put back afterwards.
class KitFixture : public ::testing::Test {
 protected:
  static constexpr std::string_view kBundleIdentifier = "com.example.host";

  KitFixture() : previousSessionDefaults_(platform::SessionConfiguration::defaultConfiguration()) {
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
    releaseKit();
    platform::Bundle::resetMain();
    platform::SessionConfiguration::setSystemDefaults(previousSessionDefaults_.trustedCertificatesFile,
                                                      previousSessionDefaults_.hostOverrides);
  }

  /// Writes the host's "telvo_service.json" with `contents`.
  void writeServiceFile(std::string_view contents) const {
    std::ofstream(resources_ / "telvo_service.json", std::ios::binary | std::ios::trunc) << contents;
  }
  void removeServiceFile() const { std::filesystem::remove(resources_ / "telvo_service.json"); }
  std::filesystem::path serviceFilePath() const { return resources_ / "telvo_service.json"; }

  /// A next launch of the host: a new entry object and a store that reads the settings file again.
  void relaunch() {
    releaseKit();
    Telvo::setInstance(std::make_shared<Telvo>());
    defaults.reopen();
  }

  /// Lets go of the entry object here, on the test's thread, once no queue of the kit holds it any more (a retry
  /// line being logged holds it for a moment): its service client then ends with its queues drained, so nothing of
  /// this test runs on after it.
  static void releaseKit() {
    auto telvo = Telvo::instance();
    Telvo::setInstance(nullptr);
    for (int i = 0; i < 5000 && telvo.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    telvo.reset();
  }

  sandbox::SandboxAdService sandbox;  // first in, last out: it outlives the kit's session
  TempDefaults defaults;
  LogCapture log;

 private:
  platform::SessionConfiguration previousSessionDefaults_;
  std::filesystem::path resources_;
};

}  // namespace telvo::test
