#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace telvo::platform::detail {

/// The service libcurl connects to for `url`, "scheme://host:port": as libcurl's URL parser normalises them (a
/// default or zero-padded port, IPv4 and IPv6 spellings, a percent-encoded host), the port always written, scheme
/// and host in lower case. libcurl takes one connection for another exactly where these agree (its connect-to
/// settings, the same for every transfer of a loop, aside). Empty where `url` does not parse.
std::string serviceOrigin(std::string_view url);

/// serviceOrigin() remembered by the text a URL spells its origin with, so that a URL spelled as one before costs a
/// hash rather than a parse.
class ServiceOrigins {
 public:
  /// serviceOrigin(`url`); the reference holds until the next call.
  const std::string& of(std::string_view url);

 private:
  /// Finds a std::string key by a std::string_view without making a string of it.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> bySpelling_;
};

}  // namespace telvo::platform::detail
