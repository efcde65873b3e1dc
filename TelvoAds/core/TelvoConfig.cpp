/*
 * Keeps the kit's persisted settings (device uid, banner page template and its placeholder, active
 * flag, last remote configuration time) in memory and in user defaults, together with the
 * application key read from the bundle's service file. create() runs load(): each stored value or
 * built-in default is read and written back, the service file is read, and the uid is replaced
 * with a fresh ULID when it is empty or the key differs from the cached one. Setters update memory
 * first and write to defaults only on a real change. syncRemoteConfig() asks the service client
 * for the remote configuration and applies the reply through those setters.
 */
#include <TelvoAds/core/TelvoConfig.h>

#include <TelvoAds/core/Date.h>
#include <TelvoAds/core/Telvo.h>
#include <TelvoAds/core/ULID.h>
#include <TelvoAds/platform/foundation/Bundle.h>
#include <TelvoAds/platform/foundation/Url.h>
#include <TelvoAds/platform/foundation/UserDefaults.h>
#include <TelvoAds/service/Replies.h>
#include <TelvoAds/service/TelvoAPI.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <limits>

#ifndef TELVO_SERVICE_HOST
#define TELVO_SERVICE_HOST "ads.telvo.example"
#endif

namespace telvo {

namespace {

namespace Display {
// The built-in banner page; its body holds exactly the default placeholder below. It is used when
// user defaults hold no template.
constexpr std::string_view DISPLAY_TAG =
    "<!DOCTYPE html><html><head><meta charset='utf-8'><meta http-equiv='imagetoolbar' content='no'><meta "
    "http-equiv='imagetoolbar' content='false'><meta name='robots' content='noindex'><meta name='robots' "
    "content='nofollow'><meta name='robots' content='noarchive'><meta name='robots' content='nosnippet'><meta "
    "name='robots' content='noodp'><meta name='viewport' "
    "content='width=device-width,height=device-height,initial-scale=1'><base target='_top'><title>Telvo Ads "
    "Banner</title><style>button,html,p{margin:0;padding:0}body{min-width:100%;width:1px;margin:0;padding:0;"
    "background-color:transparent;font-family:-apple-system,BlinkMacSystemFont,'Apple SD Gothic "
    "Neo',Helvetica,'맑은 고딕','Malgun Gothic','돋움',Dotum,sans-serif;font-size:12px;line-height:1.5;text-align:"
    "center;position:relative}body img{border:0;vertical-align:top}a{text-decoration:none;color:inherit}.creative{"
    "display:block;overflow:hidden;position:relative;max-height:80px;background-color:#f5f7f9;text-align:center}."
    "creative::before{display:block;padding-top:21.334%;content:''}.creative "
    "img{position:absolute;top:0;left:0;right:0;bottom:0;width:100%;max-width:375px;margin:0 "
    "auto}</style></head><body><%= data.markup %></body></html>";
// Must match the placeholder inside DISPLAY_TAG character for character, so change both together.
constexpr std::string_view DISPLAY_TAG_MACRO = "<%= data.markup %>";
}  // namespace Display

namespace ServiceKeys {
constexpr std::string_view APP_KEY = "app_key";
}  // namespace ServiceKeys

constexpr std::string_view TELVO_SERVICE_FILE = "telvo_service.json";

// A key file is a few bytes; anything past this bound (a device file, say) counts as unreadable.
constexpr std::streamsize kMaxServiceFileSize = 1 << 20;

// Gives none when the file cannot be opened, grows past the bound, or fails to read. For a
// 5000-byte file, the first read takes 4096 bytes, the second fails but appends the 904 in
// gcount(), and the third reads nothing, which ends the loop.
std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string contents;
  char chunk[4096];
  while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
    contents.append(chunk, static_cast<std::size_t>(file.gcount()));
    // Checked after each append, so a file of exactly 1 MiB is accepted and anything larger is
    // refused.
    if (static_cast<std::streamsize>(contents.size()) > kMaxServiceFileSize) return std::nullopt;
  }
  // bad() separates a real read error from the fail and end-of-file flags that the last read
  // always sets.
  if (file.bad()) return std::nullopt;
  return contents;
}

}  // namespace

// Built once from the host set at build time.
const std::string& Constants::ENDPOINT() {
  static const std::string endpoint = std::string("https://") + TELVO_SERVICE_HOST + "/graphql";
  return endpoint;
}

// The Private tag limits construction to create(). That way load() always runs and the object is
// owned by a shared_ptr, which weak_from_this() in syncRemoteConfig() needs.
TelvoConfig::TelvoConfig(Private) : userDefaults_(platform::UserDefaults::standard()) {}

std::shared_ptr<TelvoConfig> TelvoConfig::create() {
  auto config = std::make_shared<TelvoConfig>(Private{});
  config->load();
  return config;
}

void TelvoConfig::load() {
  auto uid = userDefaults_.uid();
  userDefaults_.setUID(uid);
  uid_.store(text(uid));

  // A stored template, or else the built-in one, is written back, so the defaults always hold a
  // template after load.
  auto displayTag = userDefaults_.displayTag().value_or(std::string(Display::DISPLAY_TAG));
  userDefaults_.setDisplayTag(displayTag);
  displayTag_.store(text(std::move(displayTag)));

  auto displayTagMacro = userDefaults_.displayTagMacro().value_or(std::string(Display::DISPLAY_TAG_MACRO));
  userDefaults_.setDisplayTagMacro(displayTagMacro);
  displayTagMacro_.store(text(std::move(displayTagMacro)));

  const auto lastConfigAt = userDefaults_.lastConfigAt();
  userDefaults_.setLastConfigAt(lastConfigAt);
  lastConfigAt_.store(lastConfigAt);

  const auto active = userDefaults_.active();
  userDefaults_.setActive(active);
  active_.store(active);

  // Must run before the check below, which compares the cached key with the one just read from the
  // file.
  syncServiceValue();

  const auto cachedAppKey = userDefaults_.cachedAppKey();
  const auto key = appKey();
  // A first launch has no cached key and gets a new uid. A later launch with the same key and a
  // non-empty uid keeps its uid. A host that changes "app_key" gets a new uid. An empty key that
  // matches an empty cached key keeps the uid.
  if (uid.empty() || !cachedAppKey || *cachedAppKey != key) {
    auto fresh = ULID().ulidString();
    uid_.store(text(fresh));
    userDefaults_.setUID(std::move(fresh));
    userDefaults_.setCachedAppKey(key);
  }
}

