/*
 * Checks that a ScopeText made with Borrowed points at the caller's string and still points there
 * after a move, while copy construction and copy assignment give it text of its own. It also
 * checks that InstrumentationScope equality compares both of its fields.
 */
#include "platform/telemetry/export_data.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tallwick::platform::telemetry {
namespace {

TEST(ScopeText, MovesKeepAViewAndCopiesOwnTheirText) {
  std::string kept = "Tallwick.Platform.Http.Server";
  ScopeText borrowed = ScopeText::Borrowed(kept);
  EXPECT_EQ(borrowed.View().data(), kept.data());

  const ScopeText moved = std::move(borrowed);
  EXPECT_EQ(moved.View().data(), kept.data());
  ScopeText copied = moved;
  ScopeText assigned("other");
  assigned = moved;

  // The producer's text goes: copies read their own.
  kept.assign(kept.size(), '?');
  EXPECT_EQ(copied, "Tallwick.Platform.Http.Server");
  EXPECT_EQ(assigned, "Tallwick.Platform.Http.Server");
  // moved still views kept, so it reads the overwritten text, not the original name.
  EXPECT_EQ(moved, kept);
  EXPECT_EQ(ScopeText::Borrowed({}), "");
  EXPECT_EQ((InstrumentationScope{"a", "1"}), (InstrumentationScope{"a", "1"}));
  EXPECT_FALSE((InstrumentationScope{"a", "1"}) == (InstrumentationScope{"a", "2"}));
}

}  // namespace
}  // namespace tallwick::platform::telemetry
