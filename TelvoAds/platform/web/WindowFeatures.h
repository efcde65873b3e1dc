#pragma once

namespace telvo::platform {

/// The window features a page asks for with a new window (size, bars, ...). None are modelled on this platform.
struct WindowFeatures {};

}  // namespace telvo::platform
