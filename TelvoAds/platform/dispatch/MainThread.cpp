/*
 * Identifies the main thread by comparing the kernel thread id with the process id, which match
 * only for a process's first thread, and aborts on a failed affinity check.
 */
#include <TelvoAds/platform/dispatch/MainThread.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace telvo::platform {

bool isMainThread() {
  static const pid_t process = ::getpid();
  // Computed once per thread, then cached.
  thread_local const bool isFirstThread = static_cast<pid_t>(::syscall(SYS_gettid)) == process;
  return isFirstThread;
}

void threadAffinityViolation(const char* expectation, const char* function, const char* file, int line) {
  std::fprintf(stderr, "TelvoAds: %s must run on %s (%s:%d)\n", function, expectation, file, line);
  std::abort();
}

}  // namespace telvo::platform
