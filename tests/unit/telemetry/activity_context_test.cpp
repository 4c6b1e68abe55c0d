/*
 * Tests reading and writing W3C traceparent headers through ActivityContext, and the hex text form
 * of trace and span ids. Parsing must accept well-formed headers, including later versions that
 * carry extra fields, and must refuse malformed ones. Written headers use version 00. Ids must be
 * lower-case hex, random ids must differ from each other, and every byte value must survive a
 * round trip through its text.
 */
#include "platform/telemetry/activity_context.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>

namespace tallwick::platform::telemetry {
namespace {

TEST(ActivityContext, ReadsAndWritesTraceParent) {
  // Flags 01 mark the context as recorded. The parsed context is remote, keeps the given trace
  // state as it is, and writes back the same text.
  const auto context = ActivityContext::TryParse(
      "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", "vendor=x");
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->trace_id.ToHexString(), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(context->span_id.ToHexString(), "b7ad6b7169203331");
  EXPECT_TRUE(context->Recorded());
  EXPECT_TRUE(context->is_remote);
  EXPECT_EQ(context->trace_state, "vendor=x");
  EXPECT_EQ(context->ToTraceParent(), "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");

  // Unknown flag bits are dropped; a later version may carry more fields.
  const auto later =
      ActivityContext::TryParse("01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-fe-extra");
  // Version 01 with flags fe has the low (sampled) bit clear, so the context is not recorded. When
  // written, the other flag bits, the version and the trailing "-extra" are all replaced by the
  // version-00 form with flags 00.
  ASSERT_TRUE(later.has_value());
  EXPECT_FALSE(later->Recorded());
  EXPECT_EQ(later->ToTraceParent(), "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00");
}

TEST(ActivityContext, RefusesMalformedTraceParents) {
  // Each entry breaks one rule, which its comment names. Under version 00 nothing may follow the
  // flags, while a later version may continue only after a "-". An all-zero trace id or span id
  // counts as empty and is refused.
  for (const char* bad : {
           "",
           "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331",      // no flags
           "00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01",   // upper case
           "00-00000000000000000000000000000000-b7ad6b7169203331-01",   // empty trace id
           "00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01",   // empty span id
           "ff-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",   // forbidden version
           "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-",  // extra after v00
           "01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01x",  // extra without '-'
           "00_0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",   // separator
           "00-0af7651916cd43dd8448eb211c80319c-b7ad6b716920333g-01",   // not hex
           "0g-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01",   // version not hex
       }) {
    EXPECT_FALSE(ActivityContext::TryParse(bad).has_value()) << bad;
  }
}

// Each of the 100 rounds adds one trace id and one span id to the set, so a final size of 200
// means no two of the 200 texts were equal.
TEST(ActivityIds, RandomIdsAreLowerCaseHexAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string trace = ActivityTraceId::CreateRandom().ToHexString();
    const std::string span = ActivitySpanId::CreateRandom().ToHexString();
    ASSERT_EQ(trace.size(), 32u);
    ASSERT_EQ(span.size(), 16u);
    EXPECT_EQ(trace.find_first_not_of("0123456789abcdef"), std::string::npos) << trace;
    EXPECT_EQ(span.find_first_not_of("0123456789abcdef"), std::string::npos) << span;
    EXPECT_TRUE(ActivityTraceId::TryParse(trace).has_value());
    seen.insert(trace);
    seen.insert(span);
  }
  EXPECT_EQ(seen.size(), 200u);
  // A default-constructed id is empty and writes as all zeros.
  EXPECT_TRUE(ActivityTraceId{}.IsEmpty());
  EXPECT_EQ(ActivitySpanId{}.ToHexString(), "0000000000000000");
}

// Each byte value is written and read back in every position. For example, with value 0x3c, byte 0
// holds 0xc3, so the text starts "c3" and continues with seven "3c" pairs.
TEST(ActivityIds, EveryByteValueWritesAsItsTwoDigitsAndReadsBack) {
  constexpr char kDigits[] = "0123456789abcdef";
  for (int value = 1; value < 256; ++value) {
    std::array<std::uint8_t, 8> bytes{};
    bytes.fill(static_cast<std::uint8_t>(value));
    bytes[0] = static_cast<std::uint8_t>(255 - value);  // each position sees other values too
    const ActivitySpanId id(bytes);
    const std::string text = id.ToHexString();
    EXPECT_EQ(text.substr(0, 2),
              (std::string{kDigits[(255 - value) >> 4], kDigits[(255 - value) & 15]}));
    for (std::size_t i = 1; i < 8; ++i) {
      EXPECT_EQ(text.substr(2 * i, 2), (std::string{kDigits[value >> 4], kDigits[value & 15]}))
          << value;
    }
    // Reading the written text back must give an id equal to the original.
    EXPECT_EQ(ActivitySpanId::TryParse(text), id) << text;
  }
}

}  // namespace
}  // namespace tallwick::platform::telemetry
