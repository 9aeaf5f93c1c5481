/*
 * Compares encoded JSON with exact texts, since the byte form is what callers depend on. The cases
 * cover member order, escaping, number forms and indentation, and show that bad input to the
 * parser and NaN in the encoder come back as failed results.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(EncodeJSON, keepsMemberOrderAndIsCompact) {
  Json v = Json::object();
  v["zeta"] = 1;
  v["alpha"] = Json::array({true, nullptr, "x"});
  v["m"] = Json::object();
  EXPECT_EQ(EncodeJSON(v).value(), R"({"zeta":1,"alpha":[true,null,"x"],"m":{}})");
  // Sorting gives a reordered copy for encoding; v itself keeps zeta first.
  EXPECT_EQ(EncodeJSON(SortedKeys(v)).value(), R"({"alpha":[true,null,"x"],"m":{},"zeta":1})");
}

TEST(EncodeJSON, nullAndEmptyListDiffer) {
  Json v = Json::object();
  v["absent"] = nullptr;
  v["empty"] = Json::array();
  EXPECT_EQ(EncodeJSON(v).value(), R"({"absent":null,"empty":[]})");
  // A default-made Json is null, not an empty object.
  EXPECT_EQ(EncodeJSON(Json()).value(), "null");
}

TEST(EncodeJSON, escapesAsGo) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\r\\", R"("tab\tnl\ncr\r\\")"},
      {std::string("\x01\x1f\b\f", 4), R"("\u0001\u001f\b\f")"},
      {"bad \xff\xfe byte", R"("bad \ufffd\ufffd byte")"},
      {"cut \xe2\x80", R"("cut \ufffd\ufffd")"},
      {"sep \xe2\x80\xa8", R"("sep \u2028")"},
      {"caf\xc3\xa9 \xe2\x80\x94", "\"caf\xc3\xa9 \xe2\x80\x94\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeJSON(Json(c.in)).value(), c.want) << c.in;
}

TEST(EncodeJSON, numbersInShortestForm) {
  EXPECT_EQ(EncodeJSON(Json(-42)).value(), "-42");
  // The largest uint64_t must stay an integer; as a double it would lose its last digits.
  EXPECT_EQ(EncodeJSON(Json(uint64_t{18446744073709551615ULL})).value(), "18446744073709551615");
  EXPECT_EQ(EncodeJSON(Json(12.5)).value(), "12.5");
  // A whole-number double loses its ".0", so 3.0 and the integer 3 encode alike.
  EXPECT_EQ(EncodeJSON(Json(3.0)).value(), "3");
  EXPECT_EQ(EncodeJSON(Json(0.1)).value(), "0.1");
  EXPECT_EQ(EncodeJSON(Json(1e-7)).value(), "1e-7");
  EXPECT_EQ(EncodeJSON(Json(1e21)).value(), "1e+21");
  EXPECT_FALSE(EncodeJSON(Json(std::nan(""))));
}

TEST(EncodeJSONIndent, indentsMembersAndKeepsEmptiesCompact) {
  Json v = Json::object();
  v["a"] = 1;
  v["list"] = Json::array({1, 2});
  v["none"] = Json::array();
  v["obj"] = Json::object();
  EXPECT_EQ(EncodeJSONIndent(v, "", "  ").value(),
            "{\n  \"a\": 1,\n  \"list\": [\n    1,\n    2\n  ],\n  \"none\": [],\n  \"obj\": {}\n}");
}

TEST(ParseJSON, failsWithoutThrowing) {
  EXPECT_FALSE(ParseJSON("{nope"));
  EXPECT_FALSE(ParseJSON(""));
  auto v = ParseJSON(R"({"b":1,"a":2})");
  ASSERT_TRUE(v);
  // Parsing keeps the members in the order of the text, so b stays before a and the round trip
  // gives the same bytes.
  EXPECT_EQ(EncodeJSON(*v).value(), R"({"b":1,"a":2})");
}

}  // namespace
}  // namespace base
