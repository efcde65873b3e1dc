#pragma once

#include <TelvoAds/platform/http/HttpHeaders.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace telvo::platform {

class HttpSession;

/// The HTTP methods the session sends.
enum class HttpMethod {
  post,
};

/// "POST".
std::string_view httpMethodName(HttpMethod method) noexcept;

/// One outgoing request as the session built it: URL, method, headers (the caller's, plus "Content-Type" when the
/// caller set none) and body are fixed at creation and shared by every attempt; only the per-attempt time-out can
/// be set, which is what an interceptor's adapt hook may change. A value type; copies share the fixed parts.
class HttpRequest {
 public:
  const std::string& url() const noexcept { return fixed_->url; }
  HttpMethod method() const noexcept { return fixed_->method; }
  const HttpHeaders& headers() const noexcept { return fixed_->headers; }
  const std::string& body() const noexcept { return fixed_->body; }

  /// The idle time-out of an attempt in seconds; when unset the session configuration's
  /// timeoutIntervalForRequest applies.
  std::optional<double> timeoutInterval() const noexcept { return timeoutInterval_; }
  /// Sets the idle time-out of the attempt, in seconds (0 or less: none).
  void setTimeoutInterval(double seconds) noexcept { timeoutInterval_ = seconds; }

 private:
  friend class HttpSession;

  struct Fixed {
    std::string url;
    HttpMethod method;
    HttpHeaders headers;
    std::string body;
  };

  explicit HttpRequest(std::shared_ptr<const Fixed> fixed) : fixed_(std::move(fixed)) {}

  std::shared_ptr<const Fixed> fixed_;
  std::optional<double> timeoutInterval_;
};

inline std::string_view httpMethodName(HttpMethod method) noexcept {
  switch (method) {
    case HttpMethod::post: return "POST";
  }
  return "POST";
}

}  // namespace telvo::platform
