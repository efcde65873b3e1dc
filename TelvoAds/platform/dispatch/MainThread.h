#pragma once

#include <source_location>

namespace telvo::platform {

/// Whether the calling thread is the process's first thread, the one that runs RunLoop::main().
bool isMainThread();

/// Ends the process with a message naming the caller; used by the thread-affinity checks of debug builds.
[[noreturn]] void threadAffinityViolation(const char* expectation, std::source_location where);

}  // namespace telvo::platform

#if defined(TELVO_DEBUG_BUILD)
/// Debug builds check that main-thread-only code runs on the main thread; release builds pay nothing.
#define TELVO_ASSERT_MAIN_THREAD()                                                                  \
  do {                                                                                              \
    if (!::telvo::platform::isMainThread())                                                         \
      ::telvo::platform::threadAffinityViolation("the main thread", std::source_location::current()); \
  } while (false)
/// Debug builds check that the caller runs on `queue` (a DispatchQueue reference or pointer).
#define TELVO_ASSERT_ON_QUEUE(queue)                                                             \
  do {                                                                                           \
    if (!(queue)->isCurrent())                                                                   \
      ::telvo::platform::threadAffinityViolation("its queue", std::source_location::current()); \
  } while (false)
#else
#define TELVO_ASSERT_MAIN_THREAD() ((void)0)
#define TELVO_ASSERT_ON_QUEUE(queue) ((void)0)
#endif
