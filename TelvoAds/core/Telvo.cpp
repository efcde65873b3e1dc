#include <TelvoAds/core/Telvo.h>

#include <TelvoAds/core/Device.h>
#include <TelvoAds/core/TelvoConfig.h>
#include <TelvoAds/service/TelvoAPI.h>

#include <exception>

namespace telvo {

namespace {
SharedSlot<Telvo>& storedInstance() {
  // Never destroyed: the kit's queues may still reach the entry object while the process exits.
  static auto* const stored = new SharedSlot<Telvo>();
  return *stored;
}
std::mutex& creationMutex() {
  static auto* const mutex = new std::mutex();
  return *mutex;
}
}  // namespace

std::shared_ptr<Telvo> Telvo::instance() {
  auto& stored = storedInstance();
  if (auto telvo = stored.load()) return telvo;
  std::lock_guard lock(creationMutex());
  if (auto telvo = stored.load()) return telvo;
  auto telvo = std::make_shared<Telvo>();
  stored.store(telvo);
  return telvo;
}

void Telvo::setInstance(std::shared_ptr<Telvo> telvo) {
  std::shared_ptr<Telvo> previous;
  {
    std::lock_guard lock(creationMutex());
    previous = storedInstance().exchange(std::move(telvo));
  }
  // Released outside the lock: tearing down the service client waits for its queues, whose tasks may log, and
  // logging reads instance().
  previous.reset();
}

void Telvo::initialize(bool production) {
  // Start-up reports nothing to the host, and no exception of the kit's (out of memory, the crypto library
  // failing) may reach it either; the next banner load tries again.
  try {
    auto telvo = instance();
    telvo->production_.store(production, std::memory_order_release);
    // The flag is in place first, so lines written while the configuration is created already follow it.
    telvo->config()->syncRemoteConfig();
  } catch (const std::exception&) {
  }
}

template <class T, class Make>
std::shared_ptr<T> Telvo::get(Lazy<T>& lazy, Make&& make) {
  if (auto value = lazy.value.load()) return value;
  // Only creators of the same member wait here; the production flag and the other members stay free.
  std::lock_guard lock(lazy.creation);
  if (auto value = lazy.value.load()) return value;
  std::shared_ptr<T> value = make();
  lazy.value.store(value);
  return value;
}

std::shared_ptr<TelvoConfig> Telvo::config() { return get(config_, [] { return TelvoConfig::create(); }); }

void Telvo::setConfig(std::shared_ptr<TelvoConfig> config) { config_.value.store(std::move(config)); }

std::shared_ptr<Device> Telvo::device() { return get(device_, [] { return std::make_shared<Device>(); }); }

void Telvo::setDevice(std::shared_ptr<Device> device) { device_.value.store(std::move(device)); }

std::shared_ptr<TelvoAPI> Telvo::api() { return get(api_, [] { return TelvoAPI::create(); }); }

void Telvo::setApi(std::shared_ptr<TelvoAPI> api) { api_.value.store(std::move(api)); }

}  // namespace telvo
