#pragma once

namespace telvo::platform {

/// Stand-in for the mobile platform's location manager. This platform has no location service, so there is
/// no authorization to ask for and no position to report: both requests are accepted and have no effect, and
/// no location is ever delivered. Main thread, like the manager it stands in for.
class LocationManager {
 public:
  /// Would ask the user to allow location use while the application is in use; here it does nothing.
  void requestWhenInUseAuthorization() noexcept;
  /// Would start delivering position updates; here there is nothing to deliver.
  void startUpdatingLocation() noexcept;
};

}  // namespace telvo::platform
