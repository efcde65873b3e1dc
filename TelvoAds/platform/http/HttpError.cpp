/*
 * Turns an HttpError's kind, curl code, HTTP status and detail into text. kindName gives each
 * enumerator's spelling in code. localizedDescription builds a sentence for people.
 * debugDescription builds a log line from kindName plus whichever codes and detail are set. For
 * transport errors, both descriptions ask libcurl to name the stored curl code.
 */
#include <TelvoAds/platform/http/HttpError.h>

#include <utility>

#include <curl/curl.h>

namespace telvo::platform {

HttpError::HttpError(Kind kind, int curlCode, int httpStatus, std::string detail)
    : kind_(kind), curlCode_(curlCode), httpStatus_(httpStatus), detail_(std::move(detail)) {}

std::string_view HttpError::kindName(Kind kind) noexcept {
  switch (kind) {
    case Kind::invalidURL: return "invalidURL";
    case Kind::invalidHeader: return "invalidHeader";
    case Kind::encodingFailed: return "encodingFailed";
    case Kind::adaptationFailed: return "adaptationFailed";
    case Kind::transport: return "transport";
    case Kind::timedOut: return "timedOut";
    case Kind::emptyResponse: return "emptyResponse";
    case Kind::decodingFailed: return "decodingFailed";
    case Kind::cancelled: return "cancelled";
  }
  // Reached only for a value outside the listed enumerators, since every listed enumerator returns
  // inside the switch.
  return "unknown";
}

std::string HttpError::localizedDescription() const {
  switch (kind_) {
    case Kind::invalidURL: return "The URL \"" + detail_ + "\" is not a valid HTTP URL.";
    case Kind::invalidHeader: return "The header field \"" + detail_ + "\" is not valid.";
    case Kind::encodingFailed: return "The request parameters could not be written as JSON.";
    case Kind::adaptationFailed: return "The request could not be prepared: " + detail_;
    case Kind::transport:
      // For transport the detail text is not shown; the sentence uses libcurl's own message for
      // the stored curl code instead.
      return std::string("The network connection failed: ") + curl_easy_strerror(static_cast<CURLcode>(curlCode_)) + ".";
    case Kind::timedOut: return "The request timed out.";
    case Kind::emptyResponse: return "The server replied with status " + std::to_string(httpStatus_) + " and no data.";
    case Kind::decodingFailed: return "The server's reply could not be read: " + detail_;
    case Kind::cancelled: return "The request was cancelled.";
  }
  return "The request failed.";
}

std::string HttpError::debugDescription() const {
  std::string text = "HttpError(kind: ";
  text += kindName(kind_);
  // Zero codes and an empty detail are left out, so HttpError(Kind::timedOut, 0, 0, "") prints as
  // "HttpError(kind: timedOut)".
  if (curlCode_ != 0) {
    text += ", curlCode: " + std::to_string(curlCode_) + " (" + curl_easy_strerror(static_cast<CURLcode>(curlCode_)) + ")";
  }
  if (httpStatus_ != 0) text += ", httpStatus: " + std::to_string(httpStatus_);
  if (!detail_.empty()) text += ", detail: \"" + detail_ + "\"";
  text += ")";
  return text;
}

}  // namespace telvo::platform
