// What the service client costs on top of the wire, against a local sandbox ad service, over HTTP/1.1 (the
// sandbox offering only that, so the kit, which offers h2 too, speaks it) and over HTTP/2 (the sandbox offering h2
// and HTTP/1.1, as a production service does):
//  (a) per protocol, 200 sequential ad requests through the kit, each waiting for its completion, against the same
//      200 POSTs (same body, same headers) made with one reused bare libcurl handle asking for that protocol:
//      the kit's time per call, bare libcurl's, their ratio and the kit's own share (kit - curl), medians of 5
//      rounds; goal: kit / curl at most 1.15. The HTTP/1.1 figure is the headline, comparable with those measured
//      before the sandbox offered HTTP/2. Every round checks that the sandbox received its requests over the
//      protocol named, and the program fails if not;
//  (b) per protocol, the TLS connections the sandbox accepted for the kit's 200 calls; goal: 1;
//  (c) main-thread time of Telvo::initialize(false) on a second launch (settings stored by a first one); the
//      fetch it starts is not waited for; goal: under 1 ms. Measured in fresh processes (a real launch: nothing
//      of the kit warmed up yet) and, for comparison, in this process.
//
// Reading (a): a loopback round trip is some 60-100 us, so the kit's figure is dominated not by its own work
// (building, adapting and decoding take about 15 us a call) but by handing each request from the caller to the
// request queue, the I/O thread and back, and a thread that slept through the round trip takes tens of
// microseconds to wake on a virtual machine. Over HTTP/2 both clients also pay the sandbox's own work per stream,
// so there the kit's share is the figure to read. The context figure, with a service that takes 1 ms a reply,
// shows how that weighs once the wire is not loopback.
//
// A plain program: each figure is one measured scenario with its own set-up, printed beside its goal. With
// --only=calls it prints just the (a) times per call in milliseconds, on one line
// ("http1.1_kit_ms=... http1.1_curl_ms=... http2_kit_ms=... http2_curl_ms=..."), for bench/compare-builds.
//
// Two more modes let a tool count the kit's own work per call without the sandbox's (bench/compare-builds runs
// the client under callgrind):
//   --serve=http1.1|http2   serves a sandbox offering HTTP/1.1 only, or h2 and HTTP/1.1, and prints on one line
//                           the options a client needs ("--host=... --port=... --ca=..."); on SIGTERM, SIGINT or
//                           SIGHUP it prints what it served ("ad_requests=N http1.1=N http2=N tls_connections=N")
//                           and ends;
//   --kit-calls=N --host=H --port=P --ca=FILE
//                           makes N sequential ad calls through a new kit against such a server, each waiting for
//                           its completion, and fails unless all of them succeed. It uses the kit's public API only.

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

#include <csignal>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using telvo::Telvo;
using telvo::bench::BenchKit;
using telvo::bench::Clock;
using telvo::bench::KitHost;
using telvo::bench::format;
using telvo::bench::median;
using telvo::bench::millisecondsBetween;
using telvo::bench::report;
using telvo::bench::waitForAppliedConfig;
using telvo::sandbox::HttpVersion;
using telvo::sandbox::HttpVersions;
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

// One protocol the calls are measured over: what the sandbox offers by ALPN (the kit always offers h2), what bare
// libcurl asks for, and the version both must then speak.
struct Protocol {
  const char* name;  // in the printed figures
  const char* key;   // in the --only=calls line
  HttpVersions offered;
  long curlVersion;
  HttpVersion spoken;
};

// HTTP/1.1 first: the headline, comparable with figures measured before the sandbox offered HTTP/2.
constexpr Protocol kProtocols[] = {
    {"HTTP/1.1", "http1.1", HttpVersions::http1Only, CURL_HTTP_VERSION_1_1, HttpVersion::http1_1},
    {"HTTP/2", "http2", HttpVersions::http2AndHttp1, CURL_HTTP_VERSION_2TLS, HttpVersion::http2},
};

struct Round {
  double milliseconds = 0;
  std::size_t connections = 0;
  int failures = 0;
};

