#pragma once

#include <atomic>
#include <memory>

namespace telvo {

/// The kit's one shared entry object. Hosts start the kit with Telvo::initialize(); every part of the kit reaches
/// the production flag and the shared members through Telvo::instance(). Any thread.
class Telvo {
 public:
  /// The entry object, created on first use (exactly once, also under concurrent first use) and kept for the
  /// process.
  static std::shared_ptr<Telvo> instance();
  /// Replaces the entry object; nothing in the kit calls it (tests and hosts that need a fresh start do).
  static void setInstance(std::shared_ptr<Telvo> telvo);

  /// Starts the kit: stores the production flag. Call it on the main thread.
  static void initialize(bool production);

  /// A fresh entry object with production mode off. The kit only ever consults instance().
  Telvo() = default;
  Telvo(const Telvo&) = delete;
  Telvo& operator=(const Telvo&) = delete;

  /// The production flag last given to initialize(); false until then. Readable from any thread at any time.
  bool isProduction() const { return production_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> production_{false};
};

}  // namespace telvo
