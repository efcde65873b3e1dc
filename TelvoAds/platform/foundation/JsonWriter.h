#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace telvo::platform {

/// Writes `value` as compact JSON text exactly as the mobile platform's JSON writer does without options, which
/// is what the ad service reads: no whitespace anywhere; in strings (member names included) `"` and `\` are
/// escaped, every `/` is written `\/`, line feed, carriage return, tab, backspace and form feed as their short
/// escapes, other characters below U+0020 as `\u00xx`, and every other character as its own UTF-8 bytes;
/// integers in decimal; a floating-point number that is integral and within +-2^53 without fraction or exponent
/// (390.0 is written 390), any other in the shortest decimal form that reads back to the same double; true, false
/// and null bare; arrays and objects in their stored order. Deeply nested values cost heap, never stack.
/// Returns none when a number is not finite, a string is not valid UTF-8, or the value holds binary data or a
/// discarded value. Pure function: callable on any thread; the caller keeps ownership of `value`.
std::optional<std::string> jsonCompactString(const nlohmann::json& value);

/// Appends `text` between double quotes with the escapes above: `"` and `\`, the short escapes of line feed,
/// carriage return, tab, backspace and form feed, `\u00xx` for other characters below U+0020, and `/` as `\/` only
/// when `escapeSlash`. Other bytes are copied as they are, without a UTF-8 check. Any thread.
void appendQuotedString(std::string& out, std::string_view text, bool escapeSlash);

}  // namespace telvo::platform
