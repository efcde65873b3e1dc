/*
 * Keeps every setting in one JSON object held in memory and mirrored to a single file. The first
 * read or write under `mutex_` loads the file through `loadIfNeeded`, moving aside a file it
 * cannot read or parse. Reads go through `read`, which applies a per-type conversion lambda to the
 * found value. Writes go through `store`: under `mutex_` it changes memory, dumps a snapshot and
 * numbers it with a generation; then `writeFile`, holding only `fileMutex_`, replaces the file by
 * way of a temporary file and a rename, and skips snapshots that a newer write has already
 * covered. Log lines are gathered under the locks and written only after they are released.
 */
#include <TelvoAds/platform/foundation/UserDefaults.h>

#include <TelvoAds/platform/foundation/Bundle.h>
#include <TelvoAds/platform/foundation/SystemLog.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

namespace telvo::platform {
namespace {

using json = nlohmann::json;
using Error = UserDefaults::Error;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// A write takes its temporary file from creation to rename in well under a second, a few seconds on a disk that
// struggles with the flush; an hour without a write means its writer is gone.
constexpr std::chrono::hours kStaleTemporaryAge{1};

std::mutex standardMutex;
std::shared_ptr<UserDefaults> standardStore;  // Guarded by standardMutex.

void logLine(const std::string& message) { SystemLog::write("UserDefaults: " + message); }

std::string errnoText(int code) {
  std::array<char, 256> buffer{};
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(code, buffer.data(), buffer.size());
  return text != nullptr ? text : "unknown error";
}

// The user-facing text is the same for every file-system failure; the debug text names the step
// and path, then the errno text, as in "cannot write <path>.tmp-ab12CD: No space left on device".
Error fileSystemError(int code, const std::string& what) {
  return Error{Error::Kind::fileSystem, code, "The settings could not be saved.", what + ": " + errnoText(code)};
}

// Relies on nlohmann's dump, with its default strict error handler, throwing `type_error` on a
// string that is not valid UTF-8.
bool isUtf8(std::string_view text) {
  try {
    (void)json(text).dump();
    return true;
  } catch (const json::type_error&) {
    return false;
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view withoutLeadingBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  return text;
}

// Shortest text that reads back to the same double, in fixed notation for moderate magnitudes
// (a whole number up to 1e17 reads as its digits), in scientific notation otherwise.
std::string doubleText(double value) {
  // 64 bytes hold the longest output, such as a fixed form of a value just above 1e-5 with 17
  // significant digits.
  std::array<char, 64> buffer{};
  const double magnitude = std::fabs(value);
  // Examples: 3.0 gives "3", 1e-5 gives "0.00001", 1e-6 gives "1e-06", and 1e17 gives "1e+17".
  // Zero takes the fixed form, so -0.0 gives "-0".
  const bool fixed = magnitude == 0 || (magnitude >= 1e-5 && magnitude < 1e17);
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    fixed ? std::chars_format::fixed : std::chars_format::scientific);
  return std::string(buffer.data(), result.ptr);
}

bool isInteger(const json& value) { return value.is_number_integer(); }  // Signed or unsigned.

std::int64_t clampedInteger(const json& value) {
  // An unsigned value above the int64 range saturates, so 18446744073709551615 reads as
  // 9223372036854775807.
  if (value.is_number_unsigned()) {
    const auto unsignedValue = value.get<std::uint64_t>();
    return unsignedValue > static_cast<std::uint64_t>(kInt64Max) ? kInt64Max : static_cast<std::int64_t>(unsignedValue);
  }
  return value.get<std::int64_t>();
}

std::int64_t clampedTruncation(double value) {
  // Once NaN and the two ends are handled, the value lies strictly inside (-2^63, 2^63), so the
  // cast is defined and truncates toward zero: 2.9 gives 2, and -2.9 gives -2.
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  if (value >= 9223372036854775808.0) return kInt64Max;
  if (value <= -9223372036854775808.0) return kInt64Min;
  return static_cast<std::int64_t>(value);
}

// Same JSON type (signed and unsigned integers are one type) and same value.
bool sameValue(const json& a, const json& b) {
  if (isInteger(a) && isInteger(b)) {
    // Mixed signedness compares by value: signed 5 equals unsigned 5, but signed -1 never equals
    // unsigned 18446744073709551615, although the bits are the same.
    if (a.is_number_unsigned() != b.is_number_unsigned()) {
      const json& unsignedOne = a.is_number_unsigned() ? a : b;
      const json& signedOne = a.is_number_unsigned() ? b : a;
      const auto signedValue = signedOne.get<std::int64_t>();
      return signedValue >= 0 && static_cast<std::uint64_t>(signedValue) == unsignedOne.get<std::uint64_t>();
    }
    return a == b;
  }
  if (a.is_number_float() && b.is_number_float()) {
    const double x = a.get<double>();
    const double y = b.get<double>();
    // 0.0 and -0.0 compare equal as doubles, so the sign is checked too; storing -0.0 over 0.0
    // therefore writes the file.
    return x == y && std::signbit(x) == std::signbit(y);
  }
  // An integer and a float never match, so 1 and 1.0 differ, and storing one over the other is a
  // change.
  if (a.type() != b.type()) return false;
  return (a.is_string() || a.is_boolean()) && a == b;
}

// Examples: " -12abc" gives -12, "abc" or "+" gives 0, and "99999999999999999999" gives
// 9223372036854775807.
std::int64_t leadingInteger(std::string_view text) {
  text = withoutLeadingBlanks(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Accumulate toward the sign so that the most negative value fits.
  std::int64_t result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    const int digit = c - '0';
    if (negative) {
      // The guard relies on division truncating toward zero. For "-9223372036854775808", the last
      // step has result -922337203685477580 and digit 8; the bound is also -922337203685477580, so
      // the step proceeds and gives exactly kInt64Min. With digit 9, the bound is
      // -922337203685477579, so the function returns kInt64Min.
      if (result < (kInt64Min + digit) / 10) return kInt64Min;
      result = result * 10 - digit;
    } else {
      if (result > (kInt64Max - digit) / 10) return kInt64Max;
      result = result * 10 + digit;
    }
  }
  return result;
}

// The sign is removed here, so "+1.5" is taken; "--5" fails the start check and gives 0.
// from_chars takes the longest prefix: "3.5kg" gives 3.5, "-.5" gives -0.5, and "1e400" is out of
// range, so it gives 0.
double leadingDouble(std::string_view text) {
  text = withoutLeadingBlanks(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Digits or a point must come first: from_chars would also take "inf" and "nan".
  const bool startsNumber = !text.empty() && ((text[0] >= '0' && text[0] <= '9') ||
                                              (text[0] == '.' && text.size() > 1 && text[1] >= '0' && text[1] <= '9'));
  if (!startsNumber) return 0;
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (result.ec != std::errc()) return 0;
  return negative ? -value : value;
}

// Examples: " +007" gives true, "-1" gives true, "0" and "000" give false after the zeros are
// removed, and "no" gives false.
bool textBoolValue(std::string_view text) {
  text = withoutLeadingBlanks(text);
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  while (!text.empty() && text.front() == '0') text.remove_prefix(1);
  if (text.empty()) return false;
  const char c = text.front();
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// Only works where /proc/self/exe exists; elsewhere it gives none and the caller moves on to the
// next folder name.
std::optional<std::string> executableName() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return executable.filename().string();
}

// Only an absolute value of an environment variable is used; a relative XDG_CONFIG_HOME falls back
// to HOME, then to the password entry. If that entry does not fit the 16384-byte buffer,
// getpwuid_r fails and there is no home.
std::optional<std::filesystem::path> configHome() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".config";
  }
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir) / ".config";
  }
  return std::nullopt;
}

