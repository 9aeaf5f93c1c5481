#include "base/path.h"

#include <gtest/gtest.h>

#include <array>

namespace base {
namespace {

struct Case {
  std::string in, want;
};

TEST(CleanPath, resolvesLexicallyAsGoPathClean) {
  const std::array cases{
      Case{"", "."},
      Case{"abc", "abc"},
      Case{"a/c/", "a/c"},
      Case{"a//c", "a/c"},
      Case{"a/./c", "a/c"},
      Case{"a/c/..", "a"},
      Case{"a/../../x", "../x"},
      Case{"../x", "../x"},
      Case{"..", ".."},
      Case{"/..", "/"},
      Case{"/../x", "/x"},
      Case{"a/../b", "b"},
      Case{"./DCIM//100/A.JPG", "DCIM/100/A.JPG"},
      Case{"/", "/"},
      Case{"//a", "/a"},
      Case{"a/..", "."},
      Case{"../../a/b/../c", "../../a/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(JoinPath, skipsEmptyElementsAndCleans) {
  EXPECT_EQ(JoinPath({"/vol", "Brimstow", "x/../y"}), "/vol/Brimstow/y");
  EXPECT_EQ(JoinPath({"", "a", ""}), "a");
  EXPECT_EQ(JoinPath({"", ""}), "");
}

TEST(DirAndBase, splitTheLastElement) {
  EXPECT_EQ(DirPath("/a/b/c.jpg"), "/a/b");
  EXPECT_EQ(DirPath("c.jpg"), ".");
  EXPECT_EQ(DirPath("/c"), "/");
  EXPECT_EQ(BasePath("/a/b/"), "b");
  EXPECT_EQ(BasePath("/"), "/");
  EXPECT_EQ(BasePath(""), ".");
}

TEST(PathWithin, comparesWholeElements) {
  EXPECT_TRUE(PathWithin("/a/b/c", "/a/b"));
  EXPECT_TRUE(PathWithin("/a/b", "/a/b/"));
  EXPECT_FALSE(PathWithin("/a/bc", "/a/b"));
  // The text starts with "/a/b/" but cleans to "/etc", so a comparison of the raw texts would
  // wrongly accept it.
  EXPECT_FALSE(PathWithin("/a/b/../../etc", "/a/b"));
  EXPECT_TRUE(PathWithin("/x", "/"));
}

}  // namespace
}  // namespace base
