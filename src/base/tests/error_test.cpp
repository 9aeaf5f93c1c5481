/*
 * Checks that errors carry two separate things, a message for people and an identity that Is looks
 * for along the chain of causes. The OsError cases then compare whole messages for errno values
 * and for codes of different standard categories.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "base/oserror.h"

namespace base {
namespace {

const Error ErrThing = Error::Sentinel("thing not there");

TEST(Error, wrapKeepsCauseReachableAndJoinsMessages) {
  // Each Wrap puts its text and ": " in front of the cause's message, and the sentinel is still
  // found two levels down.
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
  // Copying keeps the identity, so a sentinel can be returned by value and still be recognised.
  Error copy = ErrThing;
  EXPECT_TRUE(Is(copy, ErrThing));
}

// WrapAs takes the message as given and adds nothing from the cause, which stays reachable through
// Is.
TEST(Error, wrapAsComposesItsOwnMessage) {
  Error e = Error::WrapAs("thing not there: /a/b", ErrThing);
  EXPECT_EQ(e.message(), "thing not there: /a/b");
  EXPECT_TRUE(Is(e, ErrThing));
}

TEST(OsError, namesOperationPathAndTheSystemsReasonInLowerCase) {
  struct Case {
    Error got;
    const char* want;
  };
  // The errc and system_category codes are worded by their errno, as the plain numbers are; the
  // io_errc code has a category of its own and supplies its own message.
  const Case cases[] = {
      {OsError("lstat", "/v/x", ENOENT), "lstat /v/x: no such file or directory"},
      {OsError("open", "/v", EIO), "open /v: input/output error"},
      {OsError("read", "/v", EDOTDOT), "read /v: RFS specific error"},  // an acronym stays
      {OsError("mkdir", "/v/a", std::make_error_code(std::errc::not_a_directory)), "mkdir /v/a: not a directory"},
      {OsError("list", "/v", std::error_code(EACCES, std::system_category())), "list /v: permission denied"},
      {OsError("x", "/v", std::make_error_code(std::io_errc::stream)), "x /v: iostream error"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.message(), c.want);
}

}  // namespace
}  // namespace base
