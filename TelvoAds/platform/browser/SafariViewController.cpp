#include <TelvoAds/platform/browser/SafariViewController.h>

#include <TelvoAds/platform/dispatch/MainThread.h>

#include <algorithm>
#include <cctype>

namespace telvo::platform {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

bool SafariViewController::canOpen(std::string_view url) {
  // Printable ASCII only, like any URL the platform accepts: blanks, controls and raw non-ASCII are escaped.
  if (std::ranges::any_of(url, [](unsigned char c) { return c <= 0x20 || c >= 0x7f; })) return false;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, colon);
  if (!equalsIgnoringCase(scheme, "http") && !equalsIgnoringCase(scheme, "https")) return false;
  const std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//") || rest.size() == 2) return false;
  // The authority must hold a host: not empty, not starting at once with a path, query or fragment.
  const char first = rest[2];
  return first != '/' && first != '?' && first != '#';
}

std::shared_ptr<SafariViewController> SafariViewController::create(std::string url) {
  TELVO_ASSERT_MAIN_THREAD();
  if (!canOpen(url)) return nullptr;
  return std::shared_ptr<SafariViewController>(new SafariViewController(std::move(url)));
}

}  // namespace telvo::platform
