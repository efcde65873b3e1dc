#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace telvo::test {

/// Context switches, voluntary and forced, of every thread of this process named `name`, read from /proc. A thread
/// asleep in poll() adds at least one each time it wakes, so the difference of two readings counts its wake-ups.
inline std::uint64_t contextSwitchesOfThreads(std::string_view name) {
  std::uint64_t total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      for (const std::string_view key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        if (line.starts_with(key)) total += std::stoull(line.substr(key.size()));
      }
    }
  }
  return total;
}

/// The name of the HTTP session's I/O thread.
inline constexpr std::string_view kHttpIoThreadName = "telvo-http-io";

}  // namespace telvo::test
