#pragma once

namespace telvo::sandbox {

/// Ends the connection on `fd` unanswered: with an orderly close (FIN) now, or, when `reset`, with a TCP reset
/// (RST) once the caller closes `fd`. Shared by both protocols.
void cutConnection(int fd, bool reset);

}  // namespace telvo::sandbox
