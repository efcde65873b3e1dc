#pragma once

#include <cstdint>

namespace telvo::platform {

/// Which parts of a view's frame stretch when its superview's size changes. Flags combine with `|`; with no
/// flag the view keeps its size and its distance to the superview's top-left corner.
enum class AutoresizingMask : std::uint32_t {
  none = 0,
  flexibleLeftMargin = 1u << 0,
  flexibleWidth = 1u << 1,
  flexibleRightMargin = 1u << 2,
  flexibleTopMargin = 1u << 3,
  flexibleHeight = 1u << 4,
  flexibleBottomMargin = 1u << 5,
};

constexpr AutoresizingMask operator|(AutoresizingMask a, AutoresizingMask b) {
  return static_cast<AutoresizingMask>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}

constexpr AutoresizingMask operator&(AutoresizingMask a, AutoresizingMask b) {
  return static_cast<AutoresizingMask>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}

/// Whether every flag of `flags` is set in `mask`.
constexpr bool contains(AutoresizingMask mask, AutoresizingMask flags) { return (mask & flags) == flags; }

}  // namespace telvo::platform
