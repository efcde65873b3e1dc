#pragma once

#include <gtest/gtest.h>

#include <sandbox/SandboxAdService.h>

namespace telvo::test {

/// GoogleTest fixture giving each test its own running sandbox ad service. The sandbox is a member of this base, so
/// it outlives every client a derived fixture holds as a member and is stopped after they are gone.
class SandboxFixture : public ::testing::Test {
 protected:
  /// The test's sandbox; running from before SetUp() to after the derived fixture's members are destroyed.
  sandbox::SandboxAdService& sandbox() noexcept { return sandbox_; }

 private:
  sandbox::SandboxAdService sandbox_;
};

}  // namespace telvo::test
