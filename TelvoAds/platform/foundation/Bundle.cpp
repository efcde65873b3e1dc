/*
 * Keeps one process-wide main bundle behind a mutex, builds a default one from the environment and
 * the running executable's location, and lets hosts replace or clear it. main() makes the default
 * through processBundle() on first use, and setMain and resetMain swap the shared pointer. Bundles
 * are const once shared, so only the pointer needs the lock, and a caller holding an earlier
 * snapshot keeps it unchanged after a swap.
 */
#include <TelvoAds/platform/foundation/Bundle.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace telvo::platform {
namespace {

std::mutex mainMutex;
std::shared_ptr<const Bundle> mainBundle;  // Guarded by mainMutex; empty until first use or after resetMain.

std::optional<std::string> executableFolder() {
  std::error_code error;
  // The error_code overload reports a failed link read through `error` instead of throwing, and a
  // path with no parent also yields none.
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !executable.has_parent_path()) return std::nullopt;
  return executable.parent_path().string();
}

}  // namespace

Bundle::Bundle(std::optional<std::string> bundleIdentifier, std::optional<std::string> resourcePath,
               nlohmann::json infoDictionary)
    : bundleIdentifier_(std::move(bundleIdentifier)),
      resourcePath_(std::move(resourcePath)),
      infoDictionary_(infoDictionary.is_object() ? std::move(infoDictionary) : nlohmann::json::object()) {}

std::optional<nlohmann::json> Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  const auto found = infoDictionary_.find(key);
  // A key stored with a JSON null reads as absent, matching setInfoDictionaryValue, which erases
  // the key on null.
  if (found == infoDictionary_.end() || found->is_null()) return std::nullopt;
  return *found;
}

void Bundle::setInfoDictionaryValue(std::string key, nlohmann::json value) {
  if (value.is_null()) {
    infoDictionary_.erase(key);
  } else {
    infoDictionary_[std::move(key)] = std::move(value);
  }
}

Bundle Bundle::processBundle() {
  std::optional<std::string> identifier;
  if (const char* value = std::getenv(std::string(kIdentifierVariable).c_str()); value != nullptr && *value != '\0') {
    identifier = value;
  }
  return Bundle(std::move(identifier), executableFolder());
}

std::shared_ptr<const Bundle> Bundle::main() {
  std::lock_guard lock(mainMutex);
  // Building under the lock means racing first callers all get the same snapshot.
  if (!mainBundle) mainBundle = std::make_shared<const Bundle>(processBundle());
  return mainBundle;
}

void Bundle::setMain(Bundle bundle) {
  // The shared copy is made before locking, so the locked part is only a pointer swap.
  auto replacement = std::make_shared<const Bundle>(std::move(bundle));
  std::lock_guard lock(mainMutex);
  mainBundle.swap(replacement);
  // The previous bundle is released after the lock, in `replacement`'s destructor.
}

void Bundle::resetMain() {
  // Declared before the lock_guard, so it is destroyed after the unlock and the old bundle is
  // freed outside the mutex.
  std::shared_ptr<const Bundle> previous;
  std::lock_guard lock(mainMutex);
  mainBundle.swap(previous);
}

}  // namespace telvo::platform