// A figure labelled with one protocol but measured over another would pass silently for the wrong one, so this
// throws unless every ad request received from index `from` on came over `protocol`.
void requireSpoken(const BenchKit& kit, const Protocol& protocol, std::size_t from, const char* client) {
  const auto requests = kit.sandbox.requests(Operation::ad);
  const bool all = requests.size() > from && std::all_of(requests.begin() + static_cast<std::ptrdiff_t>(from),
                                                         requests.end(), [&](const auto& request) {
                                                           return request.version == protocol.spoken;
                                                         });
  if (!all) throw std::runtime_error(std::string(client) + "'s ad requests did not all go over " + protocol.name);
}

Round runKitRound(BenchKit& kit, const Protocol& protocol) {
  kit.relaunch();
  auto telvo = Telvo::instance();
  // Everything the first call would otherwise create lazily: settings, device facts, the service client.
  (void)telvo->config();
  (void)telvo::Queries::requestAd(kUnitId);
  auto api = telvo->api();

  Round round;
  const std::size_t requestsBefore = kit.sandbox.requestCount(Operation::ad);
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
  requireSpoken(kit, protocol, requestsBefore, "the kit");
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

// The kit's request as the sandbox received it, replayed by a bare libcurl handle: one handle for all calls, so
// the connection is set up once and kept alive.
Round runCurlRound(BenchKit& kit, const Protocol& protocol, const telvo::sandbox::RecordedRequest& model) {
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
  set(CURLOPT_HTTP_VERSION, protocol.curlVersion);
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDS, model.body.c_str());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(model.body.size()));
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_WRITEFUNCTION, &collectBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&body));
  if (code != CURLE_OK) throw std::runtime_error(std::string("curl_easy_setopt: ") + curl_easy_strerror(code));

  Round round;
  const std::size_t requestsBefore = kit.sandbox.requestCount(Operation::ad);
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
  requireSpoken(kit, protocol, requestsBefore, "bare libcurl");
  return round;
}

// The header fields (lower-cased names) of a request, without those that follow from the body.
std::multimap<std::string, std::string> headerFields(const telvo::sandbox::RecordedRequest& request) {
  auto fields = request.headers;
  fields.erase("content-length");
  return fields;
}

// The counted rounds of (a) over one protocol, kit and bare libcurl side by side.
struct Calls {
  std::vector<Round> kit, curl;
  bool sameRequest = true;
};

double perCallMs(const std::vector<Round>& rounds) {
  std::vector<double> times;
  for (const auto& round : rounds) times.push_back(round.milliseconds / kCalls);
  return median(times);
}

// "(a) HTTP/1.1: <what>": a figure's name with the protocol it was measured over.
std::string label(const char* figure, const Protocol& protocol, const char* what) {
  return std::string("(") + figure + ") " + protocol.name + ": " + what;
}

int failures(const std::vector<Round>& rounds) {
  int count = 0;
  for (const auto& round : rounds) count += round.failures;
  return count;
}

Calls measureCalls(BenchKit& kit, const Protocol& protocol) {
  Calls calls;
  // Round 0 warms up both sides (certificate file, OpenSSL, the sandbox's threads) and is not counted.
  for (int round = 0; round <= kRounds; ++round) {
    const Round kitRound = runKitRound(kit, protocol);
    const auto model = kit.sandbox.requests(Operation::ad).back();
    const Round curlRound = runCurlRound(kit, protocol, model);
    const auto replayed = kit.sandbox.requests(Operation::ad).back();
    calls.sameRequest = calls.sameRequest && headerFields(replayed) == headerFields(model) &&
                        replayed.body.size() == model.body.size();
    if (round == 0) continue;
    calls.kit.push_back(kitRound);
    calls.curl.push_back(curlRound);
  }
  return calls;
}

