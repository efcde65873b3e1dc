#pragma once

namespace telvo::sandbox {

/// The HTTP version one request came over.
enum class HttpVersion {
  http1_1,  ///< HTTP/1.1: ALPN "http/1.1", or no ALPN at all
  http2,    ///< HTTP/2: ALPN "h2"
};

/// The HTTP versions a server offers by ALPN. Whatever it offers, a client that asks for neither "h2" nor
/// "http/1.1" (or offers no ALPN) is served HTTP/1.1.
enum class HttpVersions {
  http1Only,      ///< selects "http/1.1" even when the client offers "h2"
  http2AndHttp1,  ///< selects "h2" when the client offers it, otherwise "http/1.1"
};

}  // namespace telvo::sandbox