// Makes each missing folder of `folder` with mode 0700; existing ones are left as they are.
std::optional<Error> makeFolders(const std::filesystem::path& folder) {
  struct stat status {};
  if (::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return std::nullopt;
  std::filesystem::path partial;
  // Builds the path one component at a time, from the root down. EEXIST is accepted even when the
  // existing entry is a file; the next mkdir then fails, or the stat below reports ENOTDIR.
  for (const auto& component : folder) {
    partial /= component;
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return fileSystemError(errno, "cannot create the folder " + partial.string());
  }
  if (::stat(folder.c_str(), &status) != 0) return fileSystemError(errno, "cannot use the folder " + folder.string());
  if (!S_ISDIR(status.st_mode)) return fileSystemError(ENOTDIR, "cannot use the folder " + folder.string());
  return std::nullopt;
}

std::optional<Error> writeAll(int descriptor, const std::string& contents, const std::string& path) {
  std::size_t written = 0;
  // write may accept fewer bytes than asked, so the loop goes on from where it stopped; an
  // interrupted call is retried.
  while (written < contents.size()) {
    const ssize_t result = ::write(descriptor, contents.data() + written, contents.size() - written);
    if (result < 0) {
      if (errno == EINTR) continue;
      return fileSystemError(errno, "cannot write " + path);
    }
    written += static_cast<std::size_t>(result);
  }
  return std::nullopt;
}

// Reads the whole file; none with errno set when it cannot be read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return std::nullopt;
  std::string contents;
  std::array<char, 16384> buffer{};
  while (true) {
    const ssize_t result = ::read(descriptor, buffer.data(), buffer.size());
    if (result == 0) break;
    if (result < 0) {
      if (errno == EINTR) continue;
      // errno is saved across close so the caller can still test the read failure, such as ENOENT
      // in `loadIfNeeded`.
      const int code = errno;
      ::close(descriptor);
      errno = code;
      return std::nullopt;
    }
    contents.append(buffer.data(), static_cast<std::size_t>(result));
  }
  ::close(descriptor);
  return contents;
}

