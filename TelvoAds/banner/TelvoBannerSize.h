#pragma once

#include <optional>
#include <string_view>

namespace telvo {

/// Names of banner sizes that hosts may use as vocabulary; they carry no dimensions.
enum class TelvoBannerSize { H50, H80, H100 };

/// "H50", "H80" or "H100".
constexpr std::string_view TelvoBannerSizeRawValue(TelvoBannerSize size) {
  switch (size) {
    case TelvoBannerSize::H50: return "H50";
    case TelvoBannerSize::H80: return "H80";
    case TelvoBannerSize::H100: return "H100";
  }
  return "";
}

/// The size named exactly `rawValue` (case-sensitive), or none.
constexpr std::optional<TelvoBannerSize> TelvoBannerSizeFromRawValue(std::string_view rawValue) {
  for (auto size : {TelvoBannerSize::H50, TelvoBannerSize::H80, TelvoBannerSize::H100}) {
    if (TelvoBannerSizeRawValue(size) == rawValue) return size;
  }
  return std::nullopt;
}

}  // namespace telvo
