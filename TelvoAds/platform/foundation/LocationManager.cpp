#include <TelvoAds/platform/foundation/LocationManager.h>

namespace telvo::platform {

// No location service exists on this platform; see the header.
void LocationManager::requestWhenInUseAuthorization() noexcept {}

void LocationManager::startUpdatingLocation() noexcept {}

}  // namespace telvo::platform
