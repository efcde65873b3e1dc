// The demo host application: a small app that shows two banners, served by the local sandbox ad service.
//
// It walks the whole road of a banner ad and says what it sees on the way: both ads arrive; the banner at the top
// counts its impression at once while the one further down the feed waits until the feed is scrolled; a tap on the
// top banner's link opens the in-app browser, is reported and reloads the banner. At the end it lists what the ad
// service received. It exits 0 when every step was seen in time, else 1 with what was missing.

#include <TelvoAds/TelvoAds.h>
#include <TelvoAds/core/TelvoConfig.h>
#include <TelvoAds/platform/browser/SafariViewController.h>
#include <TelvoAds/platform/foundation/Bundle.h>
#include <TelvoAds/platform/foundation/SystemLog.h>
#include <TelvoAds/platform/foundation/Url.h>
#include <TelvoAds/platform/foundation/UserDefaults.h>
#include <TelvoAds/platform/http/SessionConfiguration.h>
#include <TelvoAds/platform/ui/EdgeInsets.h>
#include <TelvoAds/platform/ui/Screen.h>
#include <TelvoAds/platform/ui/View.h>
#include <sandbox/SandboxAdService.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace telvo;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kBundleIdentifier = "com.example.telvo-demo";
constexpr std::string_view kAppKey = "demo-app-key";
constexpr std::string_view kTopUnit = "demo-top";
constexpr std::string_view kFeedUnit = "demo-feed";
constexpr auto kTimeLimit = std::chrono::seconds(20);

// A phone in portrait: 390 x 844 points, the notch above and the home indicator below.
constexpr platform::Rect kScreen{0, 0, 390, 844};
constexpr platform::EdgeInsets kSafeArea{47, 0, 34, 0};
constexpr double kBannerHeight = 50;
// Where banner B sits in the feed's content: well below the part the feed shows.
constexpr double kFeedBannerY = 1200;

const SteadyClock::time_point gStart = SteadyClock::now();

// One line on standard output with the time since start. Any thread: the kit's log lines come from its queues.
void say(std::string_view who, std::string_view text) {
  static std::mutex mutex;
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - gStart).count();
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%5.2fs", seconds);
  std::lock_guard lock(mutex);
  std::cout << stamp << "  " << who << std::string(who.size() < 9 ? 9 - who.size() : 0, ' ') << text << '\n'
            << std::flush;
}

