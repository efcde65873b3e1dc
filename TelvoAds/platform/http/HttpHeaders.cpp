/*
 * Keeps header fields in insertion order, with names unique without regard to ASCII case. Adding a
 * field whose name is already present overwrites that value in place, and lookups scan the list in
 * order.
 */
#include <TelvoAds/platform/http/HttpHeaders.h>

#include <algorithm>
#include <cctype>

namespace telvo::platform {
namespace {

// The four-iterator std::equal returns false for different lengths. Each char goes through
// unsigned char because std::tolower is undefined for negative values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

HttpHeaders::HttpHeaders(std::initializer_list<HttpHeader> headers) {
  for (const HttpHeader& header : headers) add(header.name, header.value);
}

void HttpHeaders::add(std::string name, std::string value) {
  for (HttpHeader& field : fields_) {
    // For example, add("content-type", "x") after "Content-Type" keeps the spelling "Content-Type"
    // and stores "x".
    if (equalsIgnoringCase(field.name, name)) {
      field.value = std::move(value);
      return;
    }
  }
  fields_.push_back(HttpHeader{std::move(name), std::move(value)});
}

std::optional<std::string> HttpHeaders::value(std::string_view name) const {
  for (const HttpHeader& field : fields_) {
    if (equalsIgnoringCase(field.name, name)) return field.value;
  }
  return std::nullopt;
}

bool HttpHeaders::contains(std::string_view name) const { return value(name).has_value(); }

}  // namespace telvo::platform
