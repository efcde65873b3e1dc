#pragma once

#include <TelvoAds/platform/dispatch/Clock.h>
#include <TelvoAds/platform/ui/ViewController.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace telvo::platform {

/// The key of the product parameters that names the store item to show: its numeric identifier, as text.
inline constexpr char SKStoreProductParameterITunesItemIdentifier[] = "id";

/// The App Store product sheet: a view controller that loads one store product page and shows it when presented.
/// What a load yields is decided by a product loader that hosts and tests can replace; by default a product loads
/// when its item identifier is all digits. Main thread only, and so is its completion.
class StoreProductViewController : public ViewController {
 public:
  /// Why a product failed to load.
  struct Error {
    enum class Kind {
      missingItemIdentifier,  ///< No SKStoreProductParameterITunesItemIdentifier among the parameters.
      unknownItem,            ///< The store has no product with that identifier.
      failed,                 ///< Any other failure (a scripted one, for instance).
    };
    Kind kind = Kind::failed;
    std::int64_t code = 0;  ///< The store's error code.
    std::string localizedDescription;
    std::string debugDescription;
  };

  using Parameters = std::map<std::string, std::string>;
  using Completion = std::function<void(bool loaded, std::optional<Error> error)>;

  /// What a product load yields, and after how long.
  struct LoadOutcome {
    bool loaded = false;
    std::optional<Error> error;
    /// How long after loadProduct() the completion runs (zero: on the next turn of the main run loop).
    Clock::Duration delay = Clock::Duration::zero();
  };
  /// Decides the outcome of one load from its parameters. Called on the main thread, inside loadProduct().
  using ProductLoader = std::function<LoadOutcome(const Parameters& parameters)>;

  /// A new sheet with no product loaded.
  static std::shared_ptr<StoreProductViewController> create();

  /// Loads the product that `parameters` name. Returns at once; `completion` runs later on the main queue with
  /// whether the product loaded and the error, if any. The completion runs even if the sheet has been released.
  void loadProduct(Parameters parameters, Completion completion);

  /// The item identifier of the last product that loaded, or none.
  const std::optional<std::string>& loadedItemIdentifier() const { return loadedItemIdentifier_; }

  /// Replaces the product loader of every sheet (null: the default again). Any thread.
  static void setProductLoaderForTesting(ProductLoader loader);
  /// The default loader: loaded when the item identifier is a non-empty run of ASCII digits; otherwise not
  /// loaded, with a missingItemIdentifier or unknownItem error.
  static LoadOutcome defaultProductLoader(const Parameters& parameters);

 protected:
  StoreProductViewController() = default;

 private:
  std::optional<std::string> loadedItemIdentifier_;
};

}  // namespace telvo::platform
