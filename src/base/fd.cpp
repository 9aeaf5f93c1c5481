/*
 * Closes an owned descriptor at most once: Close empties fd_ before calling ::close, and the
 * destructor and move assignment both go through it.
 */
#include "base/fd.h"

#include <unistd.h>

#include <cerrno>

namespace base {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() { Close(); }

int Fd::Close() noexcept {
  if (fd_ < 0) return 0;
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

}  // namespace base
