// An owned file descriptor.
#pragma once

#include <utility>

namespace base {

// Owns one file descriptor and closes it when it goes out of scope, on every way out. Moving hands
// the ownership on and leaves the source empty (-1). Not thread-safe: one owner at a time.
class Fd {
 public:
  Fd() = default;
  // Takes over fd; a negative fd (a failed open) makes an empty Fd.
  explicit Fd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Closes it now and returns close's errno, 0 when it succeeded or nothing was open. The
  // descriptor is released either way (close is never retried on Linux), so a write whose failure
  // only close reports is still caught.
  int Close() noexcept;
  // Gives the descriptor up without closing it (to fdopen or fdopendir, which take it over).
  int Release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace base
