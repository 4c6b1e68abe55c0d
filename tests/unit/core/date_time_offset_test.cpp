/*
 * Tests DateTimeOffset. TryParseIso8601 reads ISO 8601 text and gives an empty optional on
 * refusal, and the tests check the text forms written back. They also cover equality by instant,
 * the local offset taken from TZ when none is given, and the fixed-length invariant text through
 * both FormatInvariantTo and ToInvariantString. The rest covers AddYears clamping and round trips
 * through time points and Unix milliseconds.
 */
#include "platform/core/date_time_offset.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>
#include <utility>

namespace tallwick::platform {
namespace {

struct IsoCase {
  const char* text;
  // The expected ToIso8601 output for an accepted text.
  const char* written;  // nullptr: refused
};

class IsoRead : public ::testing::TestWithParam<IsoCase> {};

TEST_P(IsoRead, ReadsAndWritesBack) {
  const auto& c = GetParam();
  const auto v = DateTimeOffset::TryParseIso8601(c.text);
  if (c.written == nullptr) {
    EXPECT_FALSE(v.has_value()) << c.text;
    return;
  }
  ASSERT_TRUE(v.has_value()) << c.text;
  EXPECT_EQ(v->ToIso8601(), c.written);
}

// ToIso8601 writes the offset as +hh:mm, trims trailing fraction zeros (".1200000" becomes ".12")
// and omits a zero fraction. Digits past the 7th are cut, not rounded: ".123456789" gives
// ".1234567". "+01" alone and missing seconds are accepted. Refused: 29 February of a common year,
// month 13, hour 24, second 60, a space for 'T', a '.' with no digits, +15:00, lowercase 'z',
// trailing text, and a first-day time whose UTC instant falls before the minimum.
INSTANTIATE_TEST_SUITE_P(
    Table, IsoRead,
    ::testing::Values(
        IsoCase{"2026-03-01T10:20:30Z", "2026-03-01T10:20:30+00:00"},
        IsoCase{"2026-03-01T10:20:30.1200000Z", "2026-03-01T10:20:30.12+00:00"},
        IsoCase{"2026-03-01T10:20:30.1234567+02:00", "2026-03-01T10:20:30.1234567+02:00"},
        IsoCase{"2026-03-01T10:20:30.123456789-05:30", "2026-03-01T10:20:30.1234567-05:30"},
        IsoCase{"2026-03-01T10:20+01", "2026-03-01T10:20:00+01:00"},
        IsoCase{"0001-01-01T00:00:00+00:00", "0001-01-01T00:00:00+00:00"},
        IsoCase{"9999-12-31T23:59:59.9999999Z", "9999-12-31T23:59:59.9999999+00:00"},
        IsoCase{"2024-02-29T00:00:00Z", "2024-02-29T00:00:00+00:00"},
        IsoCase{"2023-02-29T00:00:00Z", nullptr}, IsoCase{"2026-13-01T00:00:00Z", nullptr},
        IsoCase{"2026-01-01T24:00:00Z", nullptr}, IsoCase{"2026-01-01T00:00:60Z", nullptr},
        IsoCase{"2026-01-01 00:00:00Z", nullptr}, IsoCase{"2026-01-01T00:00:00.Z", nullptr},
        IsoCase{"2026-01-01T00:00:00+15:00", nullptr},
        IsoCase{"0001-01-01T00:00:00+01:00", nullptr}, IsoCase{"2026-01-01T00:00:00z", nullptr},
        IsoCase{"hello", nullptr}, IsoCase{"2026-01-01T00:00:00Zx", nullptr},
        IsoCase{"", nullptr}));

TEST(DateTimeOffset, WithoutOffsetTakesTheLocalOffset) {
  // TZ is process-wide; Berlin gives +01:00 in January and +02:00 in July, and a date alone means
  // local midnight.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(DateTimeOffset::TryParseIso8601("2026-01-15T12:00:00")->ToIso8601(),
            "2026-01-15T12:00:00+01:00");
  EXPECT_EQ(DateTimeOffset::TryParseIso8601("2026-07-15T12:00:00")->ToIso8601(),
            "2026-07-15T12:00:00+02:00");
  EXPECT_EQ(DateTimeOffset::TryParseIso8601("2026-07-15")->ToIso8601(),
            "2026-07-15T00:00:00+02:00");
  // Resets the zone so later tests in the process see UTC.
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(DateTimeOffset, EqualityIsByInstant) {
  const auto a = DateTimeOffset::TryParseIso8601("2026-01-01T12:00:00+02:00");
  const auto b = DateTimeOffset::TryParseIso8601("2026-01-01T10:00:00Z");
  // 12:00 at +02:00 and 10:00 UTC are the same instant, so == compares instants, not offsets.
  EXPECT_EQ(*a, *b);
  // A default-constructed value equals MinValue.
  EXPECT_EQ(DateTimeOffset{}, DateTimeOffset::MinValue());
}

TEST(DateTimeOffset, TextForms) {
  const auto v = DateTimeOffset::TryParseIso8601("2026-03-04T05:06:07.5-07:00");
  // The invariant form is month/day/year with the offset and no fraction, while the round-trip
  // form always has 7 fraction digits.
  EXPECT_EQ(v->ToInvariantString(), "03/04/2026 05:06:07 -07:00");
  EXPECT_EQ(v->ToRoundTripString(), "2026-03-04T05:06:07.5000000-07:00");
  EXPECT_EQ(DateTimeOffset::FromUnixTimeMilliseconds(0).ToIso8601(), "1970-01-01T00:00:00+00:00");
  // 05:06:07.5 at -07:00 plus 7 hours is 12:06:07.5 UTC.
  EXPECT_EQ(v->ToUniversalTime().ToIso8601(), "2026-03-04T12:06:07.5+00:00");
}

// Each thread keeps the invariant text of the last second it wrote; the next second, another
// offset for the same second, or a step back must each be written anew.
TEST(DateTimeOffset, InvariantTextFollowsEverySecondAndOffset) {
  // The last tick of a year at -07:00, so one tick more changes every date field.
  const auto last_tick = DateTimeOffset::TryParseIso8601("2026-12-31T23:59:59.9999999-07:00");
  ASSERT_TRUE(last_tick.has_value());
  // The order drives the per-thread text. First comes the same second again, 9,999,999 ticks
  // earlier, then one tick later into 2027. Then the same instant in UTC, a new offset, then a
  // return to the first value, and one tick later in UTC. Last is a step back of 10,000,000 ticks,
  // which is one second.
  const std::pair<DateTimeOffset, const char*> cases[] = {
      {*last_tick, "12/31/2026 23:59:59 -07:00"},
      {last_tick->AddTicks(-9'999'999), "12/31/2026 23:59:59 -07:00"},
      {last_tick->AddTicks(1), "01/01/2027 00:00:00 -07:00"},
      {last_tick->ToUniversalTime(), "01/01/2027 06:59:59 +00:00"},
      {*last_tick, "12/31/2026 23:59:59 -07:00"},
      {last_tick->AddTicks(1).ToUniversalTime(), "01/01/2027 07:00:00 +00:00"},
      {last_tick->AddTicks(-10'000'000), "12/31/2026 23:59:58 -07:00"},
  };
  for (const auto& [value, expected] : cases) {
    // The buffer is exactly kInvariantTextLength with no terminator, and the whole buffer is
    // compared, so every byte must be written.
    char text[DateTimeOffset::kInvariantTextLength];
    value.FormatInvariantTo(text);
    EXPECT_EQ(std::string_view(text, sizeof text), expected);
    EXPECT_EQ(value.ToInvariantString(), expected);
  }
}

TEST(DateTimeOffset, AddYearsKeepsTheClockTime) {
  EXPECT_EQ(DateTimeOffset::TryParseIso8601("2026-03-04T05:06:07+02:00")->AddYears(10).ToIso8601(),
            "2036-03-04T05:06:07+02:00");
  EXPECT_EQ(DateTimeOffset::TryParseIso8601("2024-02-29T12:00:00Z")->AddYears(1).ToIso8601(),
            "2025-02-28T12:00:00+00:00");
  // Adding 20 years to 9990 goes past year 9999, and the result clamps to MaxValue.
  EXPECT_EQ(DateTimeOffset::TryParseIso8601("9990-01-01T00:00:00Z")->AddYears(20),
            DateTimeOffset::MaxValue());
}

TEST(DateTimeOffset, TimePointRoundTrip) {
  const auto now = DateTimeOffset::UtcNow();
  EXPECT_EQ(DateTimeOffset::FromTimePoint(now.ToTimePoint()), now);
  // The Unix-millisecond trip keeps only milliseconds, so both sides drop to whole milliseconds
  // (10,000 ticks each) before comparing.
  EXPECT_EQ(
      DateTimeOffset::FromUnixTimeMilliseconds(now.ToUnixTimeMilliseconds()).UtcTicks() / 10000,
      now.UtcTicks() / 10000);
}

}  // namespace
}  // namespace tallwick::platform
