#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telvo::platform {

/// One header field.
struct HttpHeader {
  std::string name;
  std::string value;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

/// An ordered list of header fields whose names are unique when compared without regard to case.
/// A value type; not synchronised.
class HttpHeaders {
 public:
  using const_iterator = std::vector<HttpHeader>::const_iterator;

  HttpHeaders() = default;
  /// The fields in order, later ones replacing earlier ones of the same name.
  HttpHeaders(std::initializer_list<HttpHeader> headers);

  /// Sets `name` to `value`: replaces the value in place when the name is present (keeping the first spelling),
  /// appends the field otherwise.
  void add(std::string name, std::string value);
  /// The value of `name`, compared without regard to case.
  std::optional<std::string> value(std::string_view name) const;
  /// Whether `name` is present, compared without regard to case.
  bool contains(std::string_view name) const;

  std::size_t size() const noexcept { return fields_.size(); }
  bool empty() const noexcept { return fields_.empty(); }
  const_iterator begin() const noexcept { return fields_.begin(); }
  const_iterator end() const noexcept { return fields_.end(); }

  friend bool operator==(const HttpHeaders&, const HttpHeaders&) = default;

 private:
  std::vector<HttpHeader> fields_;
};

}  // namespace telvo::platform
