/*
 * Checks the ownership rules of Fd by asking the kernel whether a descriptor number is still open
 * after a move, an assignment, a Close, a Release or the end of a scope.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace base {
namespace {

// F_GETFD changes nothing and fails for a number that is not open.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Fd, closesOnEveryWayOutAndHandsOwnershipOnWhenMoved) {
  int raw = -1;
  {
    Fd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(a);
    raw = a.get();
    Fd b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    Fd c(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int other = c.get();
    c = std::move(b);  // closes what c held before
    EXPECT_FALSE(IsOpen(other));
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  Fd failed(-1);  // a failed open
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.Close(), 0);

  Fd d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  raw = d.get();
  EXPECT_EQ(d.Close(), 0);
  EXPECT_FALSE(d);
  EXPECT_FALSE(IsOpen(raw));

  Fd e(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // Release gives the descriptor up without closing it, so the test closes it itself.
  raw = e.Release();
  EXPECT_FALSE(e);
  EXPECT_TRUE(IsOpen(raw));
  ::close(raw);
}

}  // namespace
}  // namespace base
