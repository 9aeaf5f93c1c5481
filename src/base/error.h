// Errors as values: a message written for the user, an optional wrapped cause, and an identity
// for sentinel errors so callers can ask whether an error "is" a known kind anywhere in its chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace base {

class Error {
 public:
  // A plain error with the given message and no identity.
  explicit Error(std::string message);

  // A sentinel: an error with its own identity. Copies share the identity, so
  // `Is(wrapped, ErrSomething)` finds it however deep it was wrapped.
  static Error Sentinel(std::string message);

  // "prefix: cause" with the cause reachable for Is().
  static Error Wrap(std::string_view prefix, Error cause);

  // An error whose whole message the caller composed (for shapes such as "%w: %s"), wrapping cause.
  static Error WrapAs(std::string message, Error cause);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error, or any error it wraps, has the identity of target.
  // A plain (non-sentinel) target never matches anything.
  bool Is(const Error& target) const;

 private:
  struct Identity {};
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const Identity> identity_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }
inline std::unexpected<Error> Wrap(std::string_view prefix, Error cause) {
  return std::unexpected(Error::Wrap(prefix, std::move(cause)));
}

inline Status Ok() { return {}; }

}  // namespace base