std::string timeSuffix() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::array<char, 32> buffer{};
  // A 16-character UTF time stamp: year, month, day, 'T', hours, minutes, seconds, 'Z'.
  const std::size_t length = std::strftime(buffer.data(), buffer.size(), "%Y%m%dT%H%M%SZ", &utc);
  return std::string(buffer.data(), length);
}

// Renames `path` to a free "<path>.corrupt-<time>[-n]" name; the new path, or none with errno set.
std::optional<std::filesystem::path> moveAside(const std::filesystem::path& path) {
  const std::string base = path.string() + ".corrupt-" + timeSuffix();
  // Tries the base name, then "-1" up to "-99". It stops at the first name lstat finds free, and a
  // failed rename ends the search with errno from rename.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    struct stat status {};
    if (::lstat(candidate.c_str(), &status) == 0) continue;
    if (::rename(path.c_str(), candidate.c_str()) == 0) return std::filesystem::path(candidate);
    return std::nullopt;
  }
  errno = EEXIST;
  return std::nullopt;
}

bool isTemporarySuffix(std::string_view suffix) {
  // mkostemp fills the six X's with ASCII letters and digits.
  return suffix.size() == 6 && std::all_of(suffix.begin(), suffix.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
}

// A process that dies between making its temporary file and renaming it leaves the temporary behind, and nothing
// else ever removes it. Removes only names of this store's own pattern, only regular files of this user (a
// symbolic link is neither followed nor removed), and only when nothing has written to them for a while: another
// process sharing the settings file may be in the middle of a write of its own, which would then fail its rename.
// Best effort: whatever cannot be removed stays.
void removeStaleTemporaries(const std::filesystem::path& filePath) {
  const std::string prefix = filePath.filename().string() + ".tmp-";
  const std::filesystem::path folder = filePath.parent_path();
  // The folder descriptor anchors fstatat and unlinkat, so every check and removal is made in the
  // folder that was listed.
  const int folderDescriptor = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderDescriptor < 0) return;
  DIR* const directory = ::fdopendir(folderDescriptor);
  if (directory == nullptr) {
    ::close(folderDescriptor);
    return;
  }
  // Names are gathered before any removal, so the folder is not changed while readdir walks it.
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view name(entry->d_name);
    if (name.starts_with(prefix) && isTemporarySuffix(name.substr(prefix.size()))) candidates.emplace_back(name);
  }
  // A file is old enough when its modification time is at or before one hour ago.
  const auto staleBefore = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - kStaleTemporaryAge);
  for (const auto& name : candidates) {
    struct stat status {};
    if (::fstatat(folderDescriptor, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || status.st_mtime > staleBefore) continue;
    ::unlinkat(folderDescriptor, name.c_str(), 0);
  }
  ::closedir(directory);  // Closes folderDescriptor too.
}

}  // namespace

