#pragma once

#include <TelvoAds/platform/web/UrlRequest.h>

#include <cstdint>

namespace telvo::platform {

/// What started a navigation of a web view.
enum class NavigationType : std::int64_t {
  linkActivated = 0,    ///< The user activated a link.
  formSubmitted = 1,    ///< A form was submitted.
  backForward = 2,      ///< A move back or forward in the history.
  reload = 3,           ///< The page was reloaded.
  formResubmitted = 4,  ///< A form was submitted again (a reload or history move that posts it).
  other = -1,           ///< Anything else, such as a page loaded by the app or by a script.
};

/// A navigation that a web view is about to make (or a new window a page asks for), handed to its delegates for a
/// decision. A plain value.
struct NavigationAction {
  NavigationType navigationType = NavigationType::other;
  /// The request the navigation would load.
  UrlRequest request;
};

}  // namespace telvo::platform
