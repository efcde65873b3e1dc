#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace telvo {

/// Why a JSON value could not become the value asked for.
enum class DecodingErrorKind {
  keyNotFound,    ///< a required member is absent
  valueNotFound,  ///< a value that must be there is null
  typeMismatch,   ///< a value has another JSON type than the one asked for
  dataCorrupted,  ///< the body is not JSON, nests too deep, or a number does not fit the type asked for
};

/// The case name of `kind` ("keyNotFound", ...).
std::string_view DecodingErrorKindToString(DecodingErrorKind kind) noexcept;

/// Member names from the top of a body down to a value; empty for the top level.
using CodingPath = std::vector<std::string>;

/// `path` as member names joined by "." ("data.requestAd.id"), or "(top level)" when empty.
std::string codingPathDescription(const CodingPath& path);

/// A decoding failure: its kind, where it happened and what was found. A plain value, safe to copy to any thread.
class DecodingError {
 public:
  /// A failure of `kind` at `codingPath`; `detail` says in a sentence what was expected and what was found.
  DecodingError(DecodingErrorKind kind, CodingPath codingPath, std::string detail);

  /// What went wrong.
  DecodingErrorKind kind() const noexcept { return kind_; }
  /// The member names from the top of the body to the failing value (the missing member included).
  const CodingPath& codingPath() const noexcept { return codingPath_; }
  /// The reader's own account: expected and found types, the JSON parser's message and byte offset.
  const std::string& detail() const noexcept { return detail_; }

  /// A sentence for people: "The data couldn't be read because the member data.requestAd.id is missing."
  std::string localizedDescription() const;
  /// Kind, path and detail, for logs: "keyNotFound at data.requestAd.id: No value for the member \"id\"."
  std::string debugDescription() const;

  bool operator==(const DecodingError&) const = default;

 private:
  DecodingErrorKind kind_;
  CodingPath codingPath_;
  std::string detail_;
};

/// Either a decoded value or the failure that stopped decoding; never both, never neither.
template <class T>
class DecodeResult {
 public:
  DecodeResult(T value) : storage_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  DecodeResult(DecodingError error) : storage_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  /// True when a value was decoded.
  bool hasValue() const noexcept { return storage_.index() == 0; }
  explicit operator bool() const noexcept { return hasValue(); }

  /// The decoded value. Precondition: `hasValue()`.
  const T& value() const& {
    assert(hasValue());
    return *std::get_if<0>(&storage_);
  }
  T& value() & {
    assert(hasValue());
    return *std::get_if<0>(&storage_);
  }
  T&& value() && {
    assert(hasValue());
    return std::move(*std::get_if<0>(&storage_));
  }

  /// The failure. Precondition: `!hasValue()`.
  const DecodingError& error() const& {
    assert(!hasValue());
    return *std::get_if<1>(&storage_);
  }
  DecodingError&& error() && {
    assert(!hasValue());
    return std::move(*std::get_if<1>(&storage_));
  }

 private:
  std::variant<T, DecodingError> storage_;
};

/// A record that decodes itself from a JSON value found at a path and writes itself as a JSON object.
template <class T>
concept JsonRecord = requires(const nlohmann::json& json, const CodingPath& path, const T& record) {
  { T::decode(json, path) } -> std::same_as<DecodeResult<T>>;
  { record.toJson() } -> std::same_as<nlohmann::json>;
};

/// A record's fixed set of member keys: key `k` names the JSON member `names[k]`. Text to key and key to text are
/// exact, case-sensitive inverses; keys have no integer form. `Key` is an enum whose cases are 0..N-1.
template <class Key, std::size_t N>
class CodingKeySet {
 public:
  constexpr explicit CodingKeySet(std::array<std::string_view, N> names) : names_(names) {}

  /// The JSON member name of `key`.
  constexpr std::string_view stringValue(Key key) const { return names_[static_cast<std::size_t>(key)]; }
  /// The key whose member name is exactly `text`, or none.
  constexpr std::optional<Key> key(std::string_view text) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (names_[i] == text) return static_cast<Key>(i);
    }
    return std::nullopt;
  }
  /// Every member name, in member order.
  constexpr const std::array<std::string_view, N>& names() const { return names_; }

 private:
  std::array<std::string_view, N> names_;
};

/// Text: only a JSON string.
DecodeResult<std::string> decodeText(const nlohmann::json& value, const CodingPath& path);
/// Signed 64-bit integer: only a JSON number whose value is integral and in range (1, 1.0 and 1e3 qualify);
/// a fraction or an out-of-range value is corrupt data, anything not a number a type mismatch.
DecodeResult<std::int64_t> decodeInt64(const nlohmann::json& value, const CodingPath& path);
/// 64-bit floating-point number: any finite JSON number, integral or not.
DecodeResult<double> decodeDouble(const nlohmann::json& value, const CodingPath& path);
/// Boolean: only true or false (not 0, 1 or "true").
DecodeResult<bool> decodeBool(const nlohmann::json& value, const CodingPath& path);

