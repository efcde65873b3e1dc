#pragma once

#include <cstdint>

namespace telvo::platform {

/// A navigation delegate's decision about a navigation.
enum class NavigationActionPolicy : std::int64_t {
  cancel = 0,  ///< The navigation does not happen; the page stays as it is.
  allow = 1,   ///< The navigation goes ahead.
};

}  // namespace telvo::platform
