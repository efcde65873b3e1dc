#include <TelvoAds/platform/foundation/JsonWriter.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <vector>

namespace telvo::platform {
namespace {

using Json = nlohmann::json;

// Largest magnitude below which every integral double is exactly an integer that survives a round trip.
constexpr double kExactIntegerLimit = 9007199254740992.0;  // 2^53

bool isContinuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

// Length of the well-formed UTF-8 sequence starting at text[at] (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF), or 0 when the bytes there are not one.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
  const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byteAt(at);
  const std::size_t left = text.size() - at;
  if (lead < 0x80U) return 1;
  if (lead >= 0xC2U && lead <= 0xDFU) return left >= 2 && isContinuation(byteAt(at + 1)) ? 2 : 0;
  if (lead >= 0xE0U && lead <= 0xEFU) {
    if (left < 3) return 0;
    const unsigned char second = byteAt(at + 1);
    const unsigned char low = lead == 0xE0U ? 0xA0U : 0x80U;   // overlong below U+0800
    const unsigned char high = lead == 0xEDU ? 0x9FU : 0xBFU;  // surrogates U+D800..U+DFFF
    return second >= low && second <= high && isContinuation(byteAt(at + 2)) ? 3 : 0;
  }
  if (lead >= 0xF0U && lead <= 0xF4U) {
    if (left < 4) return 0;
    const unsigned char second = byteAt(at + 1);
    const unsigned char low = lead == 0xF0U ? 0x90U : 0x80U;   // overlong below U+10000
    const unsigned char high = lead == 0xF4U ? 0x8FU : 0xBFU;  // above U+10FFFF
    return second >= low && second <= high && isContinuation(byteAt(at + 2)) && isContinuation(byteAt(at + 3))
               ? 4
               : 0;
  }
  return 0;
}

bool appendString(std::string& out, std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (static_cast<unsigned char>(text[at]) < 0x80U) {
      ++at;
      continue;
    }
    const std::size_t length = utf8SequenceLength(text, at);
    if (length == 0) return false;
    at += length;
  }
  appendQuotedString(out, text, true);
  return true;
}

template <class Number>
void appendChars(std::string& out, Number number) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  // 32 characters hold every 64-bit integer and every shortest double form, so to_chars cannot run out.
  out.append(buffer, result.ptr);
}

bool appendDouble(std::string& out, double number) {
  if (!std::isfinite(number)) return false;
  if (std::trunc(number) == number && std::fabs(number) <= kExactIntegerLimit) {
    if (number == 0.0 && std::signbit(number)) {
      out += "-0";  // keeps the sign, so the text reads back to the same double
    } else {
      appendChars(out, static_cast<std::int64_t>(number));
    }
    return true;
  }
  appendChars(out, number);  // shortest form that reads back to the same double
  return true;
}

// An open array or object and the next element to write.
struct Frame {
  const Json* container;
  Json::const_iterator next;
};

// Writes a scalar, or writes the opening bracket of a container and pushes it for the loop to fill.
bool appendValueOrOpen(std::string& out, const Json& value, std::vector<Frame>& open) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return true;
    case Json::value_t::boolean: out += value.get_ref<const Json::boolean_t&>() ? "true" : "false"; return true;
    case Json::value_t::number_integer: appendChars(out, value.get_ref<const Json::number_integer_t&>()); return true;
    case Json::value_t::number_unsigned:
      appendChars(out, value.get_ref<const Json::number_unsigned_t&>());
      return true;
    case Json::value_t::number_float: return appendDouble(out, value.get_ref<const Json::number_float_t&>());
    case Json::value_t::string: return appendString(out, value.get_ref<const Json::string_t&>());
    case Json::value_t::array:
      out += '[';
      open.push_back({&value, value.cbegin()});
      return true;
    case Json::value_t::object:
      out += '{';
      open.push_back({&value, value.cbegin()});
      return true;
    case Json::value_t::binary:
    case Json::value_t::discarded: return false;
  }
  return false;
}

}  // namespace

void appendQuotedString(std::string& out, std::string_view text, bool escapeSlash) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '/':
        if (escapeSlash) out += '\\';
        out += '/';
        break;
      default:
        if (byte < 0x20U) {
          out += "\\u00";
          out += kHex[byte >> 4U];
          out += kHex[byte & 0x0FU];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::optional<std::string> jsonCompactString(const nlohmann::json& value) {
  std::string out;
  std::vector<Frame> open;  // the containers being written, innermost last: depth lives on the heap
  if (!appendValueOrOpen(out, value, open)) return std::nullopt;
  while (!open.empty()) {
    Frame& frame = open.back();
    const Json& container = *frame.container;
    if (frame.next == container.cend()) {
      out += container.is_array() ? ']' : '}';
      open.pop_back();
      continue;
    }
    if (frame.next != container.cbegin()) out += ',';
    const auto element = frame.next++;  // advance first: pushing a child may move `frame`
    if (container.is_object()) {
      if (!appendString(out, element.key())) return std::nullopt;
      out += ':';
    }
    if (!appendValueOrOpen(out, *element, open)) return std::nullopt;
  }
  return out;
}

}  // namespace telvo::platform
