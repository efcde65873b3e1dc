#include <TelvoAds/platform/http/CurlHandles.h>

#include <mutex>

namespace telvo::platform::detail {

void ensureCurlGlobalInit() {
  // Process-wide and never undone: other threads may still use curl while the process exits.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace telvo::platform::detail