// Nothing is read here; the file is loaded at the first read or write.
UserDefaults::UserDefaults(std::filesystem::path filePath) : filePath_(std::move(filePath)) {}

UserDefaults::~UserDefaults() = default;

std::shared_ptr<UserDefaults> UserDefaults::standard() {
  std::lock_guard lock(standardMutex);
  // With no home folder, the path is empty, and the standard store lives in memory only.
  if (!standardStore) standardStore = std::make_shared<UserDefaults>(standardFilePath().value_or(std::filesystem::path()));
  return standardStore;
}

void UserDefaults::setStandard(std::shared_ptr<UserDefaults> store) {
  std::lock_guard lock(standardMutex);
  standardStore.swap(store);
  // Swapped rather than assigned: the previous store is released in `store`'s destructor, after the lock.
}

std::optional<std::string> UserDefaults::safeFolderName(std::string_view name) {
  std::string result;
  // Truncates to 255 bytes before mapping, and maps each byte separately: "com.example app" gives
  // "com.example_app", and "é" gives "__".
  for (const char c : name.substr(0, 255)) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '-' || c == '_';
    result += allowed ? c : '_';
  }
  if (result.empty() || result == "." || result == "..") return std::nullopt;
  return result;
}

std::optional<std::filesystem::path> UserDefaults::standardFilePath() {
  auto home = configHome();
  if (!home) return std::nullopt;
  std::optional<std::string> folder;
  if (const auto& identifier = Bundle::main()->bundleIdentifier()) folder = safeFolderName(*identifier);
  if (!folder) {
    if (auto program = executableName()) folder = safeFolderName(*program);
  }
  // "TelvoAds" is used when there is no bundle identifier and no executable name, or when both are
  // rejected.
  return *home / folder.value_or("TelvoAds") / kFileName;
}

std::optional<std::string> UserDefaults::loadIfNeeded() const {
  if (loaded_) return std::nullopt;
  // Set before any work, so a missing or broken file is handled once, not again at every call.
  loaded_ = true;
  if (filePath_.empty()) return std::nullopt;
  removeStaleTemporaries(filePath_);

  std::string reason;
  if (auto contents = readWholeFile(filePath_)) {
    json parsed = json::parse(*contents, nullptr, /*allow_exceptions=*/false);
    // Valid JSON that is not an object, such as "[1]", is treated like a broken file.
    if (parsed.is_object()) {
      values_ = std::move(parsed);
      return std::nullopt;
    }
    reason = parsed.is_discarded() ? "it is not valid JSON" : "it does not hold a JSON object";
  } else {
    // No such file (also when a folder on the way is missing or is a file): no settings yet.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    // Any other error, such as EACCES, also sends the file aside, so it is never overwritten with
    // the empty store.
    reason = errnoText(errno);
  }

  if (auto movedTo = moveAside(filePath_)) {
    return "the settings file " + filePath_.string() + " could not be read (" + reason + "); moved it to " +
           movedTo->string() + " and starting with empty settings.";
  }
  const std::string moveFailure = errnoText(errno);
  // Once this is set, `store` refuses to save with `unreadableFileKept`, so the unreadable file
  // stays as it is.
  keptFileReason_ = "the settings file " + filePath_.string() + " could not be read (" + reason +
                    ") nor moved aside (" + moveFailure + ")";
  return *keptFileReason_ + "; starting with empty settings and leaving the file untouched.";
}

