#pragma once

#include <TelvoAds/core/SharedSlot.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace telvo {

class Device;
class TelvoAPI;
class TelvoConfig;

/// The kit's one shared entry object. Hosts start the kit with Telvo::initialize(); every part of the kit reaches
/// the production flag, the configuration, the device facts and the service client through Telvo::instance().
/// Any thread: each member is created exactly once on first read, also under concurrent first reads, and no reader
/// sees one half built; the production flag stays readable while a member is being created.
class Telvo {
 public:
  /// The entry object, created on first use and kept for the process.
  static std::shared_ptr<Telvo> instance();
  /// Replaces the entry object; nothing in the kit calls it (tests and hosts that need a fresh start do).
  static void setInstance(std::shared_ptr<Telvo> telvo);

  /// Starts the kit: stores the production flag, creates the configuration on first use (reading the host's
  /// application key and settings) and starts one remote-configuration fetch. Call it on the main thread; nothing
  /// is returned and no failure reaches the host (failures are logged outside production mode).
  ///
  /// The application key is the text member "app_key" of the JSON object in "telvo_service.json", in the main bundle's
  /// resource folder (by default the executable's folder). It is read once, when the configuration is created: by this
  /// call, or by whatever needs it first (a banner's load) when that comes earlier. A file that is missing, unreadable
  /// or holds no text "app_key" (or a bundle without a resource folder) leaves the key empty, and the kit goes on: ad
  /// requests then carry no "Authorization" header, and what the service answers to them is what banners report. No
  /// error code stands for it (TelvoErrorCode::initialize is never reported). Outside production mode a file that is
  /// missing, unreadable or not a JSON object or array is logged as "Telvo::TelvoConfig NOT FOUND: " and its file URL.
  static void initialize(bool production);

  /// A fresh entry object with production mode off and no members yet. The kit only ever consults instance().
  Telvo() = default;
  Telvo(const Telvo&) = delete;
  Telvo& operator=(const Telvo&) = delete;

  /// The production flag last given to initialize(); false until then.
  bool isProduction() const { return production_.load(std::memory_order_acquire); }

  /// The configuration, created by the first read.
  std::shared_ptr<TelvoConfig> config();
  void setConfig(std::shared_ptr<TelvoConfig> config);
  /// The device and application facts, created by the first read.
  std::shared_ptr<Device> device();
  void setDevice(std::shared_ptr<Device> device);
  /// The service client, created by the first read: one HTTP session and one pair of queues for the process.
  std::shared_ptr<TelvoAPI> api();
  void setApi(std::shared_ptr<TelvoAPI> api);

 private:
  // A member filled on first read. Readers take the fast path without a lock once it is set.
  template <class T>
  struct Lazy {
    SharedSlot<T> value;
    std::mutex creation;
  };
  template <class T, class Make>
  static std::shared_ptr<T> get(Lazy<T>& lazy, Make&& make);

  std::atomic<bool> production_{false};
  Lazy<TelvoConfig> config_;
  Lazy<Device> device_;
  Lazy<TelvoAPI> api_;
};

}  // namespace telvo
