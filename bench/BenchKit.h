#pragma once

// A kit pointed at a local sandbox ad service, for the benchmark programs: the sandbox reached under the production
// host name, a host bundle with an application key, private user defaults under a temporary XDG_CONFIG_HOME, and
// the system log kept off standard error. The sandbox runs in the same process (BenchKit) or in another one
// (KitHost alone, given what that process prints), where a measurement must count the kit's work only.

#include <TelvoAds/core/Telvo.h>
#include <TelvoAds/core/TelvoConfig.h>
#include <TelvoAds/platform/foundation/Bundle.h>
#include <TelvoAds/platform/foundation/SystemLog.h>
#include <TelvoAds/platform/foundation/UserDefaults.h>
#include <TelvoAds/platform/http/SessionConfiguration.h>
#include <sandbox/SandboxAdService.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace telvo::bench {

using Clock = std::chrono::steady_clock;

inline double millisecondsBetween(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

/// A host of the kit pointed at an ad service reached under the production host name at 127.0.0.1:`port`, with a
/// certificate signed by the authority in `caFile`: a host bundle with an application key, private user defaults
/// under a temporary XDG_CONFIG_HOME, and the system log counted, not printed. Create it on the main thread; one
/// at a time per program.
class KitHost {
 public:
  KitHost(const std::string& caFile, const std::string& host, int port) {
    std::string pattern = (std::filesystem::temp_directory_path() / "telvo-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);

    const auto resources = folder_ / "Resources";
    std::filesystem::create_directories(resources);
    std::ofstream(resources / "telvo_service.json") << R"({"app_key":"bench-app-key"})";
    platform::Bundle bundle;
    bundle.setBundleIdentifier("com.example.bench");
    bundle.setResourcePath(resources.string());
    bundle.setInfoDictionaryValue("CFBundleShortVersionString", "2.4.1");
    bundle.setInfoDictionaryValue("CFBundleVersion", "241");
    platform::Bundle::setMain(std::move(bundle));

    platform::SessionConfiguration::setSystemDefaults(
        caFile, {platform::HostOverride{host, 443, "127.0.0.1", static_cast<std::uint16_t>(port)}});
    previousSink_ = platform::SystemLog::setSink([this](std::string_view) { logLines_.fetch_add(1); });
    relaunch();
  }

  ~KitHost() {
    releaseKit();
    platform::SystemLog::setSink(std::move(previousSink_));
    platform::UserDefaults::setStandard(nullptr);
    platform::Bundle::resetMain();
    platform::SessionConfiguration::setSystemDefaults(std::nullopt, {});
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  KitHost(const KitHost&) = delete;
  KitHost& operator=(const KitHost&) = delete;

  /// A next launch of the host: the previous entry object let go, a new one, and a store that reads the settings
  /// file again at first use.
  void relaunch() {
    releaseKit();
    platform::UserDefaults::setStandard(
        std::make_shared<platform::UserDefaults>(platform::UserDefaults::standardFilePath().value()));
    Telvo::setInstance(std::make_shared<Telvo>());
  }

  /// Lines the kit logged so far (they are not printed).
  std::size_t logLines() const { return logLines_.load(); }

 private:
  // Lets go of the entry object here once no queue of the kit holds it any more, so that its service client ends
  // (and drains its queues) on this thread, before the next launch starts.
  static void releaseKit() {
    auto telvo = Telvo::instance();
    Telvo::setInstance(nullptr);
    for (int i = 0; i < 5000 && telvo.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    telvo.reset();
  }

  std::filesystem::path folder_;
  platform::SystemLog::Sink previousSink_;
  std::atomic<std::size_t> logLines_{0};
};

/// One benchmark's kit and the local sandbox ad service it talks to, in this process, the sandbox offering
/// `versions` by ALPN. Create it on the main thread; one at a time per program.
class BenchKit {
 public:
  explicit BenchKit(sandbox::HttpVersions versions = sandbox::HttpVersions::http2AndHttp1)
      : sandbox(TELVO_SERVICE_HOST_FOR_SANDBOX, versions), host_(sandbox.caFile(), sandbox.host(), sandbox.port()) {}

  BenchKit(const BenchKit&) = delete;
  BenchKit& operator=(const BenchKit&) = delete;

  /// See KitHost::relaunch().
  void relaunch() { host_.relaunch(); }

  /// Lines the kit logged so far (they are not printed).
  std::size_t logLines() const { return host_.logLines(); }

  // Declared before the host, so that the kit is let go before the sandbox stops.
  sandbox::SandboxAdService sandbox;

 private:
  KitHost host_;
};

/// Waits, off the main loop, until the current kit has applied a remote configuration newer than `since`
/// (epoch milliseconds); false when none came within `timeout`. Configurations are applied on the service client's
/// queue, which does not wake the main loop, so this polls.
inline bool waitForAppliedConfig(std::int64_t since, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto config = Telvo::instance()->config();
  while (Clock::now() < deadline) {
    if (config->lastConfigAt() > since) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

/// Prints one figure with its goal and whether it is met.
inline void report(const char* what, const std::string& figure, const std::string& goal, bool met) {
  std::printf("%-58s %16s   goal %-14s %s\n", what, figure.c_str(), goal.c_str(), met ? "met" : "MISSED");
}

inline std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

}  // namespace telvo::bench
