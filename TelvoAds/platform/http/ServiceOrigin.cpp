#include <TelvoAds/platform/http/ServiceOrigin.h>

#include <memory>

#include <curl/curl.h>

namespace telvo::platform::detail {
namespace {

// A service redirected to ever new names must not make the memo grow for the life of the session.
constexpr std::size_t kMostSpellings = 64;

struct CurlUrlDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const noexcept { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

CurlText part(CURLU* url, CURLUPart which, unsigned int flags) {
  char* text = nullptr;
  // Any failure, including a part the URL lacks, gives null, so the caller can give up with one
  // check.
  if (curl_url_get(url, which, &text, flags) != CURLUE_OK) return nullptr;
  return CurlText(text);
}

void lowerCase(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

/// The part of `url` that spells its origin: up to the end of its authority.
std::string_view spellingOf(std::string_view url) {
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return url;
  return url.substr(0, url.find_first_of("/?#", schemeEnd + 3));
}

}  // namespace

std::string serviceOrigin(std::string_view url) {
  const std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
  if (parsed == nullptr || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return {};
  }
  const CurlText scheme = part(parsed.get(), CURLUPART_SCHEME, 0);
  const CurlText host = part(parsed.get(), CURLUPART_HOST, 0);
  const CurlText port = part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (scheme == nullptr || host == nullptr || port == nullptr) return {};
  std::string origin = scheme.get();
  origin += "://";
  origin += host.get();
  lowerCase(origin);
  origin += ':';
  origin += port.get();
  return origin;
}

const std::string& ServiceOrigins::of(std::string_view url) {
  const std::string_view spelling = spellingOf(url);
  if (const auto known = bySpelling_.find(spelling); known != bySpelling_.end()) return known->second;
  // Clearing the map at 64 entries bounds its memory. References returned earlier dangle after
  // this, which the header's rule that a reference holds only until the next call allows.
  if (bySpelling_.size() >= kMostSpellings) bySpelling_.clear();
  return bySpelling_.emplace(std::string(spelling), serviceOrigin(url)).first->second;
}

}  // namespace telvo::platform::detail
