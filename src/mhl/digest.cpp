#include "mhl/digest.h"

#include <openssl/evp.h>
#include <xxhash.h>

#include <array>
#include <cstdint>

#include "base/hash.h"
#include "base/text.h"
#include "mhl/mhl.h"

namespace mhl {
namespace detail {
namespace {

class xxh128Digest final : public Digest {
 public:
  void Update(const void* data, size_t n) override { h_.Update(data, n); }
  std::string Text() override { return h_.Hex(); }

 private:
  base::Xxh128 h_;
};

class xxh64Digest final : public Digest {
 public:
  void Update(const void* data, size_t n) override { h_.Update(data, n); }
  std::string Text() override { return h_.Hex(); }

 private:
  base::Xxh64 h_;
};

// XXH3 with 64 bits, which the format calls "xxh3".
class xxh3Digest final : public Digest {
 public:
  xxh3Digest() : s_(XXH3_createState()) { XXH3_64bits_reset(s_); }
  ~xxh3Digest() override { XXH3_freeState(s_); }
  // The state is a raw pointer freed in the destructor, so a copy would free it twice.
  xxh3Digest(const xxh3Digest&) = delete;
  xxh3Digest& operator=(const xxh3Digest&) = delete;
  void Update(const void* data, size_t n) override { XXH3_64bits_update(s_, data, n); }
  std::string Text() override {
    XXH64_canonical_t c;
    // The 64-bit result is a native integer; the canonical form fixes its bytes as big-endian, so
    // the text is the same on every machine.
    XXH64_canonicalFromHash(&c, XXH3_64bits_digest(s_));
    return base::Hex(std::span<const uint8_t>(c.digest, sizeof c.digest));
  }

 private:
  XXH3_state_t* s_;
};

// md5, sha1 and, for c4, sha512 through OpenSSL.
class evpDigest final : public Digest {
 public:
  evpDigest(const EVP_MD* md, bool c4) : ctx_(EVP_MD_CTX_new()), c4_(c4) { EVP_DigestInit_ex(ctx_, md, nullptr); }
  ~evpDigest() override { EVP_MD_CTX_free(ctx_); }
  evpDigest(const evpDigest&) = delete;
  evpDigest& operator=(const evpDigest&) = delete;
  void Update(const void* data, size_t n) override { EVP_DigestUpdate(ctx_, data, n); }
  std::string Text() override {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // This finishes the context, so Text is called once, after the last Update.
    EVP_DigestFinal_ex(ctx_, md, &len);
    // C4FromSha512 reads 64 bytes, so the flag goes only with SHA-512.
    if (c4_) return C4FromSha512(md);
    return base::Hex(std::span<const uint8_t>(md, len));
  }

 private:
  EVP_MD_CTX* ctx_;
  bool c4_;
};

}  // namespace

std::unique_ptr<Digest> MakeDigest(std::string_view algorithm) {
  if (algorithm == "xxh128") return std::make_unique<xxh128Digest>();
  if (algorithm == "xxh64") return std::make_unique<xxh64Digest>();
  if (algorithm == "xxh3") return std::make_unique<xxh3Digest>();
  if (algorithm == "md5") return std::make_unique<evpDigest>(EVP_md5(), false);
  if (algorithm == "sha1") return std::make_unique<evpDigest>(EVP_sha1(), false);
  if (algorithm == "c4") return std::make_unique<evpDigest>(EVP_sha512(), true);
  return nullptr;
}

std::string C4FromSha512(const unsigned char* digest) {
  // The digest read as one big-endian number, written in base 58 with 88 digits ('1' is zero).
  static constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  // 87 base-58 digits hold about 509 bits, too few for 512; 88 always suffice.
  constexpr size_t kDigits = 88;
  std::array<unsigned char, 64> n{};
  for (size_t i = 0; i < n.size(); i++) n[i] = digest[i];
  std::string out(kDigits, kAlphabet[0]);
  // Each pass divides the whole number by 58 and yields the next digit from the right. A digest of
  // value 59 gives remainder 1 twice, so it ends in "22" after 86 leading '1's.
  for (size_t d = kDigits; d-- > 0;) {
    unsigned rem = 0;
    for (unsigned char& byte : n) {
      const unsigned cur = (rem << 8) | byte;
      // The remainder is at most 57, so cur is at most 14847 and the quotient at most 255, which
      // fits the byte.
      byte = static_cast<unsigned char>(cur / 58);
      rem = cur % 58;
    }
    out[d] = kAlphabet[rem];
  }
  return "c4" + out;
}

}  // namespace detail

struct MultiDigest::state {
  std::vector<std::pair<std::string, std::unique_ptr<detail::Digest>>> digests;
};

MultiDigest::MultiDigest(const std::vector<std::string>& algorithms) : s_(std::make_unique<state>()) {
  for (const auto& a : algorithms) {
    if (auto d = detail::MakeDigest(a)) s_->digests.emplace_back(a, std::move(d));
  }
}
MultiDigest::MultiDigest(MultiDigest&&) noexcept = default;
MultiDigest& MultiDigest::operator=(MultiDigest&&) noexcept = default;
MultiDigest::~MultiDigest() = default;

void MultiDigest::Update(const void* data, size_t n) {
  for (auto& [a, d] : s_->digests) d->Update(data, n);
}

std::vector<Hash> MultiDigest::Finish() {
  std::vector<Hash> out;
  for (auto& [a, d] : s_->digests) out.push_back(Hash{a, d->Text(), ""});
  s_->digests.clear();
  return out;
}

std::string C4Id(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha512(), nullptr);
  return detail::C4FromSha512(md);
}

}  // namespace mhl
