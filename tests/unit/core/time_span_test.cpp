/*
 * Checks TimeSpan's invariant text form in both directions, its saturating arithmetic, its
 * component and total accessors, and its conversions to and from std::chrono durations. A
 * parameterized table drives the text tests: each row pairs a value with the exact string ToString
 * must give, and Parse must read that string back to the same value.
 */
#include "platform/core/time_span.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>

#include "platform/core/errors.h"

namespace tallwick::platform {
namespace {

using namespace std::chrono_literals;

// One table row. PrintTo makes gtest name a failing case by its expected text rather than by
// dumping the struct's bytes.
struct TextCase {
  TimeSpan value;
  const char* text;

  friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.text; }
};

class TimeSpanText : public ::testing::TestWithParam<TextCase> {};

TEST_P(TimeSpanText, WritesInvariantFormAndReadsItBack) {
  const auto& c = GetParam();
  EXPECT_EQ(c.value.ToString(), c.text);
  if (c.value != TimeSpan::MinValue()) {  // one tick beyond what the text form reads
    EXPECT_EQ(TimeSpan::Parse(c.text), c.value);
  }
}

// In these rows days appear, with a dot, only when nonzero (30 days gives "30.00:00:00"). A
// fraction appears only when nonzero and always has seven digits: 1500 ms gives ".5000000" and one
// tick gives ".0000001". A negative span carries a single leading minus.
INSTANTIATE_TEST_SUITE_P(
    Table, TimeSpanText,
    ::testing::Values(TextCase{TimeSpan::Zero(), "00:00:00"},
                      TextCase{TimeSpan::FromSeconds(30), "00:00:30"},
                      TextCase{TimeSpan::FromDays(30), "30.00:00:00"},
                      TextCase{-TimeSpan::FromMinutes(1), "-00:01:00"},
                      TextCase{TimeSpan::FromMilliseconds(1500), "00:00:01.5000000"},
                      TextCase{TimeSpan::FromTicks(1), "00:00:00.0000001"},
                      TextCase{-(TimeSpan::FromDays(1) + TimeSpan::FromHours(2) +
                                 TimeSpan::FromMinutes(3) + TimeSpan::FromMilliseconds(4500)),
                               "-1.02:03:04.5000000"},
                      TextCase{TimeSpan::MaxValue(), "10675199.02:48:05.4775807"},
                      TextCase{TimeSpan::MinValue(), "-10675199.02:48:05.4775808"}));

// The thrown message must quote the offending input in single quotes, and an hour of 25 must be
// rejected rather than rolled over.
TEST(TimeSpan, ParseThrowsFormatErrorNamingTheText) {
  try {
    TimeSpan::Parse("25:00");
    FAIL() << "an hour of 25 was accepted";
  } catch (const FormatError& e) {
    EXPECT_NE(std::string(e.what()).find("'25:00'"), std::string::npos) << e.what();
  }
}

// Any result beyond the range clamps to MaxValue or MinValue instead of wrapping. Negating
// MinValue, or taking its Abs, gives MaxValue because the negative end lies one tick further from
// zero.
TEST(TimeSpan, ArithmeticSaturatesAtTheEnds) {
  constexpr TimeSpan one = TimeSpan::FromTicks(1);
  EXPECT_EQ(TimeSpan::MaxValue() + one, TimeSpan::MaxValue());
  EXPECT_EQ(TimeSpan::MinValue() - one, TimeSpan::MinValue());
  EXPECT_EQ(TimeSpan::MinValue() + -one, TimeSpan::MinValue());
  EXPECT_EQ(-TimeSpan::MinValue(), TimeSpan::MaxValue());
  EXPECT_EQ(TimeSpan::MinValue().Abs(), TimeSpan::MaxValue());
  // 20,000,000 days exceeds the 10,675,199-day limit seen in the text table, so construction
  // saturates as well.
  EXPECT_EQ(TimeSpan::FromDays(20'000'000), TimeSpan::MaxValue());
  EXPECT_EQ(TimeSpan::FromDays(-20'000'000), TimeSpan::MinValue());
  EXPECT_EQ(TimeSpan::MaxValue() * 2, TimeSpan::MaxValue());
  EXPECT_EQ(TimeSpan::MinValue() / -1, TimeSpan::MaxValue());
}

TEST(TimeSpan, UnitsComponentsAndTotals) {
  // Worked: 2 h times 3 is 6 h, plus 30 min is 6:30:00, minus 15 s is 6:29:45.
  const TimeSpan t =
      TimeSpan::FromHours(2) * 3 + TimeSpan::FromMinutes(30) - TimeSpan::FromSeconds(15);
  EXPECT_EQ(t.Hours(), 6);
  EXPECT_EQ(t.Minutes(), 29);
  EXPECT_EQ(t.Seconds(), 45);
  EXPECT_DOUBLE_EQ(TimeSpan::FromMilliseconds(1500).TotalSeconds(), 1.5);
  EXPECT_DOUBLE_EQ(TimeSpan::FromMinutes(3).TotalMilliseconds(), 180'000.0);
  EXPECT_DOUBLE_EQ(TimeSpan::FromHours(36).TotalDays(), 1.5);
  // Components of a negative span carry its sign: -90 min gives -1 h and -30 min, not -2 h and +30
  // min.
  const TimeSpan negative = -TimeSpan::FromMinutes(90);
  EXPECT_EQ(negative.Hours(), -1);
  EXPECT_EQ(negative.Minutes(), -30);
  EXPECT_LT(negative, TimeSpan::Zero());
  EXPECT_EQ(TimeSpan::FromDays(1) / 24, TimeSpan::FromHours(1));
}

TEST(TimeSpan, ConvertsToAndFromChrono) {
  EXPECT_EQ(TimeSpan::FromDuration(1500ms), TimeSpan::FromMilliseconds(1500));
  // A tick is 100 ns, so 250 ns is 2.5 ticks and the half tick is dropped.
  EXPECT_EQ(TimeSpan::FromDuration(250ns), TimeSpan::FromTicks(2));  // truncated to whole ticks
  // Converting to a coarser chrono unit also truncates: 90 s gives 1 minute.
  EXPECT_EQ(TimeSpan::FromSeconds(90).To<std::chrono::minutes>(), 1min);
  EXPECT_EQ(TimeSpan::FromSeconds(90).To<std::chrono::milliseconds>(), 90'000ms);
  EXPECT_EQ(TimeSpan::FromMilliseconds(1).ToDuration(), 1ms);
}

}  // namespace
}  // namespace tallwick::platform