std::string TelvoConfig::uid() const { return *uid_.load(); }

// Memory always takes the value, even an empty one. Defaults are written only for a non-empty
// value that differs from the previous one.
void TelvoConfig::setUid(std::string uid) {
  auto previous = uid_.exchange(text(uid));
  if (!uid.empty() && uid != *previous) userDefaults_.setUID(std::move(uid));
}

std::string TelvoConfig::displayTag() const { return *displayTag_.load(); }

void TelvoConfig::setDisplayTag(std::string displayTag) {
  auto previous = displayTag_.exchange(text(displayTag));
  if (!displayTag.empty() && displayTag != *previous) userDefaults_.setDisplayTag(std::move(displayTag));
}

std::string TelvoConfig::displayTagMacro() const { return *displayTagMacro_.load(); }

void TelvoConfig::setDisplayTagMacro(std::string displayTagMacro) {
  auto previous = displayTagMacro_.exchange(text(displayTagMacro));
  if (!displayTagMacro.empty() && displayTagMacro != *previous) {
    userDefaults_.setDisplayTagMacro(std::move(displayTagMacro));
  }
}

bool TelvoConfig::active() const { return active_.load(std::memory_order_acquire); }

void TelvoConfig::setActive(bool active) {
  // exchange() returns the old flag, so defaults are written only when the flag changes.
  if (active_.exchange(active) != active) userDefaults_.setActive(active);
}

void TelvoConfig::setLastConfigAt(std::int64_t lastConfigAt) {
  // Memory takes any value, but defaults are written only when the stamp moves forward: with 1000
  // in memory, setting 900 leaves defaults as they were.
  if (lastConfigAt_.exchange(lastConfigAt) < lastConfigAt) userDefaults_.setLastConfigAt(lastConfigAt);
}

std::string TelvoConfig::appKey() const { return *appKey_.load(); }

void TelvoConfig::syncServiceValue() {
  auto bundle = platform::Bundle::main();
  auto resourcePath = bundle->resourcePath();
  // Without a resource folder the key stays as it was and nothing is logged.
  if (!resourcePath) return;
  std::string path = *resourcePath;
  // A slash is added only when missing: "/app/Res" gives "/app/Res/telvo_service.json".
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(TELVO_SERVICE_FILE);

  auto contents = readSmallFile(path);
  // Like the platform's JSON reader: the top level must be an object or an array.
  auto json = contents ? nlohmann::json::parse(*contents, nullptr, false) : nlohmann::json(nlohmann::json::value_t::discarded);
  if (json.is_discarded() || !(json.is_object() || json.is_array())) {
    logger_.error("NOT FOUND: " + platform::Url::fileURLWithPath(path).description());
    return;
  }
  // A top-level array is accepted as JSON but holds no key, so it leaves the key unchanged and
  // logs nothing.
  if (!json.is_object()) return;
  auto member = json.find(ServiceKeys::APP_KEY);
  // A missing or non-text "app_key" leaves the key unchanged.
  if (member != json.end() && member->is_string()) appKey_.store(text(member->get<std::string>()));
}

void TelvoConfig::syncRemoteConfig() {
  Telvo::instance()->api()->requestRemoteConfig(
      [weak = weak_from_this()](std::optional<RemoteConfigRes> reply, std::optional<TelvoAPI::Error> error) {
        auto self = weak.lock();
        if (!self) return;
        // On error nothing is applied and lastConfigAt is not stamped, so the next
        // syncRemoteConfigIfNeeded() call asks again.
        if (error) {
          self->logger_.error("remote config failed. " + error->localizedDescription());
          return;
        }
        self->applyRemoteConfig(reply);
      });
}

void TelvoConfig::applyRemoteConfig(const std::optional<RemoteConfigRes>& reply) {
  // An absent or empty template or placeholder keeps the one in use: an empty template would blank every banner.
  if (reply && reply->displayTag() && !reply->displayTag()->empty()) setDisplayTag(*reply->displayTag());
  if (reply && reply->displayTagMacro() && !reply->displayTagMacro()->empty()) {
    setDisplayTagMacro(*reply->displayTagMacro());
  }
  // A missing reply or a missing flag means active; only an explicit false switches ads off.
  setActive(reply && reply->active() ? *reply->active() : true);
  setLastConfigAt(currentTimeMillis());
}

void TelvoConfig::syncRemoteConfigIfNeeded() {
  // A mathematical difference: no wrap-around, whatever the stored moment.
  const std::int64_t now = currentTimeMillis();
  const std::int64_t last = lastConfigAt();
  std::int64_t age = 0;
  // On overflow the age saturates: a stamp of INT64_MIN gives the maximum age and forces a sync,
  // while a huge positive stamp gives the minimum age.
  if (__builtin_sub_overflow(now, last, &age)) {
    age = last < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  // A stamp in the future gives a negative age, so no sync happens until the clock passes it by
  // CONFIG_MAX_AGE.
  if (age >= Constants::CONFIG_MAX_AGE) syncRemoteConfig();
}

}  // namespace telvo
