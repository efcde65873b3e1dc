#pragma once

namespace telvo::platform {

/// Whether the calling thread is the process's first thread, the one that runs RunLoop::main().
bool isMainThread();

/// Ends the process with a message naming the caller; used by the thread-affinity checks of debug builds.
[[noreturn]] void threadAffinityViolation(const char* expectation, const char* function, const char* file, int line);

}  // namespace telvo::platform

#if defined(TELVO_DEBUG_BUILD)
/// Debug builds check that main-thread-only code runs on the main thread; release builds pay nothing.
#define TELVO_ASSERT_MAIN_THREAD()                                                                  \
  do {                                                                                              \
    if (!::telvo::platform::isMainThread())                                                         \
      ::telvo::platform::threadAffinityViolation("the main thread", __func__, __FILE__, __LINE__); \
  } while (false)
/// Debug builds check that the caller runs on `queue` (a DispatchQueue reference or pointer).
#define TELVO_ASSERT_ON_QUEUE(queue)                                                             \
  do {                                                                                           \
    if (!(queue)->isCurrent())                                                                   \
      ::telvo::platform::threadAffinityViolation("its queue", __func__, __FILE__, __LINE__); \
  } while (false)
#else
#define TELVO_ASSERT_MAIN_THREAD() ((void)0)
#define TELVO_ASSERT_ON_QUEUE(queue) ((void)0)
#endif
