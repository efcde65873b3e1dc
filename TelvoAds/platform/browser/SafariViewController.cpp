/*
 * Creates the in-app browser only on the main thread and only for http or https addresses that
 * have a host; any other address yields null.
 */
#include <TelvoAds/platform/browser/SafariViewController.h>

#include <TelvoAds/platform/dispatch/MainThread.h>

namespace telvo::platform {

bool SafariViewController::canOpen(const Url& url) {
  // The host must be present and also non-empty.
  return (url.scheme() == "http" || url.scheme() == "https") && url.host() && !url.host()->empty();
}

std::shared_ptr<SafariViewController> SafariViewController::create(Url url) {
  TELVO_ASSERT_MAIN_THREAD();
  if (!canOpen(url)) return nullptr;
  return std::shared_ptr<SafariViewController>(new SafariViewController(std::move(url)));
}

}  // namespace telvo::platform
