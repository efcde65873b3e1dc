#include <support/FailingAllocations.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/prctl.h>

namespace telvo::test {
namespace {

// 0: nothing fails. The name is written before the bound is set and read only once it is.
std::atomic<std::size_t> failFrom{0};
char failingThread[16] = {};
std::atomic<std::size_t> failed{0};

bool mustFail(std::size_t size) noexcept {
  const std::size_t from = failFrom.load(std::memory_order_acquire);
  if (from == 0 || size < from) return false;
  char name[16] = {};
  if (::prctl(PR_GET_NAME, name) != 0 || std::strncmp(name, failingThread, sizeof name) != 0) return false;
  failed.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace

FailingAllocations::FailingAllocations(std::size_t bytes, std::string_view threadName) {
  threadName.copy(failingThread, std::min(threadName.size(), sizeof failingThread - 1));
  failingThread[std::min(threadName.size(), sizeof failingThread - 1)] = '\0';
  failed.store(0);
  failFrom.store(bytes == 0 ? 1 : bytes, std::memory_order_release);
}

FailingAllocations::~FailingAllocations() { failFrom.store(0, std::memory_order_release); }

std::size_t FailingAllocations::failures() const noexcept { return failed.load(); }

}  // namespace telvo::test

// The array, nothrow and sized forms of the standard library go through these two.
void* operator new(std::size_t size) {
  if (!telvo::test::mustFail(size)) {
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  }
  throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t /*size*/) noexcept { std::free(memory); }
