/*
 * Catches process-wide state that one test leaves behind for the next. The constructor points HOME
 * and XDG_CONFIG_HOME at a fresh temporary folder. It also routes the production service host to a
 * local listening socket, the tripwire. OnTestProgramStart takes one snapshot of the watched
 * environment variables and platform settings. OnTestEnd compares each test's end state against
 * that snapshot, adds leftover files and connections that reached the tripwire, and reports
 * everything as a single failure. It then restores the baseline, so the tests after it start
 * clean.
 */
#include <support/ProcessGuard.h>

#include <TelvoAds/core/Telvo.h>
#include <TelvoAds/core/TelvoConfig.h>
#include <TelvoAds/platform/dispatch/Clock.h>
#include <TelvoAds/platform/foundation/Bundle.h>
#include <TelvoAds/platform/foundation/Locale.h>
#include <TelvoAds/platform/foundation/TimeZone.h>
#include <TelvoAds/platform/foundation/Url.h>
#include <TelvoAds/platform/foundation/UserDefaults.h>
#include <TelvoAds/platform/http/SessionConfiguration.h>
#include <TelvoAds/platform/ui/DeviceInfo.h>
#include <TelvoAds/platform/ui/Screen.h>
#include <TelvoAds/platform/web/WebView.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace telvo::test {
namespace {

// The variables the platform layer reads; tests that set them put them back.
constexpr const char* kVariables[] = {"HOME",   "XDG_CONFIG_HOME", "TMPDIR",      "TZ", "LANG",
                                      "LANGUAGE", "LC_ALL",        "LC_MESSAGES", "TELVO_BUNDLE_IDENTIFIER"};

// Quotes a present value and writes "(none)" for an absent one, so an unset variable and an empty
// one read differently in a message.
std::string text(const std::optional<std::string>& value) { return value ? '"' + *value + '"' : "(none)"; }

// The separator goes between parts: {"a", "b"} gives "a, b". Because the test is whether joined is
// still empty, an empty first part also drops the separator before the next part.
std::string join(const std::vector<std::string>& parts, std::string_view separator = ", ") {
  std::string joined;
  for (const auto& part : parts) joined.append(joined.empty() ? "" : separator).append(part);
  return joined;
}

// Sends the production endpoint's host on port 443 to the guard's socket, so a kit that reaches
// for the real service without a sandbox connects here and is counted. value() throws if the
// endpoint has no host.
platform::HostOverride tripwireRoute(std::uint16_t port) {
  return {platform::Url::parse(Constants::ENDPOINT())->host().value(), 443, "127.0.0.1", port};
}

}  // namespace

