// What the service client costs on top of the wire, against a local sandbox ad service:
//  (a) 200 sequential ad requests through the kit, each waiting for its completion, against the same 200 POSTs
//      (same body, same headers) made with one reused bare libcurl handle; goal: kit / curl at most 1.15;
//  (b) the TLS connections the sandbox accepted for the kit's 200 calls; goal: 1;
//  (c) main-thread time of Telvo::initialize(false) on a second launch (settings stored by a first one); the
//      fetch it starts is not waited for; goal: under 1 ms. Measured in fresh processes (a real launch: nothing
//      of the kit warmed up yet) and, for comparison, in this process.
//
// Reading (a): a loopback round trip is some 60-100 us, so the kit's figure is dominated not by its own work
// (building, adapting and decoding take about 15 us a call) but by handing each request from the caller to the
// request queue, the I/O thread and back, and a thread that slept through the round trip takes tens of
// microseconds to wake on a virtual machine. The context figure, with a service that takes 1 ms a reply, shows
// how that weighs once the wire is not loopback.
//
// A plain program: each figure is one measured scenario with its own set-up, printed beside its goal.

#include "BenchKit.h"

#include <TelvoAds/core/Date.h>
#include <TelvoAds/core/TelvoConfig.h>
#include <TelvoAds/platform/foundation/Bundle.h>
#include <TelvoAds/platform/foundation/UserDefaults.h>
#include <TelvoAds/platform/http/SessionConfiguration.h>
#include <TelvoAds/service/GraphQL.h>
#include <TelvoAds/service/TelvoAPI.h>

#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using telvo::Telvo;
using telvo::bench::BenchKit;
using telvo::bench::Clock;
using telvo::bench::format;
using telvo::bench::median;
using telvo::bench::millisecondsBetween;
using telvo::bench::report;
using telvo::bench::waitForAppliedConfig;
using telvo::sandbox::Operation;

constexpr int kCalls = 200;
constexpr int kRounds = 5;
constexpr int kLaunches = 15;
constexpr double kRatioGoal = 1.15;
constexpr double kInitializeGoalMs = 1.0;
constexpr const char* kUnitId = "bench-unit";
// For the figure in context: a service that takes this long per ad, still far below a mobile network's round trip.
constexpr auto kServiceTime = std::chrono::milliseconds(1);
constexpr int kServiceTimeRounds = 3;

// ---------------------------------------------------------------------------------------------------------------
// (a) and (b)

struct KitRound {
  double milliseconds = 0;
  std::size_t connections = 0;
  int failures = 0;
};

KitRound runKitRound(BenchKit& kit) {
  kit.relaunch();
  auto telvo = Telvo::instance();
  // Everything the first call would otherwise create lazily: settings, device facts, the service client.
  (void)telvo->config();
  (void)telvo::Queries::requestAd(kUnitId);
  auto api = telvo->api();

  KitRound round;
  const std::size_t connectionsBefore = kit.sandbox.tlsConnectionCount();
  const auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    std::promise<bool> done;
    api->requestAd(kUnitId, [&done](std::optional<telvo::AdRes> ad, std::optional<telvo::TelvoAPI::Error> error) {
      done.set_value(!error && ad && !ad->id().empty());
    });
    if (!done.get_future().get()) ++round.failures;
  }
  round.milliseconds = millisecondsBetween(start, Clock::now());
  round.connections = kit.sandbox.tlsConnectionCount() - connectionsBefore;
  return round;
}

struct CurlDeleter {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

struct CurlRound {
  double milliseconds = 0;
  std::size_t connections = 0;
  int failures = 0;
};

// The kit's request as the sandbox received it, replayed by a bare libcurl handle: one handle for all calls, so
// the connection is set up once and kept alive.
CurlRound runCurlRound(BenchKit& kit, const telvo::sandbox::RecordedRequest& model) {
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  const auto append = [&headers](const std::string& line) {
    curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
    if (extended == nullptr) throw std::runtime_error("curl_slist_append failed");
    (void)headers.release();
    headers.reset(extended);
  };
  for (const auto& [name, value] : model.headers) {
    if (name == "host" || name == "content-length") continue;
    append(name + ": " + value);
  }
  // curl's own defaults, which the kit does not send either.
  if (!model.header("accept")) append("Accept:");
  if (!model.header("expect")) append("Expect:");
  const std::string connectTo = kit.sandbox.connectTo();
  std::unique_ptr<curl_slist, SlistDeleter> route(curl_slist_append(nullptr, connectTo.c_str()));

  std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
  std::string body;
  CURLcode code = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy.get(), option, value);
  };
  set(CURLOPT_URL, kit.sandbox.endpoint().c_str());
  set(CURLOPT_CONNECT_TO, route.get());
  set(CURLOPT_CAINFO, kit.sandbox.caFile().c_str());
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDS, model.body.c_str());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(model.body.size()));
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_WRITEFUNCTION, &collectBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&body));
  if (code != CURLE_OK) throw std::runtime_error(std::string("curl_easy_setopt: ") + curl_easy_strerror(code));

  CurlRound round;
  const std::size_t connectionsBefore = kit.sandbox.tlsConnectionCount();
  const auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    body.clear();
    long status = 0;
    const CURLcode result = curl_easy_perform(easy.get());
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (result != CURLE_OK || status != 200 || body.empty()) ++round.failures;
  }
  round.milliseconds = millisecondsBetween(start, Clock::now());
  round.connections = kit.sandbox.tlsConnectionCount() - connectionsBefore;
  return round;
}

