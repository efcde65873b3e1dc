#pragma once

#include <TelvoAds/platform/foundation/Url.h>
#include <TelvoAds/platform/ui/ViewController.h>

#include <memory>

namespace telvo::platform {

/// The in-app browser: a view controller that shows one web address, with the browser's own controls, when it is
/// presented. It takes web addresses only (http and https). Main thread only.
class SafariViewController : public ViewController {
 public:
  /// A browser for `url`, or null when `url` is not an http or https address with a host: the mobile OS would end
  /// the process for such an address, this platform declines it instead.
  static std::shared_ptr<SafariViewController> create(Url url);

  /// Whether create() takes `url`: its scheme is http or https and it has a host.
  static bool canOpen(const Url& url);

  /// The address the browser shows.
  const Url& url() const { return url_; }

 protected:
  explicit SafariViewController(Url url) : url_(std::move(url)) {}

 private:
  Url url_;
};

}  // namespace telvo::platform