void reportCalls(const Calls& calls, const Protocol& protocol) {
  std::printf("(a) %s: %d sequential ad requests, %d rounds (each round: a new kit and a new curl handle)\n",
              protocol.name, kCalls, kRounds);
  std::vector<double> ratios;
  std::vector<std::size_t> kitConnections;
  for (std::size_t i = 0; i < calls.kit.size(); ++i) {
    const Round& kit = calls.kit[i];
    const Round& curl = calls.curl[i];
    ratios.push_back(kit.milliseconds / curl.milliseconds);
    kitConnections.push_back(kit.connections);
    std::printf("    round %zu: kit %8.2f ms (%zu TLS connection(s)), curl %8.2f ms (%zu), ratio %.3f\n", i + 1,
                kit.milliseconds, kit.connections, curl.milliseconds, curl.connections, ratios.back());
  }
  const int kitFailures = failures(calls.kit);
  std::printf("    same header fields and body size on the wire for kit and curl: %s; failed calls: kit %d, curl %d\n",
              calls.sameRequest ? "yes" : "NO", kitFailures, failures(calls.curl));
  const double kitMs = perCallMs(calls.kit);
  const double curlMs = perCallMs(calls.curl);
  const double ratio = median(ratios);
  report(label("a", protocol, "kit, per call (median of rounds)").c_str(), format("%.3f ms", kitMs), "-", true);
  report(label("a", protocol, "bare libcurl, per call (median of rounds)").c_str(), format("%.3f ms", curlMs), "-",
         true);
  report(label("a", protocol, "ratio kit / curl (median of rounds)").c_str(), format("%.3f", ratio), "<= 1.15",
         ratio <= kRatioGoal && kitFailures == 0);
  report(label("a", protocol, "kit's own share per call (kit - curl)").c_str(), format("%.3f ms", kitMs - curlMs),
         "-", true);
  const std::size_t worstConnections = *std::max_element(kitConnections.begin(), kitConnections.end());
  report(label("b", protocol, "TLS connections, 200 kit calls (worst round)").c_str(),
         std::to_string(worstConnections), "1", worstConnections == 1);
}

// The same comparison when each reply takes the service a millisecond: how the kit's own cost weighs once the
// wire is not a loopback round trip of a few tens of microseconds. Shown for context; the goal applies to (a).
void measureWithServiceTime(BenchKit& kit, const Protocol& protocol) {
  auto reply = telvo::sandbox::ScriptedReply::json(
      200, R"({"data":{"requestAd":{"id":"sandbox-ad","creative":"<a href=\"https://telvo.example/landing\">)"
           R"(<img src=\"https://telvo.example/ad.png\"></a>","action":1}}})");
  reply.delay = kServiceTime;
  kit.sandbox.setDefaultReply(Operation::ad, reply);
  std::vector<double> ratios;
  for (int round = 0; round < kServiceTimeRounds; ++round) {
    const Round kitRound = runKitRound(kit, protocol);
    const Round curlRound = runCurlRound(kit, protocol, kit.sandbox.requests(Operation::ad).back());
    ratios.push_back(kitRound.milliseconds / curlRound.milliseconds);
  }
  report(label("a, context", protocol, "kit / curl, service taking 1 ms").c_str(), format("%.3f", median(ratios)),
         "-", true);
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

// ---------------------------------------------------------------------------------------------------------------
// The sandbox in one process, the kit's calls in another

int serve(const Protocol& protocol) {
  // Blocked before the sandbox starts its threads, which inherit the mask, so that only sigwait takes them.
  sigset_t stop;
  sigemptyset(&stop);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop, signal);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  telvo::sandbox::SandboxAdService sandbox(TELVO_SERVICE_HOST_FOR_SANDBOX, protocol.offered);
  std::printf("--host=%s --port=%d --ca=%s\n", sandbox.host().c_str(), sandbox.port(), sandbox.caFile().c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);

  // Lets the caller check that its clients spoke the protocol it meant and sent no more than it asked for.
  const auto requests = sandbox.requests(Operation::ad);
  const auto over = [&requests](HttpVersion version) {
    return std::count_if(requests.begin(), requests.end(),
                         [version](const auto& request) { return request.version == version; });
  };
  std::printf("ad_requests=%zu http1.1=%td http2=%td tls_connections=%zu\n", requests.size(),
              over(HttpVersion::http1_1), over(HttpVersion::http2), sandbox.tlsConnectionCount());
  std::fflush(stdout);
  return 0;
}

