// The service client when nothing happens and when a peer misbehaves, against local sandbox ad services:
//  (a) wake-ups of the kit's threads while it is idle: after an ad request and a metric report have completed, the
//      HTTP I/O thread and the service client's two queues are watched for some seconds (20 by default, or the
//      first argument); goal: no wake-up at all;
//  (b) peak resident memory while a service answers an ad request with a 100 MB body: the growth of the process's
//      peak RSS over the exchange, with the session's default reply limit and, for comparison, with none; goal:
//      under 16 MB with the limit. The service runs in a child process, so its own copy of the body is not counted;
//  (c) 1,000 ad requests at once against a slow and faulty service: each send is answered at random, after 100 to
//      200 ms, with an ad, a 503 with an HTML page, a dropped connection or a body that is not JSON; the waits are
//      real. Goal: every request hears back, within one request's own bound (4 attempts of 10 s and waits of at
//      most 2, 4 and 8 s: 54 s, plus the time spent waiting for one of the six connections);
//  (d) wake-ups of the kit's threads while one ad reply is awaited for 2 s, over HTTP/1.1 and over HTTP/2: the
//      voluntary context switches of the HTTP I/O thread and the service client's two queues from the request to
//      its completion, on a warm connection; goal: at most 8. With --only=awaited, only this figure.
//
// A plain program: each figure is one measured scenario with its own set-up, printed beside its goal.

#include "BenchKit.h"

#include <support/ThreadWakeups.h>

#include <TelvoAds/platform/dispatch/DispatchQueue.h>
#include <TelvoAds/platform/http/HttpSession.h>
#include <TelvoAds/service/TelvoAPI.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using telvo::Telvo;
using telvo::bench::BenchKit;
using telvo::bench::format;
using telvo::bench::report;
using telvo::sandbox::Operation;
using telvo::sandbox::ScriptedReply;
using telvo::test::contextSwitchesOfThreads;
using telvo::test::kHttpIoThreadName;
using telvo::test::voluntarySwitchesOfThreads;

constexpr std::size_t kOversizedBytes = std::size_t{100} << 20;
constexpr double kPeakGoalMegabytes = 16.0;

// ---------------------------------------------------------------------------------------------------------------
// (b) set-up: a sandbox in a child process, made before this process starts any thread.

struct ChildSandbox {
  pid_t pid = -1;
  int control = -1;  // closing it tells the child to stop
  int port = 0;
  std::string caFile;
  std::string host;
};

