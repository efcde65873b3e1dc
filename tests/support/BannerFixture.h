#pragma once

#include <TelvoAds/banner/TelvoBanner.h>
#include <TelvoAds/banner/TelvoBannerDelegate.h>
#include <TelvoAds/core/Telvo.h>
#include <TelvoAds/core/TelvoConfig.h>
#include <TelvoAds/platform/browser/StoreProductViewController.h>
#include <TelvoAds/platform/dispatch/DispatchQueue.h>
#include <TelvoAds/platform/dispatch/MainThread.h>
#include <TelvoAds/platform/ui/ViewController.h>
#include <TelvoAds/platform/ui/Window.h>
#include <TelvoAds/service/GraphQL.h>
#include <TelvoAds/service/Replies.h>
#include <TelvoAds/service/TelvoAPI.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/KitFixture.h"
#include "support/MainLoop.h"

namespace telvo::test {

/// Records a banner's delegate callbacks in the order they come, with the thread they came on. The calls are
/// expected on the main thread, but recording is locked so that a call from elsewhere shows as a failed
/// expectation, not as a data race.
class RecordingBannerDelegate : public TelvoBannerDelegate {
 public:
  struct Event {
    enum class Kind { received, clicked, failed };
    Kind kind = Kind::received;
    std::optional<TelvoErrorCode> errorCode;
    const TelvoBanner* banner = nullptr;
    bool onMainThread = true;

    static Event received(const TelvoBanner& banner) { return {Kind::received, std::nullopt, &banner, true}; }
    static Event clicked(const TelvoBanner& banner) { return {Kind::clicked, std::nullopt, &banner, true}; }
    static Event failed(const TelvoBanner& banner, TelvoErrorCode code) { return {Kind::failed, code, &banner, true}; }

    friend bool operator==(const Event&, const Event&) = default;
    friend void PrintTo(const Event& event, std::ostream* out) {
      static constexpr const char* kNames[] = {"received", "clicked", "failed"};
      *out << kNames[static_cast<int>(event.kind)];
      if (event.errorCode) *out << "(" << TelvoErrorCodeToString(*event.errorCode) << ")";
      *out << " from " << event.banner << (event.onMainThread ? " on the main thread" : " OFF the main thread");
    }
  };

  void onAdReceived(TelvoBanner& banner) override { record(Event::received(banner)); }
  void onAdClicked(TelvoBanner& banner) override { record(Event::clicked(banner)); }
  void onAdFailedToReceive(TelvoBanner& banner, TelvoErrorCode errorCode) override {
    record(Event::failed(banner, errorCode));
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

  /// Runs inside each callback, after it has been recorded; for tests that look at the moment of a callback.
  std::function<void(const Event&)> onEvent;

 private:
  void record(Event event) {
    event.onMainThread = platform::isMainThread();
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    }
    if (onEvent) onEvent(event);
  }

  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

/// A phone-sized key window with unsafe edges at the top (47) and bottom (34), and a root view controller whose
/// view fills it: a banner placed with place() is on screen.
struct BannerScene {
  BannerScene() {
    window->setSafeAreaInsets({.top = 47, .left = 0, .bottom = 34, .right = 0});
    window->makeKeyAndVisible();
    window->setRootViewController(root);
  }

  /// Puts `banner` (320x50) well inside the safe area of the root view.
  void place(const std::shared_ptr<platform::View>& banner) const {
    banner->setFrame({35, 600, 320, 50});
    root->view()->addSubview(banner);
  }

  std::shared_ptr<platform::Window> window = platform::Window::create({0, 0, 390, 844});
  std::shared_ptr<platform::ViewController> root = platform::ViewController::create();
};

/// One metric report as the sandbox received it.
struct ReceivedMetric {
  std::string key;
  std::string value;
  friend bool operator==(const ReceivedMetric&, const ReceivedMetric&) = default;
  friend void PrintTo(const ReceivedMetric& metric, std::ostream* out) {
    *out << metric.key << " " << metric.value;
  }
};

/// A fresh kit on a manual clock (the 0.25 s visibility polls and the retry waits move only when a test moves
/// time), a scene to place banners in, and a recording delegate. Everything waits on conditions with a generous
/// real-time limit.
class BannerFixture : public KitFixture {
 protected:
  static constexpr std::chrono::milliseconds kPatience{30000};

  BannerFixture() { writeServiceFile(R"({"app_key":"banner-key"})"); }
  ~BannerFixture() override { platform::StoreProductViewController::setProductLoaderForTesting(nullptr); }

  /// A banner for `unitId` with the recording delegate, placed on screen in the scene.
  std::shared_ptr<TelvoBanner> placedBanner(std::string unitId) {
    auto banner = TelvoBanner::create(std::move(unitId));
    banner->setDelegate(delegate);
    scene.place(banner);
    return banner;
  }

  static std::shared_ptr<TelvoConfig> config() { return Telvo::instance()->config(); }

