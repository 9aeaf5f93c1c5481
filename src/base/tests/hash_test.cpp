#include "base/hash.h"

#include <gtest/gtest.h>

#include <array>

namespace base {
namespace {

// Expected texts were produced by xxh128sum 0.8.1 and sha256sum.
TEST(Xxh128, matchesXxh128sum) {
  struct Case {
    std::string in, want;
  };
  const std::array cases{
      Case{"", "99aa06d3014798d86001c324468d497f"},
      Case{"a", "a96faf705af16834e6c632b61e964e1f"},
      Case{"hello world\n", "eefac9d87100cd1336b2e733a5484425"},
      Case{std::string(100000, '\0'), "e1f876364c6fec62315c72a64b7df4d2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Xxh128Hex(c.in), c.want);
    // The streaming form in uneven pieces gives the same text.
    Xxh128 h;
    for (size_t i = 0; i < c.in.size(); i += 4093) h.Update(std::string_view(c.in).substr(i, 4093));
    EXPECT_EQ(h.Hex(), c.want);
  }
}

// Expected texts from xxhsum -H1 0.8.1: the big-endian text other tools print and compare.
TEST(Xxh64, matchesXxhsumInBigEndianText) {
  struct Case {
    std::string in, want;
  };
  const std::array cases{
      Case{"", "ef46db3751d8e999"},
      Case{"abc", "44bc2cf5ad770999"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Xxh64Hex(c.in), c.want);
    Xxh64 h;
    for (char ch : c.in) h.Update(&ch, 1);
    EXPECT_EQ(h.Hex(), c.want);
  }
}

TEST(Sha256, knownDigests) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  h.Update("a");
  h.Update(std::string_view("b\0c", 3));
  EXPECT_EQ(h.FinishHex(), Sha256Hex(std::string_view("ab\0c", 4)));
}

TEST(RandomBytes, givesTheCountAskedFor) {
  auto a = RandomBytes(16), b = RandomBytes(16);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace base
