/*
 * Builds error values whose causes form a chain of shared, immutable errors, which Is walks
 * comparing identity pointers, never text.
 */
#include "base/error.h"

namespace base {

Error::Error(std::string message) : message_(std::move(message)) {}

Error Error::Sentinel(std::string message) {
  Error e(std::move(message));
  // A fresh allocation per call keeps two sentinels with equal text distinct.
  e.identity_ = std::make_shared<const Identity>();
  return e;
}

Error Error::Wrap(std::string_view prefix, Error cause) {
  std::string msg;
  msg.reserve(prefix.size() + 2 + cause.message_.size());
  msg.append(prefix).append(": ").append(cause.message_);
  return WrapAs(std::move(msg), std::move(cause));
}

Error Error::WrapAs(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::Is(const Error& target) const {
  // Without this, a null identity would match the first plain error in the chain.
  if (!target.identity_) return false;
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->identity_ == target.identity_) return true;
  }
  return false;
}

}  // namespace base