  /// Pumps the main run loop until `predicate` holds; false after kPatience of real time.
  static bool pumpUntil(const std::function<bool()>& predicate) { return pumpMainUntil(predicate, kPatience); }
  /// Pumps until the delegate has recorded `count` callbacks.
  bool waitForEvents(std::size_t count) {
    return pumpUntil([&] { return delegate->count() >= count; });
  }
  /// Pumps, moving the manual clock to each scheduled deadline in turn (the retry waits), until `predicate` holds.
  bool pumpAdvancingUntil(const std::function<bool()>& predicate) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < end) {
      if (pumpMainUntil(predicate, std::chrono::milliseconds(5))) return true;
      clock->advanceToNextDeadline();
    }
    return predicate();
  }
  /// Moves time forward by `by` and runs what became due on the main run loop (timer ticks among it).
  void advance(std::chrono::milliseconds by) {
    clock->advance(by);
    drainMain();
  }

  /// Waits until `object` has been destroyed, without running the main loop meanwhile. A banner the host lets go of
  /// may live on for a moment where a reply of the service client looks it up; that hold ends by itself.
  template <class T>
  static bool waitUntilReleased(const std::weak_ptr<T>& object) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (!object.expired() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return object.expired();
  }

  /// Loads `banner`, whose delegate is `delegate`, and waits until its ad was received and its page has finished
  /// loading (so the visibility polls have started).
  void loadAndShow(TelvoBanner& banner) {
    const auto events = delegate->count();
    banner.load();
    ASSERT_TRUE(waitForEvents(events + 1));
    ASSERT_EQ(delegate->events().back(), RecordingBannerDelegate::Event::received(banner));
    // The page load was posted to the main queue before the callback; its steps follow on the turns after.
    drainMain();
  }

  /// Applies a remote-configuration reply whose getRemoteConfig member is `remoteConfig` (a JSON object text), and
  /// waits until the kit has applied it. Time moves on by a second first, so that the fetch is told apart.
  void applyRemoteConfig(const std::string& remoteConfig) {
    advance(std::chrono::seconds(1));
    sandbox.script(sandbox::Operation::remoteConfig,
                   sandbox::ScriptedReply::json(200, R"({"data":{"getRemoteConfig":)" + remoteConfig + "}}"));
    const auto before = config()->lastConfigAt();
    config()->syncRemoteConfig();
    ASSERT_TRUE(pumpUntil([&] { return config()->lastConfigAt() != before; }));
    // The reply is applied on the request queue; a task queued behind it runs once it has been.
    std::promise<void> applied;
    Telvo::instance()->api()->requestQueue()->async([&] { applied.set_value(); });
    applied.get_future().wait();
  }

  /// Lets the main run loop finish what it has, then sends a marker report and waits until its reply is back.
  /// Whatever the kit issued before was handed to the transport first, and the marker has made a whole round trip
  /// since: a request that was going to be sent has arrived by then. Checks that something was NOT sent wait here
  /// instead of sleeping. Requests on parallel connections may still arrive out of order, so a count that must
  /// grow is waited for (waitForMetrics, pumpUntil), never read after settle() alone.
  void settle() {
    drainMain();
    const std::string marker = "settle-" + std::to_string(++settles_);
    auto answered = std::make_shared<std::promise<void>>();
    auto done = answered->get_future();
    Telvo::instance()->api()->request<ReportMetricReq>(Mutations::invoke("CLOSE", marker),
                                                       [answered](auto, auto) { answered->set_value(); });
    ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready) << "the marker report was not answered";
    drainMain();
  }

  /// Pumps until the sandbox has received `count` metric reports with `key`.
  bool waitForMetrics(std::string_view key, std::size_t count) {
    return pumpUntil([&] { return metrics(key).size() >= count; });
  }

  /// The metric reports received so far, in order of arrival.
  std::vector<ReceivedMetric> metrics() const {
    std::vector<ReceivedMetric> found;
    for (const auto& request : sandbox.requests(sandbox::Operation::metric)) {
      found.push_back({quotedAfter(request.query, "key: \""), quotedAfter(request.query, "value: \"")});
    }
    return found;
  }
  /// The values of the metric reports with `key` ("AD_IMPR", "AD_CLICK", ...), in order of arrival.
  std::vector<std::string> metrics(std::string_view key) const {
    std::vector<std::string> values;
    for (auto& metric : metrics()) {
      if (metric.key == key) values.push_back(std::move(metric.value));
    }
    return values;
  }
  /// Number of ad requests received for `unitId`.
  std::size_t adRequests(const std::string& unitId) const {
    const auto requests = sandbox.requests(sandbox::Operation::ad);
    return static_cast<std::size_t>(std::ranges::count_if(requests, [&](const auto& request) {
      return request.query.find("unit: \"" + unitId + "\",") != std::string::npos;
    }));
  }
  /// Number of remote-configuration fetches received.
  std::size_t configFetches() const { return sandbox.requestCount(sandbox::Operation::remoteConfig); }

  /// Log lines that begin with `prefix`.
  std::vector<std::string> logLines(std::string_view prefix) const {
    std::vector<std::string> found;
    for (auto& line : log.lines()) {
      if (line.starts_with(prefix)) found.push_back(std::move(line));
    }
    return found;
  }

  ManualClockScope clock;  // before anything that schedules timed work
  BannerScene scene;
  std::shared_ptr<RecordingBannerDelegate> delegate = std::make_shared<RecordingBannerDelegate>();

 private:
  static std::string quotedAfter(const std::string& text, std::string_view start) {
    const auto at = text.find(start);
    if (at == std::string::npos) return {};
    const auto from = at + start.size();
    return text.substr(from, text.find('"', from) - from);
  }

  int settles_ = 0;
};

}  // namespace telvo::test
