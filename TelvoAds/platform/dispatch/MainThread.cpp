#include <TelvoAds/platform/dispatch/MainThread.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace telvo::platform {

bool isMainThread() {
  static const pid_t process = ::getpid();
  thread_local const bool isFirstThread = static_cast<pid_t>(::syscall(SYS_gettid)) == process;
  return isFirstThread;
}

void threadAffinityViolation(const char* expectation, std::source_location where) {
  std::fprintf(stderr, "TelvoAds: %s must run on %s (%s:%u)\n", where.function_name(), expectation,
               where.file_name(), static_cast<unsigned>(where.line()));
  std::abort();
}

}  // namespace telvo::platform
