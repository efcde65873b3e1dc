#pragma once

#include <TelvoAds/core/SharedSlot.h>
#include <TelvoAds/core/SimpleLogger.h>
#include <TelvoAds/core/TelvoDefaults.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace telvo {

class RemoteConfigRes;

/// Built-in constants of the kit.
struct Constants {
  Constants() = delete;
  static constexpr std::string_view SDK_VERSION = "0.1.3";
  /// Age in milliseconds from which the remote configuration is fetched again.
  static constexpr std::int64_t CONFIG_MAX_AGE = 1800000;
  /// The ad service's GraphQL endpoint: https, the build's service host, "/graphql".
  static const std::string& ENDPOINT();
};

/// The kit's setup: application key, installation identifier, display template and its placeholder, the
/// service's active switch, and the moment of the last successful remote-configuration fetch. One per process,
/// created by the first read of Telvo::instance()->config(). Values are loaded from and written to the host's user
/// defaults. Reads and writes of every field are race-free: a reader sees a whole old or a whole new value.
class TelvoConfig : public std::enable_shared_from_this<TelvoConfig> {
 public:
  /// Loads the persisted settings (writing each straight back), reads the application key from the host's
  /// "telvo_service.json", and makes a new installation identifier when none is stored or the application key
  /// differs from the one cached beside it. Runs on the calling thread; cannot fail.
  static std::shared_ptr<TelvoConfig> create();

  TelvoConfig(const TelvoConfig&) = delete;
  TelvoConfig& operator=(const TelvoConfig&) = delete;

  /// The installation identifier (26-symbol ULID text).
  std::string uid() const;
  /// Stored when not empty and different from the previous value.
  void setUid(std::string uid);
  /// The HTML display template.
  std::string displayTag() const;
  /// Stored when not empty and different from the previous value.
  void setDisplayTag(std::string displayTag);
  /// The placeholder inside the template that ad markup replaces.
  std::string displayTagMacro() const;
  /// Stored when not empty and different from the previous value.
  void setDisplayTagMacro(std::string displayTagMacro);
  /// The service's active switch; true unless the service turns it off.
  bool active() const;
  /// Stored when different from the previous value.
  void setActive(bool active);

  /// The application key from the host's resource, or empty.
  std::string appKey() const;
  std::string endpoint() const { return Constants::ENDPOINT(); }
  std::string sdkVersion() const { return std::string(Constants::SDK_VERSION); }

  /// Reads the application key from the host's resource; called once, while the configuration is created.
  void syncServiceValue();
  /// Starts one remote-configuration fetch and applies its reply on the service client's request queue. Returns
  /// at once; the query is built on the calling thread.
  void syncRemoteConfig();
  /// Fetches only when the last successful fetch is at least CONFIG_MAX_AGE old (or never happened).
  void syncRemoteConfigIfNeeded();

  /// The moment of the last successful fetch in this process, or the stored one; epoch milliseconds.
  std::int64_t lastConfigAt() const { return lastConfigAt_.load(std::memory_order_acquire); }

 private:
  struct Private {};

 public:
  explicit TelvoConfig(Private);

 private:
  void load();
  void setLastConfigAt(std::int64_t lastConfigAt);
  void applyRemoteConfig(const std::optional<RemoteConfigRes>& reply);

  static std::shared_ptr<const std::string> text(std::string value) {
    return std::make_shared<const std::string>(std::move(value));
  }

  SimpleLogger logger_{"TelvoConfig"};
  TelvoDefaults userDefaults_;
  SharedSlot<const std::string> uid_{text("")};
  SharedSlot<const std::string> displayTag_{text("")};
  SharedSlot<const std::string> displayTagMacro_{text("")};
  std::atomic<std::int64_t> lastConfigAt_{0};
  std::atomic<bool> active_{true};
  SharedSlot<const std::string> appKey_{text("")};
};

}  // namespace telvo
