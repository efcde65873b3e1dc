#pragma once

#include <TelvoAds/platform/foundation/Url.h>

#include <optional>

namespace telvo::platform {

/// A request for a resource: here only its URL, which may be absent. A plain value.
struct UrlRequest {
  /// The URL, or none.
  std::optional<Url> url;
};

}  // namespace telvo::platform
