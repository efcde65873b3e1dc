#include <sandbox/CutConnection.h>

#include <sys/socket.h>

namespace telvo::sandbox {

void cutConnection(int fd, bool reset) {
  if (!reset) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  // A zero linger time makes the close that follows send RST and drop whatever is unsent.
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

}  // namespace telvo::sandbox
