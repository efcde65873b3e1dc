#pragma once

#include <optional>
#include <string>

namespace telvo::platform {

/// A request for a resource: here only its URL, which may be absent. A plain value.
struct UrlRequest {
  /// The URL's text, or none.
  std::optional<std::string> url;
};

}  // namespace telvo::platform
