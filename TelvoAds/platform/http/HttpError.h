#pragma once

#include <string>
#include <string_view>

namespace telvo::platform {

/// The failure of an HTTP request: what went wrong, the underlying curl code and HTTP status when there are any,
/// and a detail text (curl's message, the decoder's message, the offending URL or header name). A value type.
class HttpError {
 public:
  /// What went wrong.
  enum class Kind {
    invalidURL,        ///< the URL does not parse, or its scheme is not http or https; nothing was sent
    invalidHeader,     ///< a header name is not a token, or a value holds a line break or NUL; nothing was sent
    encodingFailed,    ///< the parameters could not be written as JSON (text that is not UTF-8); nothing was sent
    adaptationFailed,  ///< the interceptor's adapt hook failed the attempt
    transport,         ///< the exchange failed below HTTP: connection, TLS, a dropped connection, ...
    timedOut,          ///< the attempt went idle, or took longer, than its time-out
    emptyResponse,     ///< a reply came, with no body, whatever its status
    decodingFailed,    ///< a reply came whose body the caller's decoder refused
    cancelled,         ///< the session went away before the request finished
  };

  /// An error of `kind`. `curlCode` is the CURLcode (0 when curl reported none), `httpStatus` the reply's status
  /// (0 when no reply came), `detail` a free text for the descriptions.
  HttpError(Kind kind, int curlCode, int httpStatus, std::string detail);

  Kind kind() const noexcept { return kind_; }
  /// The CURLcode of the failure, or 0 (CURLE_OK) when curl reported none.
  int curlCode() const noexcept { return curlCode_; }
  /// The HTTP status of the reply, or 0 when none came.
  int httpStatus() const noexcept { return httpStatus_; }
  /// The detail text given at creation.
  const std::string& detail() const noexcept { return detail_; }

  /// A sentence for people, in English.
  std::string localizedDescription() const;
  /// Everything known, for logs: kind, codes and detail. Never holds header values.
  std::string debugDescription() const;

  /// The name of `kind` as spelled in code ("timedOut").
  static std::string_view kindName(Kind kind) noexcept;

  friend bool operator==(const HttpError&, const HttpError&) = default;

 private:
  Kind kind_;
  int curlCode_;
  int httpStatus_;
  std::string detail_;
};

}  // namespace telvo::platform
