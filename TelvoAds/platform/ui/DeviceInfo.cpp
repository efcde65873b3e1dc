/*
 * Reports the operating system version and a device kind, each replaceable by an override stored
 * under one mutex. systemVersion first tries the override, then VERSION_ID parsed from the first
 * os-release file that exists, then the kernel release from uname, then "unknown". model falls
 * back from its override to uname's system name, then to "Linux". The override setters take
 * nullopt to restore the system reading.
 */
#include <TelvoAds/platform/ui/DeviceInfo.h>

#include <sys/utsname.h>

#include <fstream>
#include <iterator>
#include <mutex>

namespace telvo::platform {
namespace {

// Guards both overrides, so readers and setters may run on any thread.
std::mutex overridesMutex;
std::optional<std::string> systemVersionOverride;
std::optional<std::string> modelOverride;

// Reads the whole file as raw bytes. Returns none when the file cannot be opened, which is what
// lets the caller try the next path.
std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Strips spaces, tabs and carriage returns, so CRLF lines parse like LF lines. An all-blank line
// becomes empty.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\r";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// os-release values follow shell quoting: bare, in single quotes, or in double quotes with backslash escapes.
std::string unquoted(std::string_view value) {
  // Single quotes allow no escapes: the contents are kept verbatim.
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
    std::string result;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // A backslash is dropped and the next character kept as is, so the quoted text a\"b gives
      // a"b. A trailing lone backslash is kept.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      result += value[i];
    }
    return result;
  }
  return std::string(value);
}

}  // namespace

// Returns the first VERSION_ID line found. A value that is empty after unquoting, such as
// VERSION_ID="", gives none rather than an empty string.
std::optional<std::string> DeviceInfo::versionIdFromOsRelease(std::string_view contents) {
  constexpr std::string_view key = "VERSION_ID=";
  while (!contents.empty()) {
    const auto end = contents.find('\n');
    const std::string_view line = trimmed(contents.substr(0, end));
    contents = end == std::string_view::npos ? std::string_view{} : contents.substr(end + 1);
    // The key must begin the trimmed line, so leading blanks are allowed but a line such as
    // MY_VERSION_ID= does not match.
    if (line.substr(0, key.size()) != key) continue;
    std::string value = unquoted(line.substr(key.size()));
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::string DeviceInfo::systemVersion() {
  {
    std::lock_guard lock(overridesMutex);
    if (systemVersionOverride) return *systemVersionOverride;
  }
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto contents = readFile(path)) {
      if (auto version = versionIdFromOsRelease(*contents)) return *version;
      break;  // The first file that exists is the authoritative one.
    }
  }
  utsname names{};
  // The kernel release is used only when no os-release file gave a version.
  if (uname(&names) == 0 && names.release[0] != '\0') return names.release;
  return "unknown";
}

std::string DeviceInfo::model() {
  {
    std::lock_guard lock(overridesMutex);
    if (modelOverride) return *modelOverride;
  }
  utsname names{};
  if (uname(&names) == 0 && names.sysname[0] != '\0') return names.sysname;
  return "Linux";
}

void DeviceInfo::setSystemVersion(std::optional<std::string> version) {
  std::lock_guard lock(overridesMutex);
  systemVersionOverride = std::move(version);
}

void DeviceInfo::setModel(std::optional<std::string> model) {
  std::lock_guard lock(overridesMutex);
  modelOverride = std::move(model);
}

}  // namespace telvo::platform
