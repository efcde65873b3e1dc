#pragma once

#include <TelvoAds/platform/ui/ViewController.h>

#include <memory>
#include <string>
#include <string_view>

namespace telvo::platform {

/// The in-app browser: a view controller that shows one web address, with the browser's own controls, when it is
/// presented. It takes web addresses only (http and https). Main thread only.
class SafariViewController : public ViewController {
 public:
  /// A browser for `url`, or null when `url` is not an http or https address with a host: the mobile OS would end
  /// the process for such an address, this platform declines it instead.
  static std::shared_ptr<SafariViewController> create(std::string url);

  /// Whether create() takes `url`: printable ASCII only, the scheme http or https (in any case), and a host after
  /// "//".
  static bool canOpen(std::string_view url);

  /// The address the browser shows.
  const std::string& url() const { return url_; }

 protected:
  explicit SafariViewController(std::string url) : url_(std::move(url)) {}

 private:
  std::string url_;
};

}  // namespace telvo::platform
