// The hashes a manifest may carry, computed incrementally; internal to the module.
#pragma once

#ifndef QUORVEL_MHL_INTERNAL
#error "internal to the mhl module: other modules include mhl/mhl.h"
#endif

#include <memory>
#include <string>
#include <string_view>

namespace mhl::detail {

// One incremental hash of a manifest's algorithm, giving the text manifests carry: lower-case
// hexadecimal in canonical (big-endian) order, or a C4 id for "c4".
class Digest {
 public:
  virtual ~Digest() = default;
  virtual void Update(const void* data, size_t n) = 0;
  virtual std::string Text() = 0;
};

// The digest for an algorithm's element name, or null for one this module cannot compute.
std::unique_ptr<Digest> MakeDigest(std::string_view algorithm);

// The C4 id for a SHA-512 digest of 64 bytes.
std::string C4FromSha512(const unsigned char* digest);

}  // namespace mhl::detail
