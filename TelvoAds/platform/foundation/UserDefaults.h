#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace telvo::platform {

/// A persistent key-value store of typed settings, the stand-in for the mobile OS's user defaults.
///
/// All values live in one JSON file. The file is read once, at the first use of the store; every write that
/// changes a value replaces the whole file atomically (a temporary file of mode 0600 in the same folder,
/// flushed to disk, then renamed over the old one), so a reader of the file never sees half a write and a
/// crash leaves the old or the new file. Writing a value equal to the stored one (same type and value)
/// touches nothing. Values of other types found in the file (arrays, objects, null: the host's own
/// settings) are kept as they are. A file that cannot be read or parsed is renamed aside with a
/// ".corrupt-<time>" suffix and a line in the system log (standard error by default), and the store
/// starts empty; it is never overwritten silently. A failed save is logged there once; the failures of the
/// writes after it are returned but not logged again until a write has saved the file. At the first use, the
/// temporary files of this store's own name that a writer killed mid-write left behind are removed once
/// nothing has written to them for an hour (regular files only; a symbolic link is left alone).
///
/// Thread-safe: any member may be called from any thread at any time. The system log is written with no
/// lock held; writers
/// serialise on the file, readers never wait for disk I/O except at the first load. Two processes writing
/// the same file at once are not coordinated: the last complete write wins.
class UserDefaults {
 public:
  /// Why a value could not be stored or saved.
  struct Error {
    enum class Kind {
      invalidValue,         ///< Not storable in the file (a text or key that is not UTF-8, a non-finite number).
      noLocation,           ///< The store has no file (no home folder found): the value lives in memory only.
      fileSystem,           ///< Creating the folder or writing, flushing or renaming the file failed.
      unreadableFileKept,   ///< The existing file could not be read nor moved aside, so it is not overwritten.
    };
    Kind kind;
    int code = 0;  ///< The errno value behind a file-system failure, else 0.
    std::string localizedDescription;
    std::string debugDescription;
  };

  /// The name of the settings file inside its folder.
  static constexpr std::string_view kFileName = "defaults.json";

  /// A store kept in the file at `filePath` (read at first use; the folder is made with mode 0700 at the
  /// first write). An empty path gives a store that lives in memory only; its writes report `noLocation`.
  explicit UserDefaults(std::filesystem::path filePath);
  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  /// The process's standard store: the last one given to `setStandard`, else a store at
  /// `standardFilePath()` made on first use (the main bundle is read then). Any thread.
  static std::shared_ptr<UserDefaults> standard();
  /// Replaces the standard store for every later `standard()` call; `nullptr` makes the next call build
  /// the default store again. Holders of the previous store keep using it. Any thread.
  static void setStandard(std::shared_ptr<UserDefaults> store);
  /// Where the standard store keeps its file: $XDG_CONFIG_HOME (when absolute; else ~/.config), then a
  /// folder named after the main bundle's identifier, or the executable's name when there is none, then
  /// `kFileName`. None when no home folder can be found.
  static std::optional<std::filesystem::path> standardFilePath();
  /// A single path component made from outside text (a bundle identifier, a program name): characters
  /// other than ASCII letters, digits, '.', '-' and '_' become '_', and at most 255 bytes are kept; none for
  /// a name that would still not be a plain folder name ("", ".", "..").
  static std::optional<std::string> safeFolderName(std::string_view name);

  /// The file behind the store; empty for a memory-only store.
  const std::filesystem::path& filePath() const noexcept { return filePath_; }

  /// Whether `key` holds a value of any type (a JSON null counts as no value).
  bool hasObjectForKey(std::string_view key) const;
  /// The value stored under `key` as it is in the file, or none (also for null).
  std::optional<nlohmann::json> objectForKey(std::string_view key) const;
  /// The value as text: a text as itself; a number as its decimal text (an integer as its digits, a
  /// floating-point number in the shortest form that reads back the same, with an exponent only from 1e17
  /// or below 1e-5); a Boolean as "1" or "0"; anything else, or no value, as none.
  std::optional<std::string> stringForKey(std::string_view key) const;
  /// The value as a Boolean: a Boolean as itself; a number true when not zero; a text true when, after
  /// leading blanks, an optional sign and leading zeros, it starts with 'Y', 'y', 'T', 't' or a digit 1-9
  /// ("YES", "true", "1", " +007"); anything else, or no value, false.
  bool boolForKey(std::string_view key) const;
  /// The value as an integer: a Boolean as 1 or 0; an integer as itself, limited to the int64 range; a
  /// floating-point number truncated toward zero and limited; a text by its leading decimal integer
  /// (after blanks and an optional sign, limited; 0 when there is none); anything else, or no value, 0.
  std::int64_t integerForKey(std::string_view key) const;
  /// The value as a floating-point number: a Boolean as 1 or 0; a number as itself; a text by its leading
  /// decimal number (0 when there is none or it is out of range); anything else, or no value, 0.
  double doubleForKey(std::string_view key) const;

  /// Stores a text under `key`, replacing any value. Returns why it could not be saved, if so; except
  /// for `invalidValue` the value is kept in memory all the same and saved with a later write.
  std::optional<Error> setString(std::string_view key, std::string value);
  /// Stores an integer under `key`, replacing any value. Errors as for `setString`.
  std::optional<Error> setInteger(std::string_view key, std::int64_t value);
  /// Stores a floating-point number under `key`, replacing any value; a non-finite one is refused with
  /// `invalidValue` (the file format cannot hold it). Errors as for `setString`.
  std::optional<Error> setDouble(std::string_view key, double value);
  /// Stores a Boolean under `key`, replacing any value. Errors as for `setString`.
  std::optional<Error> setBool(std::string_view key, bool value);

 private:
  std::optional<Error> store(std::string_view key, nlohmann::json value);
  // Reads the file at first use; returns a line to log (after mutex_ is released). Requires mutex_.
  std::optional<std::string> loadIfNeeded() const;
  // Applies `reading` to the value under `key` (or gives `absent`), loading first.
  template <typename Result, typename Reading>
  Result read(std::string_view key, Result absent, Reading reading) const;
  std::optional<Error> writeFile(const std::string& contents, std::uint64_t generation);

  const std::filesystem::path filePath_;

  mutable std::mutex mutex_;  // Guards the members below it, up to fileMutex_.
  mutable bool loaded_ = false;
  mutable nlohmann::json values_ = nlohmann::json::object();
  mutable std::optional<std::string> keptFileReason_;  // Set when an unreadable file could not be moved aside.
  std::uint64_t generation_ = 0;               // Bumped by every change that must reach the file.
  std::uint64_t lastOutcomeGeneration_ = 0;    // The newest generation whose write has finished.
  bool unsavedChanges_ = false;                // The newest finished write failed: memory is ahead of the file.
  bool saveFailureLogged_ = false;             // The last write to finish failed and a failure has been logged.

  std::mutex fileMutex_;  // Serialises writers on the file; guards writtenGeneration_.
  std::uint64_t writtenGeneration_ = 0;
};

}  // namespace telvo::platform