template <typename Result, typename Reading>
Result UserDefaults::read(std::string_view key, Result absent, Reading reading) const {
  std::optional<std::string> notice;
  Result result = absent;
  {
    std::lock_guard lock(mutex_);
    notice = loadIfNeeded();
    // `reading` runs under the lock, on the value in place; the log line is written only after the
    // lock is released.
    if (const auto found = values_.find(key); found != values_.end()) result = reading(*found);
  }
  if (notice) logLine(*notice);
  return result;
}

bool UserDefaults::hasObjectForKey(std::string_view key) const {
  // A key whose value is null reports no value.
  return read(key, false, [](const json& value) { return !value.is_null(); });
}

std::optional<nlohmann::json> UserDefaults::objectForKey(std::string_view key) const {
  return read(key, std::optional<json>(), [](const json& value) {
    return value.is_null() ? std::nullopt : std::optional<json>(value);
  });
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
  return read(key, std::optional<std::string>(), [](const json& value) -> std::optional<std::string> {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
    // Unsigned is tested before signed because is_number_integer is true for both.
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    if (value.is_number_float()) return doubleText(value.get<double>());
    return std::nullopt;
  });
}

bool UserDefaults::boolForKey(std::string_view key) const {
  return read(key, false, [](const json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
    if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
    // Both 0.0 and -0.0 give false.
    if (value.is_number_float()) return value.get<double>() != 0;
    if (value.is_string()) return textBoolValue(value.get_ref<const std::string&>());
    return false;
  });
}

std::int64_t UserDefaults::integerForKey(std::string_view key) const {
  return read(key, std::int64_t{0}, [](const json& value) -> std::int64_t {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (isInteger(value)) return clampedInteger(value);
    // 3.9 gives 3; a text such as "42px" gives 42 on the line below.
    if (value.is_number_float()) return clampedTruncation(value.get<double>());
    if (value.is_string()) return leadingInteger(value.get_ref<const std::string&>());
    return 0;
  });
}

double UserDefaults::doubleForKey(std::string_view key) const {
  return read(key, 0.0, [](const json& value) -> double {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // Converts integers too; an int64 beyond 2^53 may lose precision.
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return leadingDouble(value.get_ref<const std::string&>());
    return 0;
  });
}

std::optional<UserDefaults::Error> UserDefaults::setString(std::string_view key, std::string value) {
  if (!isUtf8(value)) {
    return Error{Error::Kind::invalidValue, 0, "The setting could not be stored.",
                 "the text for key \"" + json(key).dump(-1, ' ', false, json::error_handler_t::replace) +
                     "\" is not valid UTF-8"};
  }
  return store(key, json(std::move(value)));
}

std::optional<UserDefaults::Error> UserDefaults::setInteger(std::string_view key, std::int64_t value) {
  return store(key, json(value));
}

std::optional<UserDefaults::Error> UserDefaults::setDouble(std::string_view key, double value) {
  // JSON has no literal for NaN or infinity; nlohmann would write them as null, and the value
  // would read back as absent.
  if (!std::isfinite(value)) {
    return Error{Error::Kind::invalidValue, 0, "The setting could not be stored.",
                 "a non-finite number cannot be stored in the settings file"};
  }
  return store(key, json(value));
}

std::optional<UserDefaults::Error> UserDefaults::setBool(std::string_view key, bool value) {
  return store(key, json(value));
}

