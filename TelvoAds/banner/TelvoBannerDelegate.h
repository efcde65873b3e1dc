#pragma once

#include <TelvoAds/core/TelvoCode.h>

namespace telvo {

class TelvoBanner;

/// What a host hears from its banners. Every call is made on the main thread, on a later turn of the main run
/// loop than the one that caused it. A banner holds its delegate weakly: the host keeps it alive.
class TelvoBannerDelegate {
 public:
  virtual ~TelvoBannerDelegate() = default;
  /// An ad was accepted for display (also one whose creative is empty).
  virtual void onAdReceived(TelvoBanner& banner) = 0;
  /// A click on the creative was handled: the link is being opened and the click reported.
  virtual void onAdClicked(TelvoBanner& banner) = 0;
  /// A load ended without an ad, for the reason `errorCode` gives.
  virtual void onAdFailedToReceive(TelvoBanner& banner, TelvoErrorCode errorCode) = 0;
};

}  // namespace telvo
