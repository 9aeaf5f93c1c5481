#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const Error ErrThing = Error::Sentinel("thing not there");

TEST(Error, wrapKeepsCauseReachableAndJoinsMessages) {
  Error e = Error::Wrap("open library", Error::Wrap("read", ErrThing));
  EXPECT_EQ(e.message(), "open library: read: thing not there");
  EXPECT_TRUE(Is(e, ErrThing));
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "read: thing not there");
}

TEST(Error, identityIsNotTheMessage) {
  // Two sentinels with the same words are different kinds; a plain error never matches.
  const Error other = Error::Sentinel("thing not there");
  EXPECT_FALSE(Is(Error::Wrap("x", ErrThing), other));
  EXPECT_FALSE(Is(Error("thing not there"), ErrThing));
  EXPECT_FALSE(Is(ErrThing, Error("thing not there")));
  Error copy = ErrThing;
  EXPECT_TRUE(Is(copy, ErrThing));
}

TEST(Error, wrapAsComposesItsOwnMessage) {
  Error e = Error::WrapAs("thing not there: /a/b", ErrThing);
  EXPECT_EQ(e.message(), "thing not there: /a/b");
  EXPECT_TRUE(Is(e, ErrThing));
}

}  // namespace
}  // namespace base
