// Banners at scale, against a local sandbox ad service:
//  1. heap taken by one idle banner (created and placed in a window, nothing loaded), from 1,000 of them;
//  2. 1,000 banners loading at once: every load() on the main thread in one turn, the main loop pumped until each
//     banner has heard of its ad or of a failure; goal: every one receives its ad, none fails. The time and the
//     TLS connections the sandbox accepted (connection reuse) are reported beside it.
//
// A plain program: two measured scenarios, each printed beside its goal.

#include "BenchKit.h"

#include <TelvoAds/banner/TelvoBanner.h>
#include <TelvoAds/banner/TelvoBannerDelegate.h>
#include <TelvoAds/core/TelvoConfig.h>
#include <TelvoAds/platform/dispatch/RunLoop.h>
#include <TelvoAds/platform/ui/Window.h>

#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using telvo::Telvo;
using telvo::TelvoBanner;
using telvo::TelvoErrorCode;
using telvo::bench::BenchKit;
using telvo::bench::Clock;
using telvo::bench::format;
using telvo::bench::millisecondsBetween;
using telvo::bench::report;
using telvo::platform::RunLoop;
using telvo::platform::Window;
using telvo::sandbox::Operation;

constexpr int kBanners = 1000;

// Bytes in use on the heap: small blocks from every arena plus blocks mapped on their own.
std::size_t heapInUse() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Resident set size in bytes, from /proc/self/statm.
std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void measureIdleMemory() {
  auto window = Window::create({0, 0, 390, 844});
  window->makeKeyAndVisible();
  // One banner made and let go first: one-time allocations of the kit and its platform layer are not counted.
  (void)TelvoBanner::create("warm-up");
  RunLoop::main().runUntilIdle();
  ::malloc_trim(0);

  std::vector<std::shared_ptr<TelvoBanner>> banners;
  banners.reserve(kBanners);
  const std::size_t heapBefore = heapInUse();
  const std::size_t residentBefore = residentBytes();
  for (int i = 0; i < kBanners; ++i) {
    auto banner = TelvoBanner::create("unit-" + std::to_string(i));
    banner->setFrame({0, 50.0 * i, 320, 50});
    window->addSubview(banner);
    banners.push_back(std::move(banner));
  }
  RunLoop::main().runUntilIdle();
  const double heapPerBanner = static_cast<double>(heapInUse() - heapBefore) / kBanners;
  const double residentPerBanner = static_cast<double>(residentBytes() - residentBefore) / kBanners;

  std::printf("1. memory per idle banner (%d banners created and placed in one window)\n", kBanners);
  report("1. heap per idle banner (mallinfo2)", format("%.0f bytes", heapPerBanner), "none set", true);
  report("1. resident memory per idle banner (statm)", format("%.0f bytes", residentPerBanner), "none set", true);
}

// Counts what the banners hear; main thread only.
class CountingDelegate : public telvo::TelvoBannerDelegate {
 public:
  void onAdReceived(TelvoBanner&) override { ++received; }
  void onAdClicked(TelvoBanner&) override {}
  void onAdFailedToReceive(TelvoBanner&, TelvoErrorCode code) override {
    ++failed;
    ++failures[static_cast<int>(code)];
  }
  int received = 0;
  int failed = 0;
  std::map<int, int> failures;
};

void measureLoadingAtOnce(BenchKit& kit) {
  // A launched host: the kit started and its remote configuration in place, so loads fetch ads only.
  kit.relaunch();
  const std::size_t connectionsAtLaunch = kit.sandbox.tlsConnectionCount();
  Telvo::initialize(false);
  if (!telvo::bench::waitForAppliedConfig(0, std::chrono::seconds(10))) {
    std::printf("    the remote configuration did not arrive\n");
  }
  auto delegate = std::make_shared<CountingDelegate>();
  std::vector<std::shared_ptr<TelvoBanner>> banners;
  banners.reserve(kBanners);
  for (int i = 0; i < kBanners; ++i) {
    auto banner = TelvoBanner::create("unit-" + std::to_string(i));
    banner->setFrame({0, 0, 320, 50});
    banner->setDelegate(delegate);
    banners.push_back(std::move(banner));
  }

  const std::size_t connectionsBefore = kit.sandbox.tlsConnectionCount();
  const std::size_t adRequestsBefore = kit.sandbox.requestCount(Operation::ad);
  const std::size_t configRequestsBefore = kit.sandbox.requestCount(Operation::remoteConfig);
  const auto start = Clock::now();
  for (const auto& banner : banners) banner->load();
  const double loadCallsMs = millisecondsBetween(start, Clock::now());
  const bool settled = RunLoop::main().runUntil(
      [&] { return delegate->received + delegate->failed >= kBanners; }, std::chrono::seconds(60));
  const double elapsedMs = millisecondsBetween(start, Clock::now());
  const std::size_t connections = kit.sandbox.tlsConnectionCount() - connectionsBefore;
  const std::size_t adRequests = kit.sandbox.requestCount(Operation::ad) - adRequestsBefore;
  const std::size_t configRequests = kit.sandbox.requestCount(Operation::remoteConfig) - configRequestsBefore;

  std::printf("2. %d banners loading at once (load() on the main thread, main loop pumped)\n", kBanners);
  std::printf("    received %d, failed %d%s; ad requests at the sandbox %zu, remote-configuration requests %zu\n",
              delegate->received, delegate->failed, settled ? "" : " (timed out after 60 s)", adRequests,
              configRequests);
  for (const auto& [code, count] : delegate->failures) std::printf("    failure code %d: %d\n", code, count);
  report("2. banners that received their ad", std::to_string(delegate->received) + " / " + std::to_string(kBanners),
         "1000 / 1000", delegate->received == kBanners && delegate->failed == 0);
  report("2. time from the first load() to the last callback", format("%.1f ms", elapsedMs), "-", true);
  report("2. main-thread time of the 1,000 load() calls", format("%.1f ms", loadCallsMs), "-", true);
  // The session keeps at most six connections to one host; the fetch at start-up opened the first of them.
  const std::size_t sinceLaunch = kit.sandbox.tlsConnectionCount() - connectionsAtLaunch;
  report("2. TLS connections opened for the 1,000 loads", std::to_string(connections), "reuse", true);
  report("2. TLS connections since launch (fetch at start included)", std::to_string(sinceLaunch), "<= 6",
         sinceLaunch <= 6);

  banners.clear();
  RunLoop::main().runUntilIdle();
}

}  // namespace

int main() {
  BenchKit kit;
  measureIdleMemory();
  measureLoadingAtOnce(kit);
  if (kit.logLines() > 0) std::printf("    (the kit logged %zu line(s))\n", kit.logLines());
  return 0;
}
