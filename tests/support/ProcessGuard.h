#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace telvo::test {

/// Keeps the test process off the runner's own files and off the network, and fails a test that leaves
/// process-wide state behind for the tests after it. Made by main() before any test runs, then handed to
/// GoogleTest as a listener.
///
/// - HOME and XDG_CONFIG_HOME name empty folders of a temporary folder for the whole run; a test that leaves
///   anything in them (settings written outside TempDefaults) fails.
/// - The sessions' system defaults send the service host name to a local port that only counts connections: a
///   connection there is a fetch of a kit started without a sandbox, and fails the test during which it came.
/// - The dispatch clock, the main bundle, the standard settings store, the sessions' system defaults, the
///   screen, locale, time zone and device readings, the default user agent, the environment variables the
///   platform reads, and the production flag must be as they were before the first test.
///
/// What a test left behind is reported on that test and then put back, so that one leak fails one test.
class ProcessGuard : public ::testing::EmptyTestEventListener {
 public:
  ProcessGuard();
  ~ProcessGuard() override;
  ProcessGuard(const ProcessGuard&) = delete;
  ProcessGuard& operator=(const ProcessGuard&) = delete;

  void OnTestProgramStart(const ::testing::UnitTest&) override;
  void OnTestEnd(const ::testing::TestInfo&) override;
  void OnTestProgramEnd(const ::testing::UnitTest&) override;

 private:
  struct State {
    std::map<std::string, std::optional<std::string>> environment;
    std::vector<std::string> settings;  // One line per process-wide setting, comparable as text.
  };
  static State current();
  // Puts the environment and every process-wide setting back as they were before the first test.
  void restore() const;
  std::vector<std::string> leftoverFiles() const;
  int strayConnections() const;

  std::filesystem::path root_;
  int tripwire_ = -1;
  std::uint16_t tripwirePort_ = 0;
  State baseline_;
};

}  // namespace telvo::test
