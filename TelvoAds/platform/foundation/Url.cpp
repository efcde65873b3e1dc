#include <TelvoAds/platform/foundation/Url.h>

#include <curl/curl.h>

#include <algorithm>
#include <filesystem>
#include <memory>

namespace telvo::platform {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlTextDeleter {
  void operator()(char* text) const noexcept { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool isScheme(std::string_view scheme) {
  return !scheme.empty() && isAlpha(scheme.front()) && std::all_of(scheme.begin(), scheme.end(), [](char c) {
           return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
         });
}

std::string lowercased(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lower;
}

// The host of a URL with a non-empty authority as libcurl reads it, or none when libcurl refuses the URL.
std::optional<std::optional<std::string>> curlHost(const std::string& text) {
  const CurlUrl handle(curl_url());
  if (!handle) return std::nullopt;
  // Any scheme, not only the ones libcurl can fetch: links may be "itms-apps://" and the like.
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* raw = nullptr;
  const CURLUcode result = curl_url_get(handle.get(), CURLUPART_HOST, &raw, 0);
  const CurlText host(raw);
  if (result == CURLUE_NO_HOST) return std::optional<std::string>();
  if (result != CURLUE_OK || !host) return std::nullopt;
  std::string_view name(host.get());
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(name));
}

// What a path keeps as it is: the unreserved characters, '/' and the delimiters allowed in a path segment, less
// ';' (once the delimiter of path parameters, which the mobile platform still escapes in a path).
bool keptInPath(unsigned char c) {
  return isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c)) ||
         std::string_view("-._~!$&'()*+,=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

Url Url::fileURLWithPath(std::string_view path) {
  std::string absolute(path);
  if (!path.starts_with('/')) {
    std::error_code error;
    const auto folder = std::filesystem::current_path(error);
    absolute = (error ? std::string() : folder.string()) + "/" + absolute;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = "file://";
  text.reserve(text.size() + absolute.size());
  for (const char c : absolute) {
    const auto byte = static_cast<unsigned char>(c);
    if (keptInPath(byte)) {
      text.push_back(c);
    } else {
      text.append({'%', kHex[byte >> 4], kHex[byte & 0xF]});
    }
  }
  return Url(std::move(text), "file", std::nullopt);
}

std::optional<Url> Url::parse(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < '\x7F'; })) {
    return std::nullopt;
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || !isScheme(text.substr(0, colon))) return std::nullopt;
  std::string scheme = lowercased(text.substr(0, colon));

  // Only "//" right after the scheme starts an authority; libcurl would also take a host from "http:/x" or
  // "https:///x", which have none.
  const std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return Url(std::string(text), std::move(scheme), std::nullopt);
  const std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  if (authority.empty()) return Url(std::string(text), std::move(scheme), std::nullopt);

  std::string owned(text);
  auto host = curlHost(owned);
  if (!host) return std::nullopt;
  return Url(std::move(owned), std::move(scheme), std::move(*host));
}

}  // namespace telvo::platform
