/*
 * Sends log lines either to a sink installed with setSink or to standard error with a timestamp,
 * process name, process id and thread id. The sink sits in a shared_ptr in one state object; write
 * copies that pointer under the mutex and calls the sink after unlocking, so setSink can replace
 * it mid-call while the old sink stays alive until that call returns.
 */
#include <TelvoAds/platform/foundation/SystemLog.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

extern char* program_invocation_short_name;

namespace telvo::platform {

namespace {

void writeToStandardError(std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The millisecond part of the current second, 0 to 999, printed as three digits below.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  // One fprintf per line, so lines from several threads never interleave.
  std::fprintf(stderr, "%s.%03d %s[%d:%ld] %.*s\n", stamp, static_cast<int>(millis), program_invocation_short_name,
               static_cast<int>(::getpid()), static_cast<long>(::syscall(SYS_gettid)),
               static_cast<int>(message.size()), message.data());
}

struct LogState {
  std::mutex sinkMutex;  // guards the sink pointer only; the sink is called outside it
  std::shared_ptr<const SystemLog::Sink> sink;
};

LogState& state() {
  static LogState* const s = new LogState();  // usable during exit
  return *s;
}

}  // namespace

void SystemLog::write(std::string_view message) {
  auto& s = state();
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(s.sinkMutex);
    // Copying the pointer holds a reference, so the sink outlives a concurrent setSink until this
    // call ends.
    sink = s.sink;
  }
  if (!sink) {
    writeToStandardError(message);
    return;
  }
  (*sink)(message);
}

SystemLog::Sink SystemLog::setSink(Sink sink) {
  auto& s = state();
  std::shared_ptr<const Sink> previous;
  {
    std::lock_guard lock(s.sinkMutex);
    previous = std::move(s.sink);
    // An empty sink leaves the pointer empty, which makes write fall back to standard error.
    if (sink) s.sink = std::make_shared<const Sink>(std::move(sink));
  }
  // Hands back a copy of the previous function, or an empty Sink when none was installed.
  return previous ? *previous : Sink{};
}

}  // namespace telvo::platform
