// Per-request items: text and other values under names, replaced and removed; a reader that wants
// text sees other values as absent.

#include "platform/http/server/request_items.h"

#include <gtest/gtest.h>

#include <string>

namespace tallwick::platform::http {
namespace {

TEST(RequestItems, HoldTextAndOtherValuesByExactName) {
  RequestItems items;
  EXPECT_TRUE(items.Empty());
  EXPECT_EQ(items.Find("waf.decision"), nullptr);

  items.SetText("waf.decision", "Block");
  items.Set("waf.rule_id", std::any(42));
  ASSERT_NE(items.FindText("waf.decision"), nullptr);
  EXPECT_EQ(*items.FindText("waf.decision"), "Block");
  EXPECT_EQ(items.FindText("WAF.DECISION"), nullptr);
  // Present, but not text.
  ASSERT_NE(items.Find("waf.rule_id"), nullptr);
  EXPECT_EQ(std::any_cast<int>(*items.Find("waf.rule_id")), 42);
  EXPECT_EQ(items.FindText("waf.rule_id"), nullptr);

  items.SetText("waf.rule_id", "r-1");
  EXPECT_EQ(*items.FindText("waf.rule_id"), "r-1");

  EXPECT_TRUE(items.Remove("waf.decision"));
  EXPECT_FALSE(items.Remove("waf.decision"));
  EXPECT_EQ(items.Find("waf.decision"), nullptr);
  EXPECT_EQ(*items.FindText("waf.rule_id"), "r-1");
}

}  // namespace
}  // namespace tallwick::platform::http