/// Decodes `value` found at `path` as `T`: text, int64, double, bool, or a `JsonRecord`.
template <class T>
DecodeResult<T> decodeValue(const nlohmann::json& value, const CodingPath& path) {
  if constexpr (std::is_same_v<T, std::string>) {
    return decodeText(value, path);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return decodeInt64(value, path);
  } else if constexpr (std::is_same_v<T, double>) {
    return decodeDouble(value, path);
  } else if constexpr (std::is_same_v<T, bool>) {
    return decodeBool(value, path);
  } else {
    static_assert(JsonRecord<T>, "members are text, int64, double, bool or records");
    return T::decode(value, path);
  }
}

/// Reads the members of one JSON object by exact name, in the order the record asks for them. The first failure
/// sticks: every later read returns none without looking, so a record reports the failure of its first bad
/// member and builds nothing. Members the record does not ask for are ignored. Borrows `value`, which must
/// outlive the decoder; one thread at a time.
class KeyedDecoder {
 public:
  /// Starts reading `value`, found at `path`; null is a missing value, any other non-object a type mismatch.
  KeyedDecoder(const nlohmann::json& value, CodingPath path);
  /// A temporary would be gone before the first read.
  KeyedDecoder(const nlohmann::json&& value, CodingPath path) = delete;

  /// The member `key`; absent is keyNotFound, null valueNotFound. None once anything has failed.
  template <class T>
  std::optional<T> required(std::string_view key) {
    const nlohmann::json* member = find(key);
    if (member == nullptr) {
      if (!error_) failMissing(key);
      return std::nullopt;
    }
    if (member->is_null()) {
      failNull(key, typeName<T>());
      return std::nullopt;
    }
    return read<T>(*member, key);
  }

  /// The member `key`, none when it is absent or null; present with the wrong type is still a failure.
  template <class T>
  std::optional<T> optional(std::string_view key) {
    const nlohmann::json* member = find(key);
    if (member == nullptr || member->is_null()) return std::nullopt;
    return read<T>(*member, key);
  }

  /// True once a read has failed (or the value was not an object).
  bool failed() const noexcept { return error_.has_value(); }
  /// The first failure. Precondition: `failed()`.
  DecodingError takeError() && {
    assert(failed());
    return std::move(*error_);
  }

 private:
  template <class T>
  static std::string_view typeName() {
    if constexpr (std::is_same_v<T, std::string>) return "text";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "an integer";
    else if constexpr (std::is_same_v<T, double>) return "a floating-point number";
    else if constexpr (std::is_same_v<T, bool>) return "a Boolean";
    else return "an object";
  }

  template <class T>
  std::optional<T> read(const nlohmann::json& member, std::string_view key) {
    path_.emplace_back(key);
    DecodeResult<T> result = decodeValue<T>(member, path_);
    path_.pop_back();
    if (!result) {
      error_ = std::move(result).error();
      return std::nullopt;
    }
    return std::move(result).value();
  }

  // The member named exactly `key`, or null when it is absent or a failure has already ended reading.
  const nlohmann::json* find(std::string_view key) const;
  void failMissing(std::string_view key);
  void failNull(std::string_view key, std::string_view expected);

  const nlohmann::json& value_;
  CodingPath path_;
  std::optional<DecodingError> error_;
};

/// Adds `value` to `object` as member `key`: records as nested objects, scalars as themselves.
template <class T>
void encodeMember(nlohmann::json& object, std::string_view key, const T& value) {
  if constexpr (JsonRecord<T>) {
    object[key] = value.toJson();
  } else {
    object[key] = value;
  }
}

/// Adds `value` as member `key` when present; an absent value is left out, never written as null.
template <class T>
void encodeMember(nlohmann::json& object, std::string_view key, const std::optional<T>& value) {
  if (value) encodeMember(object, key, *value);
}

/// Containers nested deeper than this fail parsing: real replies nest a handful of levels, and the limit keeps
/// a hostile body from costing a heap allocation per byte or overflowing the stack of anything that later walks
/// the value recursively.
inline constexpr std::size_t kMaxJsonDepth = 128;

/// Parses `body` as one JSON text (UTF-8, RFC 8259, any top-level value). Empty, not JSON, or nested deeper than
/// `kMaxJsonDepth` is dataCorrupted at the top level. Never throws; callable on any thread.
DecodeResult<nlohmann::json> parseJsonBody(std::string_view body);

}  // namespace telvo
