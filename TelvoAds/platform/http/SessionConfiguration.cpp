/*
 * Holds process-wide trusted certificates and host overrides behind one mutex. setSystemDefaults
 * replaces both, and defaultConfiguration copies them into a fresh configuration with the default
 * time-outs.
 */
#include <TelvoAds/platform/http/SessionConfiguration.h>

#include <mutex>

namespace telvo::platform {

namespace {
struct SystemDefaults {
  std::mutex mutex;
  std::optional<std::string> trustedCertificatesFile;
  std::vector<HostOverride> hostOverrides;
};

SystemDefaults& systemDefaults() {
  // Allocated once and never freed, so the defaults stay usable during static destruction,
  // whatever the order.
  static auto* const defaults = new SystemDefaults();
  return *defaults;
}
}  // namespace

SessionConfiguration SessionConfiguration::defaultConfiguration() {
  auto& defaults = systemDefaults();
  std::lock_guard lock(defaults.mutex);
  SessionConfiguration configuration;
  configuration.trustedCertificatesFile = defaults.trustedCertificatesFile;
  // Both fields are copied under the lock, so a concurrent setSystemDefaults cannot mix an old
  // certificate file with new overrides.
  configuration.hostOverrides = defaults.hostOverrides;
  return configuration;
}

void SessionConfiguration::setSystemDefaults(std::optional<std::string> trustedCertificatesFile,
                                             std::vector<HostOverride> hostOverrides) {
  auto& defaults = systemDefaults();
  std::lock_guard lock(defaults.mutex);
  defaults.trustedCertificatesFile = std::move(trustedCertificatesFile);
  defaults.hostOverrides = std::move(hostOverrides);
}

}  // namespace telvo::platform
