#pragma once

#include <TelvoAds/platform/foundation/UserDefaults.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace telvo {

/// The kit's six persisted settings, kept in a user-defaults store beside the host's own settings (the
/// "telvo_" prefix keeps them apart). One getter and one setter per value; the object holds no state but
/// the store, so copies are interchangeable. Safe to use from any thread: the store is thread-safe.
class TelvoDefaults {
 public:
  /// Installation identifier: the 26-symbol text of a ULID. Stored as text.
  static constexpr std::string_view KeyUID = "telvo_uid";
  /// Display template: the HTML page that a banner puts its ad markup into. Stored as text.
  static constexpr std::string_view KeyDisplayTag = "telvo_displayTag";
  /// The placeholder inside the display template that the ad markup replaces. Stored as text.
  static constexpr std::string_view KeyDisplayTagMacro = "telvo_displayTagMacro";
  /// The application key that was current when the installation identifier was made. Stored as text.
  static constexpr std::string_view KeyAppKey = "telvo_appKey";
  /// Moment of the last successful remote-configuration fetch, epoch milliseconds, as decimal text.
  static constexpr std::string_view KeyLastConfigAt = "telvo_lastConfigAt";
  /// The service's active switch. Stored as a Boolean.
  static constexpr std::string_view KeyActive = "telvo_active";

  /// Settings in the process's standard store (`platform::UserDefaults::standard()` at construction).
  TelvoDefaults();
  /// Settings in `store`; a null `store` means the standard store.
  explicit TelvoDefaults(std::shared_ptr<platform::UserDefaults> store);

  /// The store the settings live in.
  const std::shared_ptr<platform::UserDefaults>& store() const noexcept { return store_; }

  /// The installation identifier; the empty text when none is stored.
  std::string uid() const;
  /// The stored display template, or none.
  std::optional<std::string> displayTag() const;
  /// The stored placeholder of the display template, or none.
  std::optional<std::string> displayTagMacro() const;
  /// The application key cached beside the identifier, or none.
  std::optional<std::string> cachedAppKey() const;
  /// The stored moment of the last successful fetch; 0 when none is stored or the stored text is not a
  /// signed 64-bit decimal integer (an optional single '+' or '-', then digits, nothing else).
  std::int64_t lastConfigAt() const;
  /// The stored active switch read as a Boolean; true when nothing is stored.
  bool active() const;

  /// Stores the installation identifier as text.
  void setUID(std::string uid);
  /// Stores the display template as text.
  void setDisplayTag(std::string displayTag);
  /// Stores the display template's placeholder as text.
  void setDisplayTagMacro(std::string displayTagMacro);
  /// Stores the application key as text.
  void setCachedAppKey(std::string appKey);
  /// Stores the moment as its decimal text ("-" first when negative).
  void setLastConfigAt(std::int64_t lastConfigAt);
  /// Stores the active switch as a Boolean.
  void setActive(bool active);

  /// The value of a stored lastConfigAt text: an optional single '+' or '-', then one or more decimal digits
  /// and nothing else, within the signed 64-bit range; else 0.
  static std::int64_t parseLastConfigAt(std::string_view text);

 private:
  std::shared_ptr<platform::UserDefaults> store_;
};

}  // namespace telvo