ChildSandbox startChildSandbox() {
  int toParent[2];
  int toChild[2];
  if (::pipe(toParent) != 0 || ::pipe(toChild) != 0) std::exit(2);
  const pid_t pid = ::fork();
  if (pid < 0) std::exit(2);
  if (pid == 0) {
    ::close(toParent[0]);
    ::close(toChild[1]);
    {
      telvo::sandbox::SandboxAdService sandbox;
      std::string body = R"({"data":{"requestAd":{"id":"tx","creative":")";
      body.append(kOversizedBytes, 'x');
      body += "\"}}}";
      // The ad query's reply announces its length; the remote configuration's (same body) ends with the connection.
      ScriptedReply unannounced = ScriptedReply::json(200, body);
      unannounced.closeDelimited = true;
      sandbox.setDefaultReply(Operation::remoteConfig, std::move(unannounced));
      sandbox.setDefaultReply(Operation::ad, ScriptedReply::json(200, std::move(body)));
      const std::string line = std::to_string(sandbox.port()) + " " + sandbox.host() + " " + sandbox.caFile() + "\n";
      if (::write(toParent[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(2);
      char ignored;
      while (::read(toChild[0], &ignored, 1) > 0) {
      }
    }
    std::_Exit(0);
  }
  ::close(toParent[1]);
  ::close(toChild[0]);
  std::string line;
  char c;
  while (::read(toParent[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(toParent[0]);
  ChildSandbox child;
  child.pid = pid;
  child.control = toChild[1];
  const auto first = line.find(' ');
  const auto second = line.find(' ', first + 1);
  child.port = std::atoi(line.substr(0, first).c_str());
  child.host = line.substr(first + 1, second - first - 1);
  child.caFile = line.substr(second + 1);
  return child;
}

void stopChildSandbox(ChildSandbox& child) {
  ::close(child.control);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
}

// ---------------------------------------------------------------------------------------------------------------
// (a)

// Serial queue threads carry the last 15 characters of their label.
std::string threadNameOf(const telvo::platform::DispatchQueue& queue) {
  const std::string& label = queue.label();
  return label.size() > 15 ? label.substr(label.size() - 15) : label;
}

void measureIdleWakeUps(BenchKit& kit, int seconds) {
  kit.relaunch();
  auto api = Telvo::instance()->api();
  std::promise<bool> received;
  api->requestAd("bench-unit",
                 [&received](std::optional<telvo::AdRes> ad, std::optional<telvo::TelvoConnector::Error>) {
                   received.set_value(ad.has_value());
                 });
  const bool ok = received.get_future().get();
  api->reportMetric(telvo::TelvoMetricCode::adImpr, "tx", "bench-unit");
  kit.sandbox.waitForRequests(Operation::metric, 1, std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the metric's reply is decoded and dropped

  const std::string rootName = threadNameOf(*api->rootQueue());
  const std::string requestName = threadNameOf(*api->requestQueue());
  const auto read = [&] {
    return std::array<std::uint64_t, 3>{contextSwitchesOfThreads(kHttpIoThreadName), contextSwitchesOfThreads(rootName),
                                        contextSwitchesOfThreads(requestName)};
  };
  const auto before = read();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = read();
  const char* names[] = {"HTTP I/O thread", "root queue", "request queue"};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string what = std::string("(a) idle wake-ups in ") + std::to_string(seconds) + " s, " + names[i];
    report(what.c_str(), std::to_string(after[i] - before[i]), "0", ok && after[i] == before[i]);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// (b)

std::size_t peakResidentKilobytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// Starts a new peak from the current resident size.
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One request answered with the 100 MB reply on a session of its own: the peak RSS growth in MB, and how it ended.
std::pair<double, std::string> oversizedExchange(const ChildSandbox& child, std::size_t limit, bool announced) {
  using namespace telvo::platform;
  SessionConfiguration configuration;
  configuration.trustedCertificatesFile = child.caFile;
  configuration.hostOverrides.push_back({child.host, 443, "127.0.0.1", static_cast<std::uint16_t>(child.port)});
  configuration.maximumResponseBytes = limit;
  auto session = HttpSession::create(configuration, nullptr, nullptr, nullptr, nullptr);
  const auto decode = [](const std::string& body) -> Decoded<nlohmann::json> {
    nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return DecodingFailure{"not JSON"};
    return Decoded<nlohmann::json>(std::in_place_index<0>, std::move(parsed));
  };
  resetPeakResident();
  const std::size_t before = peakResidentKilobytes();
  std::promise<std::string> ended;
  std::move(session->request("https://" + child.host + "/graphql", HttpMethod::post,
                             {{"query", announced ? "query MyQuery" : "query GetRemoteConfig"}}))
      .responseDecodable<nlohmann::json>(decode, session->requestQueue(),
                                         [&ended](std::optional<nlohmann::json> value, std::optional<HttpError> error) {
                                           ended.set_value(value ? "taken whole" : error->localizedDescription());
                                         });
  std::string outcome = ended.get_future().get();
  const std::size_t after = peakResidentKilobytes();
  return {static_cast<double>(after - before) / 1024.0, std::move(outcome)};
}

void measureOversizedReply(const ChildSandbox& child) {
  constexpr std::size_t kLimit = telvo::platform::SessionConfiguration::kDefaultMaximumResponseBytes;
  for (const bool announced : {true, false}) {
    const auto [growth, outcome] = oversizedExchange(child, kLimit, announced);
    report(announced ? "(b) peak RSS growth, 100 MB reply, length announced"
                     : "(b) peak RSS growth, 100 MB reply, length unannounced",
           format("%.1f MB", growth), format("< %.0f MB", kPeakGoalMegabytes), growth < kPeakGoalMegabytes);
    std::printf("    %s\n", outcome.c_str());
  }
  const auto [unlimited, outcome] = oversizedExchange(child, 0, true);
  std::printf("    for comparison, with no limit: %.1f MB (%s)\n", unlimited, outcome.c_str());
}

// ---------------------------------------------------------------------------------------------------------------
// (c)

void measureFaultyServiceAtScale(BenchKit& kit) {
  constexpr int kRequests = 1000;
  kit.relaunch();
  std::mt19937 random(20261214);
  std::uniform_int_distribution<int> kind(0, 5);
  std::uniform_int_distribution<int> delay(100, 200);
  for (int i = 0; i < 4 * kRequests; ++i) {
    ScriptedReply reply;
    switch (kind(random)) {
      case 0: reply = ScriptedReply::json(503, "<html><body>Service Unavailable</body></html>"); break;
      case 1: reply = ScriptedReply::dropped(); break;
      case 2: reply = ScriptedReply::json(200, "not json"); break;
      default: reply = ScriptedReply::json(200, R"({"data":{"requestAd":{"id":"tx","creative":"<b>ad</b>"}}})");
    }
    reply.delay = std::chrono::milliseconds(delay(random));
    kit.sandbox.script(Operation::ad, std::move(reply));
  }
  struct Tally {
    std::mutex mutex;
    std::condition_variable allHeard;
    int received = 0;
    int failed = 0;
    double longestSeconds = 0;
  } tally;
  auto api = Telvo::instance()->api();
  const auto start = telvo::bench::Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    api->requestAd(
        "bench-unit", [&tally, start](std::optional<telvo::AdRes> ad, std::optional<telvo::TelvoConnector::Error>) {
          const double seconds = telvo::bench::millisecondsBetween(start, telvo::bench::Clock::now()) / 1000.0;
          std::lock_guard lock(tally.mutex);
          (ad ? tally.received : tally.failed) += 1;
          tally.longestSeconds = std::max(tally.longestSeconds, seconds);
          tally.allHeard.notify_all();
        });
  }
  std::unique_lock lock(tally.mutex);
  tally.allHeard.wait_for(lock, std::chrono::seconds(150), [&] { return tally.received + tally.failed == kRequests; });
  const int heard = tally.received + tally.failed;
  report("(c) faulty service, 1,000 requests at once: heard back", std::to_string(heard) + " of 1000", "all",
         heard == kRequests);
  std::printf("    %d received, %d failed after their retries; the last heard back after %.1f s\n", tally.received,
              tally.failed, tally.longestSeconds);
}

// ---------------------------------------------------------------------------------------------------------------
// (d)

void measureAwaitedReplyWakeUps() {
  constexpr auto kServiceTime = std::chrono::seconds(2);
  constexpr std::uint64_t kGoal = 8;
  for (const auto versions : {telvo::sandbox::HttpVersions::http1Only, telvo::sandbox::HttpVersions::http2AndHttp1}) {
    BenchKit kit(versions);
    auto api = Telvo::instance()->api();
    const auto adRequest = [&api] {
      std::promise<bool> received;
      api->requestAd("bench-unit", [&received](std::optional<telvo::AdRes> ad, std::optional<telvo::TelvoConnector::Error>) {
        received.set_value(ad.has_value());
      });
      return received.get_future().get();
    };
    const bool warm = adRequest();  // the connection, its handshake and settings
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the threads settle after the exchange
    ScriptedReply slow = ScriptedReply::json(200, R"({"data":{"requestAd":{"id":"tx","creative":"<b>ad</b>"}}})");
    slow.delay = kServiceTime;
    kit.sandbox.script(Operation::ad, slow);
    const std::string names[] = {std::string(kHttpIoThreadName), threadNameOf(*api->rootQueue()),
                                 threadNameOf(*api->requestQueue())};
    const auto read = [&names] {
      std::uint64_t total = 0;
      for (const auto& name : names) total += voluntarySwitchesOfThreads(name);
      return total;
    };
    const std::uint64_t ioBefore = voluntarySwitchesOfThreads(kHttpIoThreadName);
    const std::uint64_t before = read();
    const bool ok = adRequest();
    const std::uint64_t wakeUps = read() - before;
    const std::uint64_t ioWakeUps = voluntarySwitchesOfThreads(kHttpIoThreadName) - ioBefore;
    const bool http2 = versions == telvo::sandbox::HttpVersions::http2AndHttp1;
    const std::string what = std::string("(d) wake-ups, one reply awaited 2 s, ") + (http2 ? "HTTP/2" : "HTTP/1.1");
    report(what.c_str(), std::to_string(wakeUps), "<= " + std::to_string(kGoal), warm && ok && wakeUps <= kGoal);
    std::printf("    of which the HTTP I/O thread: %llu\n", static_cast<unsigned long long>(ioWakeUps));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--only=awaited") {
    measureAwaitedReplyWakeUps();
    return 0;
  }
  ChildSandbox child = startChildSandbox();
  const int idleSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  {
    BenchKit kit;
    measureIdleWakeUps(kit, idleSeconds);
    measureOversizedReply(child);
    measureFaultyServiceAtScale(kit);
    if (kit.logLines() > 0) std::printf("    (the kit logged %zu line(s))\n", kit.logLines());
  }
  stopChildSandbox(child);
  measureAwaitedReplyWakeUps();
  return 0;
}
