#include <TelvoAds/platform/http/CurlReport.h>

#include <array>
#include <charconv>

namespace telvo::platform::detail {
namespace {

/// Reads the decimal number that `text` starts with into `value`, and drops it from `text`; false when there is none
/// or it does not fit.
template <typename Number>
bool takeNumber(std::string_view& text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

/// Drops `prefix` from `text`; false, `text` unchanged, when it does not start with it.
bool take(std::string_view& text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}

std::optional<CurlReport> connectedReport(std::string_view text) {
  // The host and address come first and could hold anything; the number closes the line.
  const auto mark = text.rfind(" (#");
  if (mark == std::string_view::npos || text.find(" port ") == std::string_view::npos) return std::nullopt;
  text.remove_prefix(mark + 3);
  CurlReport report{CurlReport::Kind::connected};
  if (!takeNumber(text, report.connection) || text != ")") return std::nullopt;
  return report;
}

std::optional<CurlReport> goawayReport(std::string_view text) {
  CurlReport report{CurlReport::Kind::goaway};
  if (!takeNumber(text, report.error) || !take(text, ", last_stream=") || !takeNumber(text, report.stream) ||
      !text.empty()) {
    return std::nullopt;
  }
  return report;
}

}  // namespace

std::optional<CurlReport> parseCurlReport(std::string_view text) noexcept {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Most of what libcurl says is none of these; the first letter turns it away cheaply.
  if (text.empty()) return std::nullopt;
  switch (text.front()) {
    case 'C':
      if (take(text, "Connected to ")) return connectedReport(text);
      break;
    case 'R':
      if (take(text, "Re-using existing connection #")) {
        CurlReport report{CurlReport::Kind::reusing};
        if (takeNumber(text, report.connection) && take(text, " with ")) return report;
      } else if (text == "REFUSED_STREAM, retrying a fresh connect") {
        return CurlReport{CurlReport::Kind::refusedStream};
      }
      break;
    case 'U':
      if (take(text, "Using Stream ID: ")) {
        CurlReport report{CurlReport::Kind::stream};
        if (takeNumber(text, report.stream) && take(text, " (easy handle ")) return report;
      }
      break;
    case 'r':
      // libcurl 7.88 misspells it; a libcurl that spells it right says the same.
      if (take(text, "recveived GOAWAY, error=") || take(text, "received GOAWAY, error=")) return goawayReport(text);
      break;
    case 'D':
      if (text == "Downgrades to HTTP/1.1") return CurlReport{CurlReport::Kind::http1Required};
      break;
    case 'I':
      if (take(text, "Issue another request to this URL: '")) return CurlReport{CurlReport::Kind::anotherRequest};
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::string http2ErrorName(std::uint32_t code) {
  static constexpr std::array<const char*, 14> kNames = {
      "NO_ERROR",      "PROTOCOL_ERROR",     "INTERNAL_ERROR",      "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",
      "STREAM_CLOSED", "FRAME_SIZE_ERROR",   "REFUSED_STREAM",      "CANCEL",             "COMPRESSION_ERROR",
      "CONNECT_ERROR", "ENHANCE_YOUR_CALM",  "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"};
  if (code < kNames.size()) return kNames[code];
  return "error " + std::to_string(code);
}

}  // namespace telvo::platform::detail
