/*
 * Loads a store product through a loader that tests can replace, held in a process-wide slot under
 * a mutex. The default loader only checks that an item identifier is present and all digits.
 * loadProduct runs the loader synchronously on the main thread and always reports through the main
 * queue, after the outcome's delay if it has one. It records the item identifier on the controller
 * only on success and only while the controller still exists.
 */
#include <TelvoAds/platform/browser/StoreProductViewController.h>

#include <TelvoAds/platform/dispatch/DispatchQueue.h>
#include <TelvoAds/platform/dispatch/MainThread.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace telvo::platform {

namespace {

struct LoaderSlot {
  std::mutex mutex;
  StoreProductViewController::ProductLoader loader;
};

LoaderSlot& loaderSlot() {
  // A function-local static is initialized once, thread-safely, on first use.
  static LoaderSlot slot;
  return slot;
}

// The store's error codes for these failures.
constexpr std::int64_t kUnknownErrorCode = 0;
constexpr std::int64_t kUnknownItemCode = 5;

}  // namespace

std::shared_ptr<StoreProductViewController> StoreProductViewController::create() {
  TELVO_ASSERT_MAIN_THREAD();
  return std::shared_ptr<StoreProductViewController>(new StoreProductViewController());
}

StoreProductViewController::LoadOutcome StoreProductViewController::defaultProductLoader(
    const Parameters& parameters) {
  const auto item = parameters.find(SKStoreProductParameterITunesItemIdentifier);
  // With no item identifier the result is missingItemIdentifier with code 0.
  if (item == parameters.end()) {
    return {false,
            Error{Error::Kind::missingItemIdentifier, kUnknownErrorCode, "Cannot connect to App Store",
                  "no item identifier among the product parameters"},
            Clock::Duration::zero()};
  }
  const std::string& id = item->second;
  // "123" passes; "" or "12a" gives unknownItem with code 5.
  if (id.empty() || !std::ranges::all_of(id, [](char c) { return c >= '0' && c <= '9'; })) {
    return {false,
            Error{Error::Kind::unknownItem, kUnknownItemCode, "The item you requested is not available.",
                  "no store item with identifier \"" + id + "\""},
            Clock::Duration::zero()};
  }
  // Zero delay, so the result still arrives on a later turn of the main queue, never inside
  // loadProduct.
  return {true, std::nullopt, Clock::Duration::zero()};
}

void StoreProductViewController::setProductLoaderForTesting(ProductLoader loader) {
  auto& slot = loaderSlot();
  std::lock_guard lock(slot.mutex);
  slot.loader = std::move(loader);
}

void StoreProductViewController::loadProduct(Parameters parameters, Completion completion) {
  TELVO_ASSERT_MAIN_THREAD();
  ProductLoader loader;
  {
    auto& slot = loaderSlot();
    std::lock_guard lock(slot.mutex);
    // A copy is taken under the lock and called outside it, so a concurrent replacement does not
    // affect this load, and a loader may set the slot again without deadlock.
    loader = slot.loader;
  }
  LoadOutcome outcome = loader ? loader(parameters) : defaultProductLoader(parameters);
  std::optional<std::string> item;
  if (auto it = parameters.find(SKStoreProductParameterITunesItemIdentifier); it != parameters.end()) {
    item = it->second;
  }
  // A weak pointer, so a pending delivery does not keep the controller alive; the completion still
  // runs if the controller is gone.
  auto deliver = [weakSelf = weakFromThisAs<StoreProductViewController>(), loaded = outcome.loaded,
                  error = std::move(outcome.error), item = std::move(item),
                  completion = std::move(completion)]() mutable {
    const bool success = loaded && !error;
    // A failed load leaves the previously recorded identifier in place.
    if (auto self = weakSelf.lock(); self && success) self->loadedItemIdentifier_ = std::move(item);
    if (completion) completion(loaded, std::move(error));
  };
  // A negative delay is treated like zero.
  if (outcome.delay > Clock::Duration::zero()) {
    DispatchQueue::main()->asyncAfter(outcome.delay, std::move(deliver));
  } else {
    DispatchQueue::main()->async(std::move(deliver));
  }
}

}  // namespace telvo::platform
