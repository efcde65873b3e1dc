/*
 * Works out the local time zone's identifier and its current offset from GMT, with a test override
 * that replaces both. currentIdentifier reads TZ, then the /etc/localtime link, then
 * /etc/timezone, and passes what it found to identifierFromSources, which holds the precedence and
 * parsing rules and so can be checked with plain strings. secondsFromGMT asks the C library
 * through tzset and localtime_r. Both look at the override first, under one mutex.
 */
#include <TelvoAds/platform/foundation/TimeZone.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>

namespace telvo::platform {
namespace {

constexpr std::string_view kUTC = "UTC";

std::mutex overrideMutex;
std::optional<TimeZone::Override> zoneOverride;

// "…/zoneinfo/Europe/Paris" -> "Europe/Paris"; none when the path is not under a zoneinfo folder.
std::optional<std::string_view> zoneUnderZoneinfo(std::string_view path) {
  constexpr std::string_view marker = "zoneinfo/";
  const auto at = path.rfind(marker);
  // The marker must start the path or follow a slash, so "myzoneinfo/" does not match; "zoneinfo/"
  // with nothing after it gives none.
  if (at == std::string_view::npos || (at > 0 && path[at - 1] != '/')) return std::nullopt;
  const std::string_view zone = path.substr(at + marker.size());
  if (zone.empty()) return std::nullopt;
  return zone;
}

std::string_view firstLineTrimmed(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  constexpr std::string_view blanks = " \t\r";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // Blanks are trimmed on both sides: "  Europe/Berlin\r\n" gives "Europe/Berlin".
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::optional<std::string> linkTarget(const char* path) {
  std::string buffer(4096, '\0');
  const ssize_t length = ::readlink(path, buffer.data(), buffer.size());
  // readlink does not terminate the text, and a result that fills the whole buffer may be cut
  // short, so it counts as failure like -1 or 0.
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(length));
  return buffer;
}

std::optional<std::string> fileContents(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string TimeZone::identifierFromSources(std::optional<std::string_view> tz,
                                            std::optional<std::string_view> localtimeLinkTarget,
                                            std::optional<std::string_view> etcTimezone) {
  if (tz) {
    std::string_view value = *tz;
    // A leading ':' is dropped: ":/usr/share/zoneinfo/Asia/Tokyo" gives "Asia/Tokyo", while a
    // value not under zoneinfo, such as "CET-1", is returned as it stands.
    if (!value.empty() && value.front() == ':') value.remove_prefix(1);
    if (value.empty()) return std::string(kUTC);  // An empty TZ selects UTC.
    if (auto zone = zoneUnderZoneinfo(value)) return std::string(*zone);
    return std::string(value);
  }
  if (localtimeLinkTarget) {
    if (auto zone = zoneUnderZoneinfo(*localtimeLinkTarget)) return std::string(*zone);
  }
  if (etcTimezone) {
    if (auto line = firstLineTrimmed(*etcTimezone); !line.empty()) return std::string(line);
  }
  return std::string(kUTC);
}

std::string TimeZone::currentIdentifier() {
  {
    std::lock_guard lock(overrideMutex);
    if (zoneOverride) return zoneOverride->identifier;
  }
  std::optional<std::string_view> tz;
  // A TZ that is set but empty still counts and yields UTC; only an unset TZ moves on to the
  // files.
  if (const char* value = std::getenv("TZ")) tz = value;
  if (tz) return identifierFromSources(tz, std::nullopt, std::nullopt);
  const auto target = linkTarget("/etc/localtime");
  // /etc/timezone is opened only when the link names no zone under a zoneinfo folder.
  if (target && zoneUnderZoneinfo(*target)) return identifierFromSources(std::nullopt, target, std::nullopt);
  return identifierFromSources(std::nullopt, target, fileContents("/etc/timezone"));
}

std::int64_t TimeZone::secondsFromGMT(std::chrono::system_clock::time_point at) {
  {
    std::lock_guard lock(overrideMutex);
    if (zoneOverride) return zoneOverride->secondsFromGMT;
  }
  // localtime_r is not required to look at TZ again; tzset makes a changed zone count.
  ::tzset();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  // tm_gmtoff includes any daylight-saving shift in effect at `at`; a failed conversion gives an
  // offset of 0.
  if (::localtime_r(&seconds, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

void TimeZone::setCurrentForTesting(std::optional<Override> zone) {
  std::lock_guard lock(overrideMutex);
  zoneOverride = std::move(zone);
}

}  // namespace telvo::platform
