#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace telvo {

/// Writes `text` as a GraphQL string value: quoted, with backslash, double quote and control characters escaped,
/// so that no value can end the string early or add a line to the document.
std::string graphQLString(std::string_view text);

/// Writes a screen dimension the way the service expects it: the shortest decimal that reads back as the same
/// value, always with a fractional part ("844.0", "1194.5").
std::string graphQLScreenDimension(double value);

/// The documents of the ad service's queries. Each is built on the calling thread from the values that
/// Telvo::instance() holds at that moment.
struct Queries {
  Queries() = delete;
  /// The remote-configuration query "GetRemoteConfig".
  static std::string getRemoteConfig();
  /// The ad query "MyQuery" for `unitId`; its request time is read last.
  static std::string requestAd(std::string_view unitId);
};

/// The documents of the ad service's mutations.
struct Mutations {
  Mutations() = delete;
  /// The metric mutation "TelvoMutaion"; an absent value is sent as the empty text.
  static std::string invoke(std::string_view key, const std::optional<std::string>& value,
                            std::optional<std::int64_t> time = 0);
};

}  // namespace telvo