std::optional<UserDefaults::Error> UserDefaults::store(std::string_view key, nlohmann::json value) {
  if (!isUtf8(key)) {
    return Error{Error::Kind::invalidValue, 0, "The setting could not be stored.", "the key is not valid UTF-8"};
  }
  std::string contents;
  std::uint64_t generation = 0;
  std::optional<std::string> notice;
  std::optional<Error> unsaved;
  {
    std::lock_guard lock(mutex_);
    notice = loadIfNeeded();
    const auto found = values_.find(key);
    // Nothing to do when the value is already stored and on disk; after a failed write it is written again.
    if (found != values_.end() && sameValue(*found, value) && !unsavedChanges_) return std::nullopt;
    // Memory changes before any save is tried, so readers see the value even when the save fails.
    values_[std::string(key)] = std::move(value);
    if (filePath_.empty()) {
      unsaved = Error{Error::Kind::noLocation, 0, "The settings could not be saved.",
                      "no folder for the settings file was found (no home folder); the value is kept in memory only"};
    } else if (keptFileReason_) {
      unsaved = Error{Error::Kind::unreadableFileKept, 0, "The settings could not be saved.",
                      *keptFileReason_ + "; the value is kept in memory only"};
    } else {
      // The snapshot is dumped under the lock, so the file always gets a consistent state tagged
      // with its generation.
      contents = values_.dump(2) + "\n";
      generation = ++generation_;
    }
    if (unsaved) unsavedChanges_ = true;
  }
  if (notice) logLine(*notice);
  if (unsaved) return unsaved;

  // Written without `mutex_`, so readers do not wait on disk I/O; only `fileMutex_` is held
  // inside.
  auto error = writeFile(contents, generation);
  bool report = false;
  {
    std::lock_guard lock(mutex_);
    // Only the newest finished write decides `unsavedChanges_`. If write 4 succeeds before write 3
    // ends, write 3's result is ignored, because snapshot 4 already holds change 3.
    if (generation > lastOutcomeGeneration_) {
      lastOutcomeGeneration_ = generation;
      unsavedChanges_ = error.has_value();
    }
    // A folder that cannot be written fails every write of a start-up alike: one line says it.
    report = error && !saveFailureLogged_;
    // A success clears the flag, so the next failure is logged again.
    saveFailureLogged_ = error.has_value();
  }
  if (report) logLine(error->debugDescription);
  return error;
}

std::optional<UserDefaults::Error> UserDefaults::writeFile(const std::string& contents, std::uint64_t generation) {
  std::lock_guard lock(fileMutex_);
  // A writer that got here later with a newer snapshot has already saved this change too.
  if (generation <= writtenGeneration_) return std::nullopt;

  const std::filesystem::path folder = filePath_.parent_path();
  if (!folder.empty()) {
    if (auto error = makeFolders(folder)) return error;
  }

  std::string temporary = filePath_.string() + ".tmp-XXXXXX";
  // mkostemp replaces the six X's of `temporary` in place with the unique name it created.
  const int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (descriptor < 0) return fileSystemError(errno, "cannot create a temporary file beside " + filePath_.string());

  std::optional<Error> error;
  // The mode is set explicitly, so the file is readable only by its owner whatever mode mkostemp
  // used.
  if (::fchmod(descriptor, 0600) != 0) error = fileSystemError(errno, "cannot set the mode of " + temporary);
  if (!error) error = writeAll(descriptor, contents, temporary);
  if (!error && ::fsync(descriptor) != 0) error = fileSystemError(errno, "cannot flush " + temporary);
  // The descriptor is closed even after an earlier failure; a close error is reported only when
  // nothing failed before it.
  if (::close(descriptor) != 0 && !error) error = fileSystemError(errno, "cannot close " + temporary);
  if (!error && ::rename(temporary.c_str(), filePath_.c_str()) != 0) {
    error = fileSystemError(errno, "cannot replace " + filePath_.string());
  }
  if (error) {
    ::unlink(temporary.c_str());
    return error;
  }

  // Make the rename itself durable; the data is already safe in either file, so a failure here is not reported.
  if (const int folderDescriptor = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      folderDescriptor >= 0) {
    ::fsync(folderDescriptor);
    ::close(folderDescriptor);
  }
  // Advances only on success, so a later snapshot replaces the file again after a failed
  // generation.
  writtenGeneration_ = generation;
  return std::nullopt;
}

}  // namespace telvo::platform
