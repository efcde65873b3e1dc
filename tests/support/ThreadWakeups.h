#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace telvo::test {

/// Context switches of every thread of this process named `name`, read from /proc: the voluntary ones, and the
/// forced ones too where `forcedToo`. A thread asleep in poll() adds a voluntary one each time it wakes, so the
/// difference of two readings counts its wake-ups; forced ones come from a busy machine as well.
inline std::uint64_t switchesOfThreads(std::string_view name, bool forcedToo) {
  std::uint64_t total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      for (const std::string_view key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        if (line.starts_with(key) && (forcedToo || key.front() == 'v')) total += std::stoull(line.substr(key.size()));
      }
    }
  }
  return total;
}

/// Every context switch of the threads named `name`.
inline std::uint64_t contextSwitchesOfThreads(std::string_view name) { return switchesOfThreads(name, true); }

/// The wake-ups of the threads named `name` (their voluntary switches), whatever else runs on the machine.
inline std::uint64_t voluntarySwitchesOfThreads(std::string_view name) { return switchesOfThreads(name, false); }

/// Waits until the threads named `name` have not woken for `quiet`, at most `bound`; true when they came to rest. A
/// wake-up owed to what came before (the last poll after an exchange, say) may come late on a busy machine: this
/// waits it out rather than guess how long it takes.
inline bool waitUntilThreadsRest(std::string_view name, std::chrono::milliseconds quiet,
                                 std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (std::uint64_t last = voluntarySwitchesOfThreads(name); std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(quiet);
    const std::uint64_t now = voluntarySwitchesOfThreads(name);
    if (now == last) return true;
    last = now;
  }
  return false;
}

/// Waits until the threads named `name` have woken `count` times from `from` (a voluntarySwitchesOfThreads() reading),
/// at most `bound`; true when they have.
inline bool waitForWakeUps(std::string_view name, std::uint64_t from, std::uint64_t count,
                           std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (voluntarySwitchesOfThreads(name) - from < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

/// The name of the HTTP session's I/O thread.
inline constexpr std::string_view kHttpIoThreadName = "telvo-http-io";

}  // namespace telvo::test
