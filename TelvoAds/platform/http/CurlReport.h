#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace telvo::platform::detail {

/// One line of libcurl's informational text (CURLOPT_VERBOSE, handed to CURLOPT_DEBUGFUNCTION as CURLINFO_TEXT)
/// that tells what became of a request. libcurl 7.88 states these facts nowhere else: which connection a transfer
/// is on, the HTTP/2 stream its request went out on, the peer's GOAWAY, a stream the peer refused.
///
/// Only the wording libcurl 7.88 uses is recognised, word for word. Text worded otherwise is no report at all, so a
/// libcurl that says things differently proves nothing about a request.
struct CurlReport {
  enum class Kind {
    /// "Connected to <host> (<address>) port <port> (#<connection>)": the transfer is on a new connection.
    connected,
    /// "Re-using existing connection #<connection> with host <host>": the transfer is on a kept-alive connection.
    reusing,
    /// "Using Stream ID: <stream> (easy handle <pointer>)": the request goes out on this HTTP/2 stream.
    stream,
    /// "recveived GOAWAY, error=<error>, last_stream=<stream>" (sic): the peer's GOAWAY on the reporting
    /// transfer's connection.
    goaway,
    /// "REFUSED_STREAM, retrying a fresh connect": the peer refused the transfer's stream on a connection the
    /// transfer opened, and libcurl is about to send the request again.
    refusedStream,
    /// "Downgrades to HTTP/1.1": the peer reset the transfer's stream with HTTP_1_1_REQUIRED, and libcurl is about
    /// to send the request again over HTTP/1.1.
    http1Required,
    /// "Issue another request to this URL: '<url>'": the transfer looks for a connection again, to send its request
    /// once more (or to follow a redirect, where libcurl follows them).
    anotherRequest,
  };

  Kind kind;
  /// connected, reusing: libcurl's number of the connection (unique within its multi handle).
  std::int64_t connection = 0;
  /// stream: the stream; goaway: the last stream the peer took.
  std::uint32_t stream = 0;
  /// goaway: its HTTP/2 error code.
  std::uint32_t error = 0;
};

/// The report `text` (one line of CURLINFO_TEXT, its line break included or not) makes, if any.
std::optional<CurlReport> parseCurlReport(std::string_view text) noexcept;

/// The name of an HTTP/2 error code ("NO_ERROR", "ENHANCE_YOUR_CALM"), or "error <code>" for one without a name.
std::string http2ErrorName(std::uint32_t code);

}  // namespace telvo::platform::detail
