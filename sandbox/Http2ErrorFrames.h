#pragma once

#include <cstdint>

namespace telvo::sandbox {

/// HTTP/2 error codes the sandbox sends in RST_STREAM and GOAWAY frames (RFC 9113 §7).
enum class Http2Error : std::uint32_t {
  noError = 0x0,
  protocolError = 0x1,
  internalError = 0x2,
  refusedStream = 0x7,
  cancel = 0x8,
  enhanceYourCalm = 0xb,
  http11Required = 0xd,
};

/// The last stream a scripted GOAWAY names as taken, relative to the stream being answered.
enum class GoawayLastStream {
  previous,    ///< the client's stream before this one (its id - 2, at least 0): this one is left out
  thisStream,  ///< this one counts as taken
  none,        ///< 0: no stream was taken
};

/// A GOAWAY a reply sends. A connection that sent one already never names a later last stream than it did then.
struct ScriptedGoaway {
  Http2Error error = Http2Error::noError;
  GoawayLastStream lastStream = GoawayLastStream::previous;
};

}  // namespace telvo::sandbox
