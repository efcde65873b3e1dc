#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telvo::platform {

/// The user's language preferences, the stand-in for the mobile OS's locale object.
/// All members are static and safe to call from any thread (the environment must not be changed
/// concurrently, as for any getenv reader).
class Locale {
 public:
  /// The language used when the environment names none (unset, empty, "C" or "POSIX"): English, the
  /// language of the C locale's own messages; no region is claimed because none was given.
  static constexpr std::string_view kFallbackLanguage = "en";

  /// The user's preferred languages as language tags ("en-US", "zh-Hans-CN", "de"), most preferred first,
  /// without repeats; never empty. Read on every call from LANGUAGE (a colon-separated list), else the first
  /// of LC_ALL, LC_MESSAGES and LANG that is set and not empty; entries that name no language ("C", "POSIX",
  /// malformed ones) are skipped, and `kFallbackLanguage` stands in when none is left.
  /// A list set with `setPreferredLanguagesForTesting` wins.
  static std::vector<std::string> preferredLanguages();

  /// Replaces the answer of `preferredLanguages()` (the list may be empty); `std::nullopt` returns to the
  /// environment's answer.
  static void setPreferredLanguagesForTesting(std::optional<std::vector<std::string>> languages);

  /// The language tag of one POSIX locale name ("en_US.UTF-8" -> "en-US", "sr_RS@latin" -> "sr-Latn-RS",
  /// "zh_Hans_CN" -> "zh-Hans-CN"), or none for "C", "POSIX" and names that do not start with a 2 or 3
  /// letter language code. Parts after the region are dropped.
  static std::optional<std::string> languageTagFromPosixLocale(std::string_view name);

  Locale() = delete;
};

}  // namespace telvo::platform