// Set up as runKitRound() sets up a round, so that the calls cost what they cost there.
int kitCalls(int calls, const std::string& host, int port, const std::string& caFile) {
  KitHost kitHost(caFile, host, port);
  auto telvo = Telvo::instance();
  (void)telvo->config();
  (void)telvo::Queries::requestAd(kUnitId);
  auto api = telvo->api();
  int failed = 0;
  for (int i = 0; i < calls; ++i) {
    std::promise<bool> done;
    api->requestAd(kUnitId, [&done](std::optional<telvo::AdRes> ad, std::optional<telvo::TelvoAPI::Error> error) {
      done.set_value(!error && ad && !ad->id().empty());
    });
    if (!done.get_future().get()) ++failed;
  }
  api.reset();
  telvo.reset();
  std::printf("kit_calls=%d failed=%d\n", calls, failed);
  return failed == 0 ? 0 : 1;
}

// The value of "--name=value" among `arguments`, if given.
std::optional<std::string> option(const std::vector<std::string>& arguments, const std::string& name) {
  const std::string prefix = "--" + name + "=";
  for (const auto& argument : arguments) {
    if (argument.rfind(prefix, 0) == 0) return argument.substr(prefix.size());
  }
  return std::nullopt;
}

// A whole decimal number of at most 8 digits and at least `minimum`, or nullopt.
std::optional<int> number(const std::optional<std::string>& text, int minimum) {
  if (!text || text->empty() || text->size() > 8 ||
      !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const int value = std::stoi(*text);
  return value >= minimum ? std::optional<int>(value) : std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--second-launch") == 0) {
    return secondLaunchChild(argv[2], argv[3], argv[4], std::atoi(argv[5]));
  }
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const auto usage = [&argv] {
    std::fprintf(stderr,
                 "usage: %s [--only=calls]\n"
                 "       %s --serve=http1.1|http2\n"
                 "       %s --kit-calls=N --host=HOST --port=PORT --ca=FILE\n",
                 argv[0], argv[0], argv[0]);
    return 2;
  };
  if (const auto served = option(arguments, "serve")) {
    for (const Protocol& protocol : kProtocols) {
      if (arguments.size() == 1 && *served == protocol.key) return serve(protocol);
    }
    return usage();
  }
  if (const auto calls = number(option(arguments, "kit-calls"), 0)) {
    const auto host = option(arguments, "host");
    const auto port = number(option(arguments, "port"), 1);
    const auto caFile = option(arguments, "ca");
    if (arguments.size() != 4 || !host || !port || !caFile) return usage();
    try {
      return kitCalls(*calls, *host, *port, *caFile);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "service_throughput: %s\n", error.what());
      return 1;
    }
  }
  const bool onlyCalls = arguments.size() == 1 && arguments[0] == "--only=calls";
  if (!arguments.empty() && !onlyCalls) return usage();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int result = 0;
  try {
    std::string line;
    for (const Protocol& protocol : kProtocols) {
      BenchKit kit(protocol.offered);
      const Calls calls = measureCalls(kit, protocol);
      if (onlyCalls) {
        // Times with failed calls in them would pass for fast ones.
        if (failures(calls.kit) + failures(calls.curl) > 0) {
          throw std::runtime_error(std::string("failed calls over ") + protocol.name);
        }
        char figures[128];
        std::snprintf(figures, sizeof figures, " %s_kit_ms=%.4f %s_curl_ms=%.4f", protocol.key, perCallMs(calls.kit),
                      protocol.key, perCallMs(calls.curl));
        line += figures;
        continue;
      }
      reportCalls(calls, protocol);
      measureWithServiceTime(kit, protocol);
      if (kit.logLines() > 0) std::printf("    (the kit logged %zu line(s))\n", kit.logLines());
    }
    if (onlyCalls) {
      std::printf("%s\n", line.c_str() + 1);
    } else {
      BenchKit kit;
      measureInitialize(kit);
      if (kit.logLines() > 0) std::printf("    (the kit logged %zu line(s))\n", kit.logLines());
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "service_throughput: %s\n", error.what());
    result = 1;
  }
  curl_global_cleanup();
  return result;
}
