#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace telvo::platform {

/// An absolute URL: a scheme, an optional host and the text as given. An immutable value: copy and read it on
/// any thread.
class Url {
 public:
  /// Parses `text`, or gives none. Like the mobile platform's URL, only printable ASCII is taken (no blanks,
  /// controls or raw non-ASCII bytes: percent-encode them), and the text must start with a scheme; relative
  /// references are not taken. A text with an authority ("scheme://...") is checked by libcurl's URL parser;
  /// one without (such as "mailto:" or "about:blank") has no host.
  static std::optional<Url> parse(std::string_view text);
  /// The file URL of the file-system path `path`, written the way the mobile platform writes one: "file://" and
  /// the absolute path (a relative one is taken from the current folder) with each byte other than an ASCII
  /// letter, a digit or one of "-._~!$&'()*+,=:@/" percent-encoded in upper-case hexadecimal. So a blank is "%20",
  /// '%' is "%25", and a non-ASCII character is its UTF-8 bytes ("é" is "%C3%A9").
  static Url fileURLWithPath(std::string_view path);

  /// The scheme in lower case, such as "https".
  [[nodiscard]] const std::string& scheme() const noexcept { return scheme_; }
  /// The host as written (case kept, percent-escapes decoded, IPv6 without brackets), or none when the URL has
  /// no authority or an empty one ("file:///x").
  [[nodiscard]] const std::optional<std::string>& host() const noexcept { return host_; }
  /// The whole text exactly as given to `parse`.
  [[nodiscard]] const std::string& description() const noexcept { return text_; }

  /// Equal when the texts are equal.
  friend bool operator==(const Url& a, const Url& b) noexcept { return a.text_ == b.text_; }

 private:
  Url(std::string text, std::string scheme, std::optional<std::string> host)
      : text_(std::move(text)), scheme_(std::move(scheme)), host_(std::move(host)) {}

  std::string text_;
  std::string scheme_;
  std::optional<std::string> host_;
};

}  // namespace telvo::platform
