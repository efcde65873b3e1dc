#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace telvo::platform {

/// Sends connections for `host`:`port` to `address`:`addressPort` while TLS still checks the certificate against
/// `host`; lets a local peer stand in for a named service.
struct HostOverride {
  std::string host;
  std::uint16_t port = 443;
  std::string address;
  std::uint16_t addressPort = 443;
};

/// How an HttpSession behaves. A value type, copied into the session at creation. The session adds no headers of
/// its own; TLS peer and host verification are always on.
struct SessionConfiguration {
  static constexpr std::size_t kDefaultMaximumResponseBytes = std::size_t{4} << 20;

  /// Seconds an attempt may go without sending or receiving anything (connecting included) before it times out,
  /// unless the request sets its own time-out. 0 or less: no limit.
  double timeoutIntervalForRequest = 60.0;
  /// Seconds one attempt may take in all before it times out. 0 or less: no limit.
  double timeoutIntervalForResource = 7.0 * 24.0 * 60.0 * 60.0;
  /// Most bytes of one reply body that an attempt takes. A longer reply fails the attempt as a transport failure
  /// (curl code CURLE_FILESIZE_EXCEEDED) and is not read further, so memory stays bounded whatever a peer sends.
  /// The default, 4 MiB, is far above any reply of the ad service; 0: no limit.
  std::size_t maximumResponseBytes = kDefaultMaximumResponseBytes;
  /// PEM file of the certificate authorities to trust instead of the system's store.
  std::optional<std::string> trustedCertificatesFile;
  /// Routes for local peers.
  std::vector<HostOverride> hostOverrides;

  /// The configuration a new session starts from: the default time-outs, and the process's trusted certificates
  /// and routes, which stand in for the system's trust store and hosts file. Any thread.
  static SessionConfiguration defaultConfiguration();
  /// Sets the trusted certificates and routes that defaultConfiguration() carries from now on (sessions made
  /// earlier keep theirs). For hosts and tests that run a local peer under a service's name. Any thread.
  static void setSystemDefaults(std::optional<std::string> trustedCertificatesFile,
                                std::vector<HostOverride> hostOverrides);
};

}  // namespace telvo::platform
