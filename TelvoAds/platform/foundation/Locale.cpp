/*
 * Turns POSIX locale names from the environment into language tags and keeps a test override of
 * the preferred-language list. preferredLanguages() returns the override when one is set;
 * otherwise it parses every LANGUAGE entry, falls back to the first set one of LC_ALL, LC_MESSAGES
 * and LANG, and finally to kFallbackLanguage. languageTagFromPosixLocale cuts off the modifier and
 * codeset, splits the rest on '_' or '-', and recases the language, script and region parts.
 */
#include <TelvoAds/platform/foundation/Locale.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace telvo::platform {
namespace {

std::mutex overrideMutex;
std::optional<std::vector<std::string>> languagesOverride;

// These character tests and case maps are ASCII-only, so the result does not depend on the
// process's current C locale.
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool allOf(std::string_view text, bool (*predicate)(char)) {
  return std::all_of(text.begin(), text.end(), predicate);
}

std::string mapped(std::string_view text, char (*transform)(char)) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), transform);
  return result;
}

// Script modifiers that glibc locale names use in place of a script subtag.
std::optional<std::string> scriptFromModifier(std::string_view modifier) {
  if (modifier == "latin") return "Latn";
  if (modifier == "cyrillic") return "Cyrl";
  if (modifier == "devanagari") return "Deva";
  return std::nullopt;
}

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> Locale::languageTagFromPosixLocale(std::string_view name) {
  std::string_view modifier;
  // The modifier is cut first because it follows the codeset: "sr_RS.UTF-8@latin" gives modifier
  // "latin" and name "sr_RS.UTF-8", which the next step cuts to "sr_RS".
  if (const auto at = name.find('@'); at != std::string_view::npos) {
    modifier = name.substr(at + 1);
    name = name.substr(0, at);
  }
  name = name.substr(0, name.find('.'));

  std::vector<std::string_view> parts;
  // An empty name still yields one empty part, so parts.front() below always exists; "zh_Hans_CN"
  // splits into "zh", "Hans", "CN".
  while (true) {
    const auto separator = name.find_first_of("_-");
    parts.push_back(name.substr(0, separator));
    if (separator == std::string_view::npos) break;
    name = name.substr(separator + 1);
  }

  const std::string_view language = parts.front();
  // "C" (one letter) and "POSIX" (five letters) are rejected here, as is an empty name.
  if (language.size() < 2 || language.size() > 3 || !allOf(language, isAsciiLetter)) return std::nullopt;

  std::optional<std::string> script;
  std::optional<std::string> region;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    // A script is taken only before any region, and a region may also be three digits ("419"); any
    // other part ends the scan, so "en_US_POSIX" gives "en-US".
    if (!script && !region && part.size() == 4 && allOf(part, isAsciiLetter)) {
      script = upper(part[0]) + mapped(part.substr(1), lower);
    } else if (!region && ((part.size() == 2 && allOf(part, isAsciiLetter)) ||
                           (part.size() == 3 && allOf(part, isAsciiDigit)))) {
      region = mapped(part, upper);
    } else {
      break;
    }
  }
  // An explicit script subtag wins over the modifier, and an unknown modifier such as "euro" adds
  // nothing: "de_DE@euro" gives "de-DE".
  if (!script) script = scriptFromModifier(modifier);

  std::string tag = mapped(language, lower);
  if (script) tag += "-" + *script;
  if (region) tag += "-" + *region;
  return tag;
}

std::vector<std::string> Locale::preferredLanguages() {
  {
    std::lock_guard lock(overrideMutex);
    // The override is returned as a copy even when it is empty.
    if (languagesOverride) return *languagesOverride;
  }

  std::vector<std::string> languages;
  const auto addTag = [&languages](std::string_view name) {
    auto tag = languageTagFromPosixLocale(name);
    // Repeats are dropped while keeping first-seen order: "en_US:en_GB:en_US" gives "en-US",
    // "en-GB".
    if (tag && std::find(languages.begin(), languages.end(), *tag) == languages.end()) {
      languages.push_back(std::move(*tag));
    }
  };

  if (auto list = environmentValue("LANGUAGE")) {
    std::string_view rest = *list;
    while (true) {
      const auto colon = rest.find(':');
      // Empty entries between colons parse to none and are skipped.
      addTag(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest = rest.substr(colon + 1);
    }
  }
  // The locale variables serve only when the preference list names no usable language.
  if (languages.empty()) {
    // Only the first set variable is read, even if it names no language: LC_ALL="C" with
    // LANG="de_DE" ends in "en", not "de".
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      if (auto value = environmentValue(variable)) {
        addTag(*value);
        break;
      }
    }
  }
  if (languages.empty()) languages.emplace_back(kFallbackLanguage);
  return languages;
}

void Locale::setPreferredLanguagesForTesting(std::optional<std::vector<std::string>> languages) {
  std::lock_guard lock(overrideMutex);
  languagesOverride = std::move(languages);
}

}  // namespace telvo::platform
