#include <TelvoAds/service/JsonDecoding.h>

#include <cmath>
#include <exception>
#include <limits>

namespace telvo {
namespace {

using Json = nlohmann::json;

// 2^63: the first double above every int64 (int64's own maximum is not a double).
constexpr double kInt64UpperBound = 9223372036854775808.0;

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

// How a JSON value's type reads in a sentence.
std::string_view foundName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a Boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    case Json::value_t::string: return "text";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::binary: return "binary data";
    case Json::value_t::discarded: return "a discarded value";
  }
  return "an unknown value";
}

DecodingError mismatch(const Json& value, const CodingPath& path, std::string_view expected) {
  const DecodingErrorKind kind = value.is_null() ? DecodingErrorKind::valueNotFound : DecodingErrorKind::typeMismatch;
  return DecodingError(kind, path,
                       "Expected " + std::string(expected) + " but found " + std::string(foundName(value)) + ".");
}

DecodingError corrupt(const CodingPath& path, std::string detail) {
  return DecodingError(DecodingErrorKind::dataCorrupted, path, std::move(detail));
}

// The deepest container nesting of `body`, stopping as soon as it passes `limit`. Brackets inside strings do not
// count. Text that is not JSON gets some depth: the parser rejects it afterwards anyway.
std::size_t nestingDepth(std::string_view body, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : body) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

}  // namespace

std::string_view DecodingErrorKindToString(DecodingErrorKind kind) noexcept {
  switch (kind) {
    case DecodingErrorKind::keyNotFound: return "keyNotFound";
    case DecodingErrorKind::valueNotFound: return "valueNotFound";
    case DecodingErrorKind::typeMismatch: return "typeMismatch";
    case DecodingErrorKind::dataCorrupted: return "dataCorrupted";
  }
  return "unknown";
}

std::string codingPathDescription(const CodingPath& path) {
  if (path.empty()) return "(top level)";
  std::string out;
  for (const std::string& name : path) {
    if (!out.empty()) out += '.';
    out += name;
  }
  return out;
}

DecodingError::DecodingError(DecodingErrorKind kind, CodingPath codingPath, std::string detail)
    : kind_(kind), codingPath_(std::move(codingPath)), detail_(std::move(detail)) {}

std::string DecodingError::localizedDescription() const {
  const std::string where = codingPath_.empty() ? "it" : "the member " + codingPathDescription(codingPath_);
  switch (kind_) {
    case DecodingErrorKind::keyNotFound: return "The data couldn't be read because " + where + " is missing.";
    case DecodingErrorKind::valueNotFound: return "The data couldn't be read because " + where + " is null.";
    case DecodingErrorKind::typeMismatch:
      return "The data couldn't be read because " + where + " has the wrong type.";
    case DecodingErrorKind::dataCorrupted:
      return "The data couldn't be read because " + where + " isn't in the correct format.";
  }
  return "The data couldn't be read.";
}

std::string DecodingError::debugDescription() const {
  return std::string(DecodingErrorKindToString(kind_)) + " at " + codingPathDescription(codingPath_) + ": " +
         detail_;
}

DecodeResult<std::string> decodeText(const Json& value, const CodingPath& path) {
  if (const auto* text = value.get_ptr<const Json::string_t*>()) return *text;
  return mismatch(value, path, "text");
}

// nlohmann keeps a non-negative integer literal as unsigned, a negative one as signed, and anything with a fraction
// or an exponent as a double; get_ptr would hand an unsigned value out as signed, so each reader switches on type().

DecodeResult<std::int64_t> decodeInt64(const Json& value, const CodingPath& path) {
  switch (value.type()) {
    case Json::value_t::number_integer: return value.get_ref<const Json::number_integer_t&>();
    case Json::value_t::number_unsigned: {
      const std::uint64_t natural = value.get_ref<const Json::number_unsigned_t&>();
      if (natural <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(natural);
      }
      return corrupt(path, "The number " + std::to_string(natural) + " does not fit in a signed 64-bit integer.");
    }
    case Json::value_t::number_float: {
      // 1.0 and 1e3 are integral numbers written another way; a fraction or an out-of-range value is not. The
      // parser also lands here with an integer literal below the int64 minimum, rounded to -2^63: so only doubles
      // strictly inside +-2^63 count (the minimum itself comes as a signed integer when written as one).
      const double real = value.get_ref<const Json::number_float_t&>();
      if (std::isfinite(real) && std::trunc(real) == real && real > -kInt64UpperBound && real < kInt64UpperBound) {
        return static_cast<std::int64_t>(real);
      }
      const std::string shown = std::isfinite(real) ? value.dump() : std::string("beyond the double range");
      return corrupt(path, "The number " + shown + " is not an integer that fits in signed 64 bits.");
    }
    default: return mismatch(value, path, "an integer");
  }
}

DecodeResult<double> decodeDouble(const Json& value, const CodingPath& path) {
  switch (value.type()) {
    case Json::value_t::number_integer: return static_cast<double>(value.get_ref<const Json::number_integer_t&>());
    case Json::value_t::number_unsigned: return static_cast<double>(value.get_ref<const Json::number_unsigned_t&>());
    case Json::value_t::number_float: {
      const double real = value.get_ref<const Json::number_float_t&>();
      if (std::isfinite(real)) return real;
      return corrupt(path, "The number does not fit in a 64-bit floating-point number.");
    }
    default: return mismatch(value, path, "a floating-point number");
  }
}

DecodeResult<bool> decodeBool(const Json& value, const CodingPath& path) {
  if (const auto* flag = value.get_ptr<const Json::boolean_t*>()) return *flag;
  return mismatch(value, path, "a Boolean");
}

KeyedDecoder::KeyedDecoder(const Json& value, CodingPath path) : value_(value), path_(std::move(path)) {
  if (!value_.is_object()) error_ = mismatch(value_, path_, "an object");
}

const Json* KeyedDecoder::find(std::string_view key) const {
  if (error_) return nullptr;
  const auto member = value_.find(key);
  return member == value_.end() ? nullptr : &*member;
}

void KeyedDecoder::failMissing(std::string_view key) {
  CodingPath path = path_;
  path.emplace_back(key);
  error_ = DecodingError(DecodingErrorKind::keyNotFound, std::move(path),
                         "No value for the member " + quoted(key) + ".");
}

void KeyedDecoder::failNull(std::string_view key, std::string_view expected) {
  CodingPath path = path_;
  path.emplace_back(key);
  error_ = DecodingError(DecodingErrorKind::valueNotFound, std::move(path),
                         "Expected " + std::string(expected) + " but found null.");
}

DecodeResult<Json> parseJsonBody(std::string_view body) {
  if (body.empty()) return corrupt({}, "The body is empty.");
  if (nestingDepth(body, kMaxJsonDepth) > kMaxJsonDepth) {
    return corrupt({}, "The body nests arrays and objects more than " + std::to_string(kMaxJsonDepth) +
                           " levels deep.");
  }
  try {
    return Json::parse(body);
  } catch (const Json::exception& error) {
    // Syntax errors, and numbers beyond the double range (out_of_range.406), with the parser's position.
    return corrupt({}, "The body is not valid JSON: " + std::string(error.what()));
  } catch (const std::exception& error) {
    // Out of memory for a huge body, or any other trouble of the parser: a failure, never a crash.
    return corrupt({}, "The body could not be parsed: " + std::string(error.what()));
  }
}

}  // namespace telvo
