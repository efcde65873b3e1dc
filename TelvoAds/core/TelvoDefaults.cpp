/*
 * Maps each of the kit's settings to its key in the wrapped user-defaults store, reading and
 * writing straight through with no caching. Text settings go in and out unchanged. The active
 * switch falls back to true when its key is absent. The last-fetch moment is written as decimal
 * text and read back through parseLastConfigAt, so anything unreadable yields 0.
 */
#include <TelvoAds/core/TelvoDefaults.h>

#include <charconv>

namespace telvo {

TelvoDefaults::TelvoDefaults() : store_(platform::UserDefaults::standard()) {}

// Because a null argument falls back here, the accessors below use store_ without a null check of
// their own.
TelvoDefaults::TelvoDefaults(std::shared_ptr<platform::UserDefaults> store)
    : store_(store ? std::move(store) : platform::UserDefaults::standard()) {}

// A missing key becomes the empty text, so callers cannot tell it apart from a stored empty
// identifier; the other text getters keep the optional.
std::string TelvoDefaults::uid() const { return store_->stringForKey(KeyUID).value_or(std::string()); }

std::optional<std::string> TelvoDefaults::displayTag() const { return store_->stringForKey(KeyDisplayTag); }

std::optional<std::string> TelvoDefaults::displayTagMacro() const { return store_->stringForKey(KeyDisplayTagMacro); }

std::optional<std::string> TelvoDefaults::cachedAppKey() const { return store_->stringForKey(KeyAppKey); }

std::int64_t TelvoDefaults::lastConfigAt() const {
  const auto text = store_->stringForKey(KeyLastConfigAt);
  return text ? parseLastConfigAt(*text) : 0;
}

bool TelvoDefaults::active() const {
  // Checked first so that a missing key reads as true rather than as whatever boolForKey reports
  // for it.
  if (!store_->hasObjectForKey(KeyActive)) return true;
  return store_->boolForKey(KeyActive);
}

// A failed save is logged by the store, which keeps the value and saves it with its next write.
void TelvoDefaults::setUID(std::string uid) { store_->setString(KeyUID, std::move(uid)); }

void TelvoDefaults::setDisplayTag(std::string displayTag) { store_->setString(KeyDisplayTag, std::move(displayTag)); }

void TelvoDefaults::setDisplayTagMacro(std::string displayTagMacro) {
  store_->setString(KeyDisplayTagMacro, std::move(displayTagMacro));
}

void TelvoDefaults::setCachedAppKey(std::string appKey) { store_->setString(KeyAppKey, std::move(appKey)); }

void TelvoDefaults::setLastConfigAt(std::int64_t lastConfigAt) {
  // std::to_string gives text such as "1700000000000" or "-5", which parseLastConfigAt reads back
  // to the same value.
  store_->setString(KeyLastConfigAt, std::to_string(lastConfigAt));
}

void TelvoDefaults::setActive(bool active) { store_->setBool(KeyActive, active); }

std::int64_t TelvoDefaults::parseLastConfigAt(std::string_view text) {
  // from_chars reads a '-' itself but refuses a '+', so a '+' is dropped first; what follows either sign
  // must be a digit (no second sign, no blank).
  const bool plus = !text.empty() && text.front() == '+';
  const std::string_view number = plus ? text.substr(1) : text;
  const std::string_view digits = !plus && !number.empty() && number.front() == '-' ? number.substr(1) : number;
  // Traces: "+12" gives 12 and "-7" gives -7. "+-3" gives 0, because after a '+' the '-' is the
  // first character checked. "", "+" and " 5" give 0.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return 0;
  std::int64_t value = 0;
  const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
  // An out-of-range number sets errc::result_out_of_range, and trailing text such as "12a" stops
  // ptr early; both give 0.
  if (result.ec != std::errc() || result.ptr != number.data() + number.size()) return 0;
  return value;
}

}  // namespace telvo