ProcessGuard::ProcessGuard() {
  std::string pattern = (std::filesystem::temp_directory_path() / "telvo-tests-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX in place, so pattern names the created folder afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  root_ = pattern;
  std::filesystem::create_directory(root_ / "home");
  std::filesystem::create_directory(root_ / "config");
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);

  // Nonblocking, so that strayConnections can accept until nothing is pending instead of waiting
  // for a connection.
  tripwire_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed port asks the system for a free one, and getsockname reads the chosen port back
  // into address.
  if (tripwire_ < 0 || ::bind(tripwire_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(tripwire_, 64) != 0 || ::getsockname(tripwire_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot open the test guard's local port");
  }
  tripwirePort_ = ntohs(address.sin_port);
  // Trusts no extra certificates and installs only the tripwire route; restore() puts back this
  // same state.
  platform::SessionConfiguration::setSystemDefaults(std::nullopt, {tripwireRoute(tripwirePort_)});
}

ProcessGuard::~ProcessGuard() {
  if (tripwire_ >= 0) ::close(tripwire_);
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void ProcessGuard::OnTestProgramStart(const ::testing::UnitTest&) { baseline_ = current(); }

void ProcessGuard::OnTestEnd(const ::testing::TestInfo&) {
  std::vector<std::string> leaks;
  const State now = current();
  // Every snapshot from current() holds every name in kVariables, so at() finds each one.
  for (const auto& [name, value] : baseline_.environment) {
    if (now.environment.at(name) != value) {
      leaks.push_back(name + " is " + text(now.environment.at(name)) + " (before the first test: " + text(value) + ")");
    }
  }
  // Settings are compared by position; current() always pushes the same ten entries in the same
  // order.
  for (std::size_t i = 0; i < now.settings.size(); ++i) {
    if (now.settings[i] != baseline_.settings[i]) {
      leaks.push_back(now.settings[i] + " (before the first test: " + baseline_.settings[i] + ")");
    }
  }
  if (const auto files = leftoverFiles(); !files.empty()) {
    leaks.push_back("files written under HOME or XDG_CONFIG_HOME: " + join(files));
  }
  // Accepting the pending connections also removes them from the queue, so each one is counted for
  // a single test only.
  if (const int connections = strayConnections(); connections > 0) {
    leaks.push_back(std::to_string(connections) +
                    " connection(s) to the service host name outside a sandbox (a kit started without one, in this "
                    "test or shortly before)");
  }
  if (leaks.empty()) return;
  ADD_FAILURE() << "The test left process-wide state behind for the tests after it:\n  " << join(leaks, "\n  ");
  // Resetting to the baseline after the report keeps one leaking test from failing every test that
  // follows it.
  restore();
  // Only the contents go; the folders stay because HOME and XDG_CONFIG_HOME still point at them.
  for (const auto& folder : {root_ / "home", root_ / "config"}) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove_all(entry.path());
  }
}

void ProcessGuard::OnTestProgramEnd(const ::testing::UnitTest&) {
  // GoogleTest may never destroy its listeners; the folder goes now.
  std::error_code ignored;
  // With the error_code overload, a folder that is already gone does not throw, and neither does a
  // second removal in the destructor.
  std::filesystem::remove_all(root_, ignored);
}

// Renders each watched setting as text, so a difference appears in the failure message just as it
// reads.
ProcessGuard::State ProcessGuard::current() {
  State state;
  for (const char* name : kVariables) {
    const char* value = std::getenv(name);
    // An unset variable is stored as nullopt, which keeps it apart from a variable set to an empty
    // string.
    state.environment[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  auto& settings = state.settings;
  settings.push_back(std::string("dispatch clock ") + (platform::Clock::current()->isManual() ? "manual" : "real"));

  const auto bundle = platform::Bundle::main();
  settings.push_back("main bundle " + (*bundle == platform::Bundle::processBundle()
                                           ? std::string("the process's own")
                                           : text(bundle->bundleIdentifier()) + " at " + text(bundle->resourcePath())));
  const auto store = platform::UserDefaults::standard()->filePath();
  settings.push_back("standard settings store " + (store == platform::UserDefaults::standardFilePath()
                                                       ? std::string("the process's own")
                                                       : store.string()));

  const auto session = platform::SessionConfiguration::defaultConfiguration();
  std::vector<std::string> routes;
  for (const auto& route : session.hostOverrides) {
    routes.push_back(route.host + ":" + std::to_string(route.port) + " -> " + route.address + ":" +
                     std::to_string(route.addressPort));
  }
  settings.push_back("session defaults trust " + text(session.trustedCertificatesFile) + " and route " + join(routes));

  const auto screen = platform::Screen::mainBounds();
  std::ostringstream bounds;
  bounds << "screen " << screen.x << "," << screen.y << " " << screen.width << "x" << screen.height;
  settings.push_back(bounds.str());
  settings.push_back("preferred languages " + join(platform::Locale::preferredLanguages()));
  settings.push_back("time zone " + platform::TimeZone::currentIdentifier() + " " +
                     std::to_string(platform::TimeZone::secondsFromGMT(std::chrono::system_clock::time_point())));
  settings.push_back("device " + platform::DeviceInfo::model() + " " + platform::DeviceInfo::systemVersion());
  settings.push_back("default user agent " + text(platform::WebView::create()->userAgent()));
  settings.push_back(std::string("production flag ") + (Telvo::instance()->isProduction() ? "on" : "off"));
  return state;
}

void ProcessGuard::restore() const {
  for (const auto& [name, value] : baseline_.environment) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // Resets each setting that current() reads, back to the platform's own default.
  platform::Clock::setCurrent(nullptr);
  platform::Bundle::resetMain();
  platform::UserDefaults::setStandard(nullptr);
  platform::SessionConfiguration::setSystemDefaults(std::nullopt, {tripwireRoute(tripwirePort_)});
  platform::Screen::resetMainBounds();
  platform::Locale::setPreferredLanguagesForTesting(std::nullopt);
  platform::TimeZone::setCurrentForTesting(std::nullopt);
  platform::DeviceInfo::setModel(std::nullopt);
  platform::DeviceInfo::setSystemVersion(std::nullopt);
  platform::WebView::resetDefaultUserAgentForTesting();
  // Drops the entry object without waiting for kit queues that may still hold it.
  Telvo::setInstance(nullptr);
}

std::vector<std::string> ProcessGuard::leftoverFiles() const {
  std::vector<std::string> found;
  for (const auto& folder : {root_ / "home", root_ / "config"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      found.push_back(entry.path().lexically_relative(root_).string());
    }
  }
  return found;
}

int ProcessGuard::strayConnections() const {
  int count = 0;
  // The loop ends when accept4 fails, which on this nonblocking socket means no connection is
  // waiting. Each accepted connection is closed at once.
  for (int connection; (connection = ::accept4(tripwire_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++count) {
    ::close(connection);
  }
  return count;
}

}  // namespace telvo::test
