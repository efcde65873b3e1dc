#pragma once

#include <cstdint>

namespace telvo {

/// Now, as seconds since 1970-01-01T00:00:00Z. The kit's one reading of the wall clock. Any thread.
double currentTimeSeconds();

/// Now, as whole milliseconds since 1970-01-01T00:00:00Z: `millisFromSeconds(currentTimeSeconds())`. Any thread.
std::int64_t currentTimeMillis();

/// `seconds` times 1000, truncated toward zero (1.9999 gives 1999, -0.0015 gives -1). Never fails: NaN gives 0,
/// and a product beyond the signed 64-bit range saturates at its nearest end. Any thread.
std::int64_t millisFromSeconds(double seconds) noexcept;

/// Seconds since 1970 of a millisecond count, whole seconds only: the count is divided by 1000 in integers first,
/// truncating toward zero (1999 gives 1.0, -1999 gives -1.0). Any thread.
double dateFromMillis(std::int64_t millis) noexcept;

}  // namespace telvo
