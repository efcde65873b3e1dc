#pragma once

namespace telvo::platform {

/// The settings a web view is created with; the web view keeps its own copy. A plain value.
struct WebViewConfiguration {
  /// Whether videos play inside the page rather than in a full-screen player (default false, as on phones).
  bool allowsInlineMediaPlayback = false;
};

}  // namespace telvo::platform