// A private settings folder for this run: XDG_CONFIG_HOME points into it until it is removed at exit, so the demo
// leaves no installation identifier or cached configuration behind.
class TemporaryHome {
 public:
  TemporaryHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "telvo-demo-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    folder_ = pattern;
    if (const char* previous = std::getenv("XDG_CONFIG_HOME")) previous_ = previous;
    ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
  }
  ~TemporaryHome() {
    platform::UserDefaults::setStandard(nullptr);
    if (previous_) {
      ::setenv("XDG_CONFIG_HOME", previous_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  TemporaryHome(const TemporaryHome&) = delete;
  TemporaryHome& operator=(const TemporaryHome&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::optional<std::string> previous_;
};

// The host application's bundle: identifier, version, and a resources folder holding the application key.
void installBundle(const std::filesystem::path& resources) {
  std::filesystem::create_directories(resources);
  std::ofstream(resources / "telvo_service.json") << R"({"app_key": ")" << kAppKey << "\"}\n";
  platform::Bundle bundle;
  bundle.setBundleIdentifier(std::string(kBundleIdentifier));
  bundle.setResourcePath(resources.string());
  bundle.setInfoDictionaryValue("CFBundleShortVersionString", "1.0");
  bundle.setInfoDictionaryValue("CFBundleVersion", "1");
  platform::Bundle::setMain(std::move(bundle));
}

// Shows the kit's diagnostic lines among the host's, marked as the kit's; restores standard error at exit.
class KitLogSink {
 public:
  KitLogSink() {
    platform::SystemLog::setSink([](std::string_view line) { say("kit log", line); });
  }
  ~KitLogSink() { platform::SystemLog::setSink({}); }
  KitLogSink(const KitLogSink&) = delete;
  KitLogSink& operator=(const KitLogSink&) = delete;
};

// What the host hears from its two banners. Main thread.
class HostDelegate final : public TelvoBannerDelegate {
 public:
  struct Heard {
    int received = 0;
    int clicked = 0;
    int failed = 0;
  };

  void name(const TelvoBanner& banner, std::string label) { labels_.emplace_back(&banner, std::move(label)); }
  const Heard& heard(const TelvoBanner& banner) { return entry(banner).heard; }

  void onAdReceived(TelvoBanner& banner) override {
    auto& e = entry(banner);
    ++e.heard.received;
    say("delegate", "onAdReceived(" + e.label + "), ad " + banner.txId());
  }
  void onAdClicked(TelvoBanner& banner) override {
    auto& e = entry(banner);
    ++e.heard.clicked;
    say("delegate", "onAdClicked(" + e.label + ")");
  }
  void onAdFailedToReceive(TelvoBanner& banner, TelvoErrorCode errorCode) override {
    auto& e = entry(banner);
    ++e.heard.failed;
    say("delegate", "onAdFailedToReceive(" + e.label + ", " + TelvoErrorCodeToString(errorCode) + ")");
  }

 private:
  struct Entry {
    const TelvoBanner* banner;
    std::string label;
    Heard heard;
    Entry(const TelvoBanner* b, std::string l) : banner(b), label(std::move(l)) {}
  };
  Entry& entry(const TelvoBanner& banner) {
    for (auto& e : labels_) {
      if (e.banner == &banner) return e;
    }
    return labels_.emplace_back(&banner, "?");
  }
  std::vector<Entry> labels_;
};

// Reads the GraphQL string argument `name` back out of a recorded document, undoing the string escapes.
std::optional<std::string> documentArgument(const std::string& document, const std::string& name) {
  const std::regex pattern("(?:^|[^_0-9A-Za-z])" + name + R"(: "((?:[^"\\]|\\.)*)\")");
  std::smatch match;
  if (!std::regex_search(document, match, pattern)) return std::nullopt;
  const std::string escaped = match[1].str();
  std::string text;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '\\' || i + 1 == escaped.size()) {
      text += escaped[i];
      continue;
    }
    switch (const char c = escaped[++i]) {
      case 'n': text += '\n'; break;
      case 'r': text += '\r'; break;
      case 't': text += '\t'; break;
      case 'b': text += '\b'; break;
      case 'f': text += '\f'; break;
      default: text += c; break;  // \" and \\; a \u escape is shown as written
    }
  }
  return text;
}

// Whether the service has received the metric `key` for the ad `txId` of `unit`.
bool serviceReceivedMetric(const sandbox::SandboxAdService& service, std::string_view key, const std::string& txId,
                           std::string_view unit) {
  const std::string value = txId + "@" + std::string(unit);
  for (const auto& request : service.requests(sandbox::Operation::metric)) {
    if (documentArgument(request.query, "key") == key && documentArgument(request.query, "value") == value) {
      return true;
    }
  }
  return false;
}

std::size_t adRequestsFor(const sandbox::SandboxAdService& service, std::string_view unit) {
  std::size_t count = 0;
  for (const auto& request : service.requests(sandbox::Operation::ad)) {
    count += documentArgument(request.query, "unit") == unit ? 1 : 0;
  }
  return count;
}

// "1 request", "8 requests": `count` and the noun, in the singular for one.
std::string counted(std::size_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// How many requests came over which protocol: "8 requests over HTTP/2", "8 requests over HTTP/1.1", or for a mix
// "8 requests (5 over HTTP/2, 3 over HTTP/1.1)".
std::string requestsByProtocol(const std::vector<sandbox::RecordedRequest>& requests) {
  const auto overHttp2 = static_cast<std::size_t>(
      std::count_if(requests.begin(), requests.end(), [](const sandbox::RecordedRequest& request) {
        return request.version == sandbox::HttpVersion::http2;
      }));
  const std::size_t overHttp1 = requests.size() - overHttp2;
  std::string text = counted(requests.size(), "request");
  if (overHttp2 > 0 && overHttp1 > 0) {
    return text + " (" + std::to_string(overHttp2) + " over HTTP/2, " + std::to_string(overHttp1) + " over HTTP/1.1)";
  }
  if (overHttp2 > 0) return text + " over HTTP/2";
  if (overHttp1 > 0) return text + " over HTTP/1.1";
  return text;
}

// Prints every request the service received: its operation, the unit of an ad query, key and value of a metric.
void printServiceLog(const sandbox::SandboxAdService& service) {
  const auto requests = service.requests();
  std::cout << "\nThe ad service received " << requestsByProtocol(requests) << ", on "
            << counted(service.tlsConnectionCount(), "connection") << ":\n";
  int number = 0;
  for (const auto& request : requests) {
    std::ostringstream line;
    line << std::right << std::setw(4) << ++number << "  " << std::left << std::setw(16)
         << sandbox::operationName(request.operation);
    switch (request.operation) {
      case sandbox::Operation::remoteConfig:
        break;
      case sandbox::Operation::ad:
        line << "unit " << documentArgument(request.query, "unit").value_or("?");
        break;
      case sandbox::Operation::metric:
        line << std::setw(10) << documentArgument(request.query, "key").value_or("?")
             << documentArgument(request.query, "value").value_or("?");
        break;
      case sandbox::Operation::unknown:
        line << request.method << ' ' << request.path << " (no operation of the service)";
        break;
    }
    std::string text = line.str();
    text.erase(text.find_last_not_of(' ') + 1);
    std::cout << text << '\n';
  }
}

// The expected steps of the road, each awaited by pumping the main run loop, all within one time limit. After the
// first step that is not seen, the later ones are only named as not reached.
class Road {
 public:
  explicit Road(SteadyClock::time_point deadline) : deadline_(deadline) {}

  /// Pumps the main run loop until `seen` holds or the time is up; true when it was seen.
  bool expect(const std::string& step, const std::function<bool()>& seen) {
    if (!missing_.empty()) {
      notReached_.push_back(step);
      return false;
    }
    // The loop checks `seen` after each turn it runs; what other threads change (the service's records, the
    // configuration) wakes it for no turn, so it is pumped in short slices.
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - SteadyClock::now());
      const auto slice = std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(10));
      if (platform::RunLoop::main().runUntil(seen, slice)) {
        say("seen", step);
        return true;
      }
      if (left <= std::chrono::milliseconds(0)) break;
    }
    missing_.push_back(step);
    return false;
  }
  /// Whether every step so far was seen.
  bool ok() const { return missing_.empty(); }
  /// The step that was not seen in time (at most one).
  const std::vector<std::string>& missing() const { return missing_; }
  /// The steps after it.
  const std::vector<std::string>& notReached() const { return notReached_; }

 private:
  SteadyClock::time_point deadline_;
  std::vector<std::string> missing_;
  std::vector<std::string> notReached_;
};

// The https link of the ad creative shown in `banner`, if there is one.
std::optional<platform::Url> adLink(const TelvoBanner& banner) {
  static const std::regex href(R"re(href="(https://[^"]+)")re");
  std::smatch match;
  const std::string& html = banner.webView()->html();
  if (!std::regex_search(html, match, href)) return std::nullopt;
  return platform::Url::parse(match[1].str());
}

// Lets go of the kit's entry object once its queues no longer hold it, so that its service client ends here, with
// its queues drained, before the sandbox and the settings folder go away.
void releaseKit() {
  auto telvo = Telvo::instance();
  Telvo::setInstance(nullptr);
  for (int i = 0; i < 5000 && telvo.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  telvo.reset();
}

int runDemo() {
  sandbox::SandboxAdService service;  // first: it outlives everything of the kit that talks to it
  std::cout << "TelvoAds demo: the sandbox ad service answers " << service.endpoint() << " on 127.0.0.1:"
            << service.port() << "\n\n";

  // The kit reaches the service under its production name; the sandbox's authority is the one trusted.
  platform::SessionConfiguration::setSystemDefaults(
      service.caFile(), {platform::HostOverride{service.host(), 443, "127.0.0.1",
                                                static_cast<std::uint16_t>(service.port())}});
  TemporaryHome home;
  installBundle(home.folder() / "Resources");
  KitLogSink kitLog;
  platform::Screen::setMainBounds(kScreen);

  Road road(SteadyClock::now() + kTimeLimit);
  Telvo::initialize(false);
  say("host", "Telvo::initialize(false)");
  // Loads made before the first configuration arrives would each fetch it again; a host that cares waits.
  road.expect("remote configuration in place", [] { return Telvo::instance()->config()->lastConfigAt() > 0; });

  auto window = platform::Window::create(kScreen);
  window->setSafeAreaInsets(kSafeArea);
  auto root = platform::ViewController::create();
  window->setRootViewController(root);
  window->makeKeyAndVisible();

  // Banner A at the top of the safe area; below it a feed that shows its content from the top, with banner B far
  // down in it.
  auto topBanner = TelvoBanner::create(std::string(kTopUnit));
  topBanner->setFrame(platform::Rect(0, kSafeArea.top, kScreen.width, kBannerHeight));
  root->view()->addSubview(topBanner);
  const double feedTop = kSafeArea.top + kBannerHeight;
  auto feed = platform::View::create(
      platform::Rect(0, feedTop, kScreen.width, kScreen.height - kSafeArea.bottom - feedTop));
  root->view()->addSubview(feed);
  auto feedBanner = TelvoBanner::create(std::string(kFeedUnit));
  feedBanner->setFrame(platform::Rect(0, kFeedBannerY, kScreen.width, kBannerHeight));
  feed->addSubview(feedBanner);

  auto delegate = std::make_shared<HostDelegate>();
  delegate->name(*topBanner, "A");
  delegate->name(*feedBanner, "B");
  topBanner->setDelegate(delegate);
  feedBanner->setDelegate(delegate);
  say("host", "window 390x844 (safe area 47/34 pt); A at the top, B 1200 pt down the feed; loads both");
  topBanner->load();
  feedBanner->load();

  road.expect("both ads received",
              [&] { return delegate->heard(*topBanner).received >= 1 && delegate->heard(*feedBanner).received >= 1; });
  const std::string firstTopAd = topBanner->txId();
  road.expect("A's impression reported (AD_IMPR)",
              [&] { return serviceReceivedMetric(service, "AD_IMPR", firstTopAd, kTopUnit); });
  if (road.ok()) {
    // A few polls of B's tracker: B must not count while it is out of sight.
    platform::RunLoop::main().runFor(std::chrono::milliseconds(600));
  }
  road.expect("B not counted while below the visible area",
              [&] { return !serviceReceivedMetric(service, "AD_IMPR", feedBanner->txId(), kFeedUnit); });

  if (road.ok()) {
    feed->setBounds(platform::Rect(0, kFeedBannerY - 200, feed->bounds().width, feed->bounds().height));
    say("host", "scrolls the feed 1000 pt down: B comes into view");
  }
  road.expect("B's impression reported (AD_IMPR)",
              [&] { return serviceReceivedMetric(service, "AD_IMPR", feedBanner->txId(), kFeedUnit); });

  const auto link = adLink(*topBanner);
  road.expect("an https link in A's creative", [&] { return link.has_value(); });
  if (road.ok()) {
    say("host", "taps " + link->description() + " in A");
    topBanner->webView()->activateLink(*link);
  }
  road.expect("in-app browser presented with the link", [&] {
    auto browser = std::dynamic_pointer_cast<platform::SafariViewController>(root->presentedViewController());
    return browser && browser->url() == *link;
  });
  road.expect("onAdClicked for A", [&] { return delegate->heard(*topBanner).clicked == 1; });
  road.expect("A's click reported (AD_CLICK)",
              [&] { return serviceReceivedMetric(service, "AD_CLICK", firstTopAd, kTopUnit); });
  road.expect("A reloaded with a new ad", [&] {
    return adRequestsFor(service, kTopUnit) == 2 && delegate->heard(*topBanner).received == 2 &&
           topBanner->txId() != firstTopAd;
  });
  if (road.ok()) {
    root->dismiss(false, nullptr);
    say("host", "closes the browser");
  }
  road.expect("A's new ad reported its impression (AD_IMPR)",
              [&] { return serviceReceivedMetric(service, "AD_IMPR", topBanner->txId(), kTopUnit); });

  printServiceLog(service);
  const int heardFailures = delegate->heard(*topBanner).failed + delegate->heard(*feedBanner).failed;
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - gStart).count();

  window.reset();
  topBanner.reset();
  feedBanner.reset();
  feed.reset();
  root.reset();
  releaseKit();
  platform::SessionConfiguration::setSystemDefaults(std::nullopt, {});

  if (road.ok() && heardFailures == 0) {
    std::printf("\nThe whole road worked, in %.1f s.\n", seconds);
    return EXIT_SUCCESS;
  }
  std::cout << "\nThe road did not work out:\n";
  for (const auto& step : road.missing()) std::cout << "  missing:     " << step << '\n';
  for (const auto& step : road.notReached()) std::cout << "  not reached: " << step << '\n';
  if (heardFailures) std::cout << "  the delegate heard " << heardFailures << " failure(s)\n";
  return EXIT_FAILURE;
}

}  // namespace

int main() {
  try {
    return runDemo();
  } catch (const std::exception& error) {
    std::cerr << "telvo-demo: " << error.what() << '\n';
    return EXIT_FAILURE;
  }
}
