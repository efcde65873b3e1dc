#pragma once

#include <cstddef>
#include <string_view>

namespace telvo::test {

/// While alive, operator new fails with std::bad_alloc for every allocation of at least `bytes` made on a thread named
/// `threadName`: memory running out where a test can tell it, on one thread of the kit's. The test binary replaces
/// the global operator new and delete (by malloc and free) for this; with none alive they only allocate.
class FailingAllocations {
 public:
  FailingAllocations(std::size_t bytes, std::string_view threadName);
  ~FailingAllocations();

  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  /// Allocations that failed so far.
  std::size_t failures() const noexcept;
};

}  // namespace telvo::test
