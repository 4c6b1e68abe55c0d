#include "platform/core/text.h"

#include <gtest/gtest.h>

namespace tallwick::platform {
namespace {

TEST(Text, CaseMappingIsInvariantAndKeepsInvalidBytes) {
  struct Case {
    std::string in, lower, upper;
  };
  for (const Case& c : {Case{"Shop.Example", "shop.example", "SHOP.EXAMPLE"},
                        Case{"BÜCHER.ÄÖ", "bücher.äö", "BÜCHER.ÄÖ"}, Case{"get", "get", "GET"},
                        Case{"ΣΑΣ", "σασ", "ΣΑΣ"},
                        Case{"a\xff"
                             "B",
                             "a\xff"
                             "b",
                             "A\xff"
                             "B"},
                        Case{"", "", ""}}) {
    EXPECT_EQ(ToLowerInvariant(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpperInvariant(c.in), c.upper) << c.in;
  }
}

TEST(Text, TrimWhiteSpace) {
  EXPECT_EQ(TrimWhiteSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimWhiteSpace("   "), "");
}

}  // namespace
}  // namespace tallwick::platform
