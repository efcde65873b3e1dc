#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace telvo::platform {

/// The host application's bundle, the stand-in for the mobile OS's bundle object: its identifier, the
/// folder its resources live in, and its information dictionary. A plain value; `main()` hands out the
/// process's current one as an immutable shared snapshot.
class Bundle {
 public:
  /// The environment variable that names the process's bundle identifier when the host sets none.
  static constexpr std::string_view kIdentifierVariable = "TELVO_BUNDLE_IDENTIFIER";

  /// A bundle with no identifier, no resource folder and an empty information dictionary.
  Bundle() = default;
  /// A bundle with the given parts; an `infoDictionary` that is not a JSON object counts as empty.
  Bundle(std::optional<std::string> bundleIdentifier, std::optional<std::string> resourcePath,
         nlohmann::json infoDictionary = nlohmann::json::object());

  /// The bundle's identifier, such as "com.example.app", or none.
  const std::optional<std::string>& bundleIdentifier() const noexcept { return bundleIdentifier_; }
  /// The folder that holds the bundle's resources, or none.
  const std::optional<std::string>& resourcePath() const noexcept { return resourcePath_; }
  /// The whole information dictionary (always a JSON object).
  const nlohmann::json& infoDictionary() const noexcept { return infoDictionary_; }
  /// The information-dictionary value for `key`, of any JSON type, or none when the key is absent or null.
  std::optional<nlohmann::json> objectForInfoDictionaryKey(std::string_view key) const;

  /// Sets the identifier.
  void setBundleIdentifier(std::optional<std::string> identifier) { bundleIdentifier_ = std::move(identifier); }
  /// Sets the resource folder.
  void setResourcePath(std::optional<std::string> path) { resourcePath_ = std::move(path); }
  /// Sets one information-dictionary value (a null value removes the key).
  void setInfoDictionaryValue(std::string key, nlohmann::json value);

  /// The bundle that describes the running process when no host has set one: identifier from
  /// `kIdentifierVariable` when it is set and not empty, else none (a plain executable has no identifier,
  /// and a made-up one would hide that); resource folder: the running executable's folder (from
  /// /proc/self/exe), none when it cannot be read; empty information dictionary.
  static Bundle processBundle();

  /// The process's main bundle: the last one given to `setMain`, else `processBundle()` (made on first use).
  /// Safe to call from any thread, also while another thread calls `setMain`; the snapshot returned stays
  /// valid and unchanged for as long as the caller holds it.
  static std::shared_ptr<const Bundle> main();
  /// Replaces the main bundle for every later `main()` call. Hosts call it before starting the kit, since
  /// values read from the bundle at start-up (settings location, device facts) are kept. Any thread.
  static void setMain(Bundle bundle);
  /// Forgets a bundle given to `setMain`; the next `main()` makes `processBundle()` again. Any thread.
  static void resetMain();

  /// Member-wise equality.
  friend bool operator==(const Bundle&, const Bundle&) = default;

 private:
  std::optional<std::string> bundleIdentifier_;
  std::optional<std::string> resourcePath_;
  nlohmann::json infoDictionary_ = nlohmann::json::object();
};

}  // namespace telvo::platform
