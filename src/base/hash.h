// Digests: SHA-256 for the audit chain and fingerprints, XXH3-128 for file contents, XXH64 for the
// manifests other tools read, and random bytes from the system's source.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  void Update(const void* data, size_t n);
  // The 64-digit text; the hasher cannot be used afterwards.
  std::string FinishHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Incremental XXH3-128. Its text is the canonical form: the high 64 bits first, big-endian, as 32
// lower-case hexadecimal digits (what xxh128sum prints).
class Xxh128 {
 public:
  Xxh128();
  ~Xxh128();
  Xxh128(const Xxh128&) = delete;
  Xxh128& operator=(const Xxh128&) = delete;
  void Update(const void* data, size_t n);
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  // The hash text of everything given so far; the hasher may go on.
  std::string Hex() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// XXH3-128 hash text of the bytes.
std::string Xxh128Hex(std::string_view data);

// Incremental XXH64 (seed 0). Its text is the canonical form: big-endian, 16 lower-case hexadecimal
// digits (what xxhsum -H1 prints, and what other media tools read).
class Xxh64 {
 public:
  Xxh64();
  ~Xxh64();
  Xxh64(const Xxh64&) = delete;
  Xxh64& operator=(const Xxh64&) = delete;
  void Update(const void* data, size_t n);
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  // The hash text of everything given so far; the hasher may go on.
  std::string Hex() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// XXH64 hash text of the bytes.
std::string Xxh64Hex(std::string_view data);

// n bytes from the system's cryptographic random source.
Result<std::string> RandomBytes(size_t n);

}  // namespace base
