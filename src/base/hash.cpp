/*
 * Computes SHA-256, XXH3-128 and XXH64 digests as hexadecimal text and draws random bytes from the
 * kernel. Each hasher class creates and resets its library state in the constructor, feeds it in
 * Update and frees it in the destructor. The one-shot functions give the same text as a hasher fed
 * the same bytes.
 */
#include "base/hash.h"

#include <openssl/evp.h>
#include <sys/random.h>
#include <xxhash.h>
#if defined(__x86_64__) || defined(__i386__)
// XXH3 picks its vector code (SSE2, AVX2, AVX-512) for the CPU it runs on: the library is built for
// the lowest x86 level, where XXH3 runs at half the speed AVX2 gives. The digests are the same.
#include <xxh_x86dispatch.h>
#endif

#include <cerrno>

#include "base/oserror.h"
#include "base/text.h"

namespace base {

// Holding the OpenSSL pointer here keeps its headers out of hash.h.
struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::Update(const void* data, size_t n) { EVP_DigestUpdate(impl_->ctx, data, n); }
void Sha256::Update(std::string_view data) { Update(data.data(), data.size()); }

std::string Sha256::FinishHex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Sets len to 32 for SHA-256, hence 64 digits, and finalizes the context, which is not
  // initialized again.
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  return base::Hex(std::span<const uint8_t>(md, len));
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.FinishHex();
}

struct Xxh128::Impl {
  XXH3_state_t* state = nullptr;
};

Xxh128::Xxh128() : impl_(std::make_unique<Impl>()) {
  impl_->state = XXH3_createState();
  XXH3_128bits_reset(impl_->state);
}

Xxh128::~Xxh128() { XXH3_freeState(impl_->state); }

void Xxh128::Update(const void* data, size_t n) { XXH3_128bits_update(impl_->state, data, n); }

std::string Xxh128::Hex() const {
  XXH128_canonical_t c;
  // Taking the digest leaves the state unchanged, so more data may follow. The canonical form
  // fixes the byte order, so the text is the same on little- and big-endian machines.
  XXH128_canonicalFromHash(&c, XXH3_128bits_digest(impl_->state));
  return base::Hex(std::span<const uint8_t>(c.digest, sizeof c.digest));
}

std::string Xxh128Hex(std::string_view data) {
  XXH128_canonical_t c;
  XXH128_canonicalFromHash(&c, XXH3_128bits(data.data(), data.size()));
  return base::Hex(std::span<const uint8_t>(c.digest, sizeof c.digest));
}

struct Xxh64::Impl {
  XXH64_state_t* state = nullptr;
};

Xxh64::Xxh64() : impl_(std::make_unique<Impl>()) {
  impl_->state = XXH64_createState();
  // The seed must equal the one in Xxh64Hex, or the two would give different text for the same
  // bytes.
  XXH64_reset(impl_->state, 0);
}

Xxh64::~Xxh64() { XXH64_freeState(impl_->state); }

void Xxh64::Update(const void* data, size_t n) { XXH64_update(impl_->state, data, n); }

std::string Xxh64::Hex() const {
  XXH64_canonical_t c;
  XXH64_canonicalFromHash(&c, XXH64_digest(impl_->state));
  return base::Hex(std::span<const uint8_t>(c.digest, sizeof c.digest));
}

std::string Xxh64Hex(std::string_view data) {
  XXH64_canonical_t c;
  XXH64_canonicalFromHash(&c, XXH64(data.data(), data.size(), 0));
  return base::Hex(std::span<const uint8_t>(c.digest, sizeof c.digest));
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal. If 256 of 300
    // arrive, the next round asks for 44 at offset 256; n = 0 skips the loop and gives an empty
    // string.
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail("read random bytes: " + ErrnoText(errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

}  // namespace base