// The header fields (lower-cased names) of a request, without those that follow from the body.
std::multimap<std::string, std::string> headerFields(const telvo::sandbox::RecordedRequest& request) {
  auto fields = request.headers;
  fields.erase("content-length");
  return fields;
}

void measureThroughput(BenchKit& kit) {
  std::printf("(a) %d sequential ad requests, %d rounds (each round: a new kit and a new curl handle)\n", kCalls,
              kRounds);
  std::vector<double> kitTimes, curlTimes, ratios;
  std::vector<std::size_t> kitConnections;
  int kitFailures = 0, curlFailures = 0;
  bool sameRequest = true;
  // Round 0 warms up both sides (certificate file, OpenSSL, the sandbox's threads) and is not counted.
  for (int round = 0; round <= kRounds; ++round) {
    const KitRound kitRound = runKitRound(kit);
    const auto kitRequests = kit.sandbox.requests(Operation::ad);
    const auto& model = kitRequests.back();
    const CurlRound curlRound = runCurlRound(kit, model);
    const auto all = kit.sandbox.requests(Operation::ad);
    sameRequest = sameRequest && headerFields(all.back()) == headerFields(model) &&
                  all.back().body.size() == model.body.size();
    if (round == 0) continue;
    kitTimes.push_back(kitRound.milliseconds);
    curlTimes.push_back(curlRound.milliseconds);
    ratios.push_back(kitRound.milliseconds / curlRound.milliseconds);
    kitConnections.push_back(kitRound.connections);
    kitFailures += kitRound.failures;
    curlFailures += curlRound.failures;
    std::printf("    round %d: kit %8.2f ms (%zu TLS connection(s)), curl %8.2f ms (%zu), ratio %.3f\n", round,
                kitRound.milliseconds, kitRound.connections, curlRound.milliseconds, curlRound.connections,
                ratios.back());
  }
  const double ratio = median(ratios);
  std::printf("    same header fields and body size on the wire for kit and curl: %s; failed calls: kit %d, curl %d\n",
              sameRequest ? "yes" : "NO", kitFailures, curlFailures);
  report("(a) kit, 200 sequential requestAd (median of rounds)", format("%.2f ms", median(kitTimes)), "-", true);
  report("(a) bare libcurl, 200 POSTs on one handle (median)", format("%.2f ms", median(curlTimes)), "-", true);
  report("(a) per call: kit / curl", format("%.1f us", median(kitTimes) * 1000 / kCalls) + " / " +
                                         format("%.1f us", median(curlTimes) * 1000 / kCalls),
         "-", true);
  report("(a) ratio kit / curl (median of rounds)", format("%.3f", ratio), "<= 1.15",
         ratio <= kRatioGoal && kitFailures == 0);
  const std::size_t worstConnections = *std::max_element(kitConnections.begin(), kitConnections.end());
  report("(b) TLS connections for the kit's 200 calls (worst round)", std::to_string(worstConnections), "1",
         worstConnections == 1);
}

// The same comparison when each reply takes the service a millisecond: how the kit's own cost weighs once the
// wire is not a loopback round trip of a few tens of microseconds. Shown for context; the goal applies to (a).
void measureWithServiceTime(BenchKit& kit) {
  auto reply = telvo::sandbox::ScriptedReply::json(
      200, R"({"data":{"requestAd":{"id":"sandbox-ad","creative":"<a href=\"https://telvo.example/landing\">)"
           R"(<img src=\"https://telvo.example/ad.png\"></a>","action":1}}})");
  reply.delay = kServiceTime;
  kit.sandbox.setDefaultReply(Operation::ad, reply);
  std::vector<double> ratios;
  for (int round = 0; round < kServiceTimeRounds; ++round) {
    const KitRound kitRound = runKitRound(kit);
    const CurlRound curlRound = runCurlRound(kit, kit.sandbox.requests(Operation::ad).back());
    ratios.push_back(kitRound.milliseconds / curlRound.milliseconds);
  }
  report("(a, context) ratio kit / curl, service taking 1 ms per ad", format("%.3f", median(ratios)), "-", true);
}

// ---------------------------------------------------------------------------------------------------------------
// (c)

// One second launch in this process: statics of the kit, curl and OpenSSL are already warm.
double initializeInProcess(BenchKit& kit) {
  kit.relaunch();
  const std::int64_t since = telvo::currentTimeMillis() - 1;
  const auto start = Clock::now();
  Telvo::initialize(false);
  const double elapsed = millisecondsBetween(start, Clock::now());
  waitForAppliedConfig(since, std::chrono::seconds(5));
  return elapsed;
}

// The child's side of a fresh-process launch: the host's bundle and routes set as the host would, then timed.
int secondLaunchChild(const std::string& resources, const std::string& caFile, const std::string& host, int port) {
  telvo::platform::Bundle bundle;
  bundle.setBundleIdentifier("com.example.bench");
  bundle.setResourcePath(resources);
  bundle.setInfoDictionaryValue("CFBundleShortVersionString", "2.4.1");
  bundle.setInfoDictionaryValue("CFBundleVersion", "241");
  telvo::platform::Bundle::setMain(std::move(bundle));
  telvo::platform::SessionConfiguration::setSystemDefaults(
      caFile, {telvo::platform::HostOverride{host, 443, "127.0.0.1", static_cast<std::uint16_t>(port)}});
  telvo::platform::SystemLog::setSink([](std::string_view) {});

  const std::int64_t since = telvo::currentTimeMillis() - 1;
  const auto start = Clock::now();
  Telvo::initialize(false);
  const double elapsed = millisecondsBetween(start, Clock::now());

  const bool applied = waitForAppliedConfig(since, std::chrono::seconds(5));
  std::printf("%.6f %d\n", elapsed, applied ? 1 : 0);
  std::fflush(stdout);
  auto telvo = Telvo::instance();
  Telvo::setInstance(nullptr);
  for (int i = 0; i < 5000 && telvo.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  telvo.reset();
  return applied ? 0 : 1;
}

// Runs this program as a second launch in a new process and reads back the time it measured.
std::optional<double> initializeInFreshProcess(BenchKit& kit) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string resources = *telvo::platform::Bundle::main()->resourcePath();
  const std::string port = std::to_string(kit.sandbox.port());
  std::vector<std::string> arguments = {self, "--second-launch", resources, kit.sandbox.caFile(),
                                        kit.sandbox.host(), port};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  ::waitpid(child, &status, 0);
  double elapsed = 0;
  int applied = 0;
  if (std::sscanf(text.c_str(), "%lf %d", &elapsed, &applied) != 2 || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return elapsed;
}

void measureInitialize(BenchKit& kit) {
  std::printf("(c) Telvo::initialize(false) on a second launch, settings stored by a first launch\n");
  // The first launch: stores the installation identifier, the application key and the fetched configuration.
  kit.relaunch();
  Telvo::initialize(false);
  if (!waitForAppliedConfig(0, std::chrono::seconds(5))) std::printf("    the first launch's fetch did not complete\n");
  kit.relaunch();

  std::vector<double> fresh;
  int freshFailures = 0;
  for (int i = 0; i < kLaunches; ++i) {
    if (auto elapsed = initializeInFreshProcess(kit)) {
      fresh.push_back(*elapsed);
    } else {
      ++freshFailures;
    }
  }
  std::vector<double> warm;
  for (int i = 0; i < kLaunches; ++i) warm.push_back(initializeInProcess(kit));
  std::sort(fresh.begin(), fresh.end());
  std::sort(warm.begin(), warm.end());
  if (!fresh.empty()) {
    std::printf("    fresh processes: min %.3f ms, max %.3f ms over %zu launches (%d failed)\n", fresh.front(),
                fresh.back(), fresh.size(), freshFailures);
  }
  std::printf("    in this process: min %.3f ms, max %.3f ms over %zu launches\n", warm.front(), warm.back(),
              warm.size());
  report("(c) initialize, second launch, fresh process (median)", format("%.3f ms", median(fresh)), "< 1 ms",
         !fresh.empty() && freshFailures == 0 && median(fresh) < kInitializeGoalMs);
  report("(c) initialize, second launch, warm process (median)", format("%.3f ms", median(warm)), "< 1 ms",
         median(warm) < kInitializeGoalMs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--second-launch") == 0) {
    return secondLaunchChild(argv[2], argv[3], argv[4], std::atoi(argv[5]));
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int result = 0;
  {
    BenchKit kit;
    measureThroughput(kit);
    measureWithServiceTime(kit);
    measureInitialize(kit);
    if (kit.logLines() > 0) std::printf("    (the kit logged %zu line(s))\n", kit.logLines());
  }
  curl_global_cleanup();
  return result;
}
