/*
 * Pins the exact text and LogValueKind that the logging value formatter produces for each kind of
 * value. Table-driven suites fix the invariant number forms: shortest round-trip doubles,
 * fixed-point rounding to a given number of decimals, and tick-based time spans. The other tests
 * go through FormatLogValue using two small helpers. They cover format strings, null-like values,
 * core types, the customization points a type can use, and ranges.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "platform/logging/invariant_text.h"
#include "platform/logging/log_level.h"
#include "platform/logging/value_formatter.h"

namespace tallwick::platform::logging {
namespace {

// Returns the formatted text alone; an empty format view means no format was given.
template <typename T>
std::string Text(const T& value, std::string_view format = {}) {
  std::string out;
  FormatLogValue(value, format, out);
  return out;
}

// Returns only the kind that was reported and drops the text, so the classification is checked
// apart from the output.
template <typename T>
LogValueKind Kind(const T& value) {
  std::string out;
  return FormatLogValue(value, {}, out);
}

struct DoubleCase {
  double value;
  const char* expected;
};

class ShortestDouble : public ::testing::TestWithParam<DoubleCase> {};

// Every finite result must also parse back to the identical double, which shows the printed digits
// are enough to round-trip. Non-finite rows skip that check, since NaN never compares equal to
// itself.
TEST_P(ShortestDouble, RoundTripsInInvariantForm) {
  const auto& c = GetParam();
  std::string out;
  AppendShortest(out, c.value);
  EXPECT_EQ(out, c.expected);
  if (std::isfinite(c.value)) {
    EXPECT_EQ(std::stod(out), c.value) << out;
  }
}

constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Table, ShortestDouble,
    ::testing::Values(DoubleCase{0.0, "0"}, DoubleCase{-0.0, "-0"}, DoubleCase{4.0, "4"},
                      DoubleCase{2.5, "2.5"}, DoubleCase{-2.5, "-2.5"}, DoubleCase{0.1, "0.1"},
                      DoubleCase{1.0 / 3.0, "0.3333333333333333"},
                      DoubleCase{1234.5678, "1234.5678"}, DoubleCase{0.0001, "0.0001"},
                      DoubleCase{0.00012, "0.00012"}, DoubleCase{0.00005, "5E-05"},
                      DoubleCase{0.000015, "1.5E-05"}, DoubleCase{1e-300, "1E-300"},
                      DoubleCase{123456789012345.0, "123456789012345"}, DoubleCase{1e15, "1E+15"},
                      DoubleCase{1234567890123456.0, "1234567890123456"},
                      DoubleCase{1.2345678901234568e17, "1.2345678901234568E+17"},
                      DoubleCase{-1.5e20, "-1.5E+20"}, DoubleCase{std::nan(""), "NaN"},
                      DoubleCase{kInf, "Infinity"}, DoubleCase{-kInf, "-Infinity"}));

struct FixedCase {
  double value;
  int decimals;
  const char* expected;
};

class FixedDouble : public ::testing::TestWithParam<FixedCase> {};

// Starting from "prefix:" proves that AppendFixed appends to the string rather than replacing its
// contents.
TEST_P(FixedDouble, RoundsTheExactValueHalfAwayFromZero) {
  const auto& c = GetParam();
  std::string out = "prefix:";
  AppendFixed(out, c.value, c.decimals);
  EXPECT_EQ(out, std::string("prefix:") + c.expected) << c.value << " F" << c.decimals;
}

// 2.675, for example, is stored just below itself, so it rounds to 2.67. Results that round to
// zero keep their sign, as in -0.00, and 1e20 is written out in full without an exponent.
INSTANTIATE_TEST_SUITE_P(
    Table, FixedDouble,
    ::testing::Values(
        FixedCase{2.5, 2, "2.50"}, FixedCase{0.0, 2, "0.00"}, FixedCase{4.0, 0, "4"},
        // Exact ties go away from zero, where the standard library would go to even.
        FixedCase{0.125, 2, "0.13"}, FixedCase{-0.125, 2, "-0.13"}, FixedCase{0.5, 0, "1"},
        FixedCase{2.5, 0, "3"}, FixedCase{-2.5, 0, "-3"}, FixedCase{0.375, 2, "0.38"},
        FixedCase{99.875, 2, "99.88"}, FixedCase{0.9375, 3, "0.938"},
        // Ties that carry, up to a new leading digit.
        FixedCase{9.5, 0, "10"}, FixedCase{-99.5, 0, "-100"}, FixedCase{9.96875, 4, "9.9688"},
        // Not ties: the binary value lies below or above the decimal one.
        FixedCase{2.675, 2, "2.67"}, FixedCase{1.005, 2, "1.00"}, FixedCase{0.145, 2, "0.14"},
        FixedCase{1.15, 1, "1.1"}, FixedCase{1.25, 1, "1.3"}, FixedCase{12345.678, 1, "12345.7"},
        FixedCase{0.001, 2, "0.00"}, FixedCase{-0.001, 2, "-0.00"},
        FixedCase{1e20, 2, "100000000000000000000.00"}, FixedCase{std::nan(""), 2, "NaN"},
        FixedCase{-kInf, 2, "-Infinity"}));

// Only F or f followed by zero to two digits is accepted, and the bare letter means two decimals.
// A sign, any other letter or specifier, 100, or an empty string all give no value.
TEST(InvariantTextTest, FixedFormatSpecifiers) {
  EXPECT_EQ(ParseFixedFormat("F"), 2);
  EXPECT_EQ(ParseFixedFormat("f"), 2);
  EXPECT_EQ(ParseFixedFormat("F0"), 0);
  EXPECT_EQ(ParseFixedFormat("F3"), 3);
  EXPECT_EQ(ParseFixedFormat("F99"), 99);
  EXPECT_EQ(ParseFixedFormat("F100"), std::nullopt);
  EXPECT_EQ(ParseFixedFormat("Fx"), std::nullopt);
  EXPECT_EQ(ParseFixedFormat("F-1"), std::nullopt);
  EXPECT_EQ(ParseFixedFormat("N2"), std::nullopt);
  EXPECT_EQ(ParseFixedFormat(""), std::nullopt);
}

TEST(InvariantTextTest, TimeSpanConstantForm) {
  using namespace std::chrono_literals;
  constexpr std::int64_t kSecond = 10'000'000;
  // One second is ten million 100 ns ticks. Days and a dot appear only when the day count is
  // nonzero, and a seven-digit fraction appears only when ticks remain. For example, 15 * kSecond
  // / 10 is 1 second plus 5,000,000 ticks, giving 00:00:01.5000000. The int64 minimum is one tick
  // larger in size than the maximum and must print its magnitude without overflowing.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "00:00:00"},
      {60 * kSecond, "00:01:00"},
      {5 * kSecond, "00:00:05"},
      {-5 * kSecond, "-00:00:05"},
      {86'400 * kSecond, "1.00:00:00"},
      {(30 * 86'400 + 3 * 3600 + 4 * 60 + 5) * kSecond + 1, "30.03:04:05.0000001"},
      {15 * kSecond / 10, "00:00:01.5000000"},
      {std::numeric_limits<std::int64_t>::max(), "10675199.02:48:05.4775807"},
      {std::numeric_limits<std::int64_t>::min(), "-10675199.02:48:05.4775808"},
  };
  for (const auto& [ticks, expected] : cases) {
    std::string out;
    AppendTimeSpan(out, ticks);
    EXPECT_EQ(out, expected) << ticks;
  }
}

// Every std::chrono duration, integral or floating, is printed in the time span form rather than
// as a count of its own unit.
TEST(ValueFormatterTest, DurationsOfAnyUnitAreTimeSpans) {
  using namespace std::chrono_literals;
  EXPECT_EQ(Text(5s), "00:00:05");
  EXPECT_EQ(Text(1500ms), "00:00:01.5000000");
  EXPECT_EQ(Text(std::chrono::hours(48)), "2.00:00:00");
  EXPECT_EQ(Text(150ns), "00:00:00.0000001");  // truncated to 100 ns ticks
  EXPECT_EQ(Text(std::chrono::duration<double>(0.25)), "00:00:00.2500000");
  // Beyond the tick range: saturates instead of overflowing.
  EXPECT_EQ(Text(std::chrono::hours::max()), "10675199.02:48:05.4775807");
  EXPECT_EQ(Text(std::chrono::duration<double>(-1e300)), "-10675199.02:48:05.4775808");
}

// Integers accept F too, so 200 with F2 gives 200.00. An unsigned char prints as a number, unlike
// the plain char in the next test.
TEST(ValueFormatterTest, NumbersAndTheirFormats) {
  EXPECT_EQ(Text(200), "200");
  EXPECT_EQ(Text(200, "F2"), "200.00");
  EXPECT_EQ(Text(-5, "F0"), "-5");
  EXPECT_EQ(Text(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Text(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(Text(static_cast<unsigned char>(7)), "7");
  EXPECT_EQ(Text(2.5), "2.5");
  EXPECT_EQ(Text(2.5, "F2"), "2.50");
  EXPECT_EQ(Text(2.5, "F"), "2.50");
  EXPECT_EQ(Text(0.1F), "0.1");  // shortest for a float, not for its double widening
  // Unknown formats give the default text.
  EXPECT_EQ(Text(2.5, "N2"), "2.5");
  EXPECT_EQ(Text(42, "X"), "42");
  EXPECT_EQ(Kind(42), LogValueKind::Integer);
  EXPECT_EQ(Kind(2.5), LogValueKind::Double);
}

// Booleans print capitalized. A null C string, nullptr and an empty optional all give (null) with
// kind Null. An optional holding a value passes both the format and the kind of its contents
// through.
TEST(ValueFormatterTest, ScalarsStringsAndNulls) {
  EXPECT_EQ(Text(true), "True");
  EXPECT_EQ(Text(false), "False");
  EXPECT_EQ(Kind(true), LogValueKind::Boolean);
  EXPECT_EQ(Text('x'), "x");
  EXPECT_EQ(Text(std::string("as is")), "as is");
  EXPECT_EQ(Text(std::string_view("view")), "view");
  const char* null_text = nullptr;
  EXPECT_EQ(Text(null_text), "(null)");
  EXPECT_EQ(Kind(null_text), LogValueKind::Null);
  EXPECT_EQ(Text(nullptr), "(null)");
  EXPECT_EQ(Text(std::optional<int>()), "(null)");
  EXPECT_EQ(Kind(std::optional<int>()), LogValueKind::Null);
  EXPECT_EQ(Text(std::optional<double>(2.5), "F2"), "2.50");
  EXPECT_EQ(Kind(std::optional<double>(2.5)), LogValueKind::Double);
}

// A GUID prints in lowercase, hyphenated by default and as 32 bare digits with N. The timestamp
// holds 2,500,000 ticks, a quarter second, at an offset of 120 minutes. The default form drops the
// fraction, o keeps seven fraction digits, and an unsupported format such as yyyy falls back to
// the default.
TEST(ValueFormatterTest, CoreTypes) {
  const Guid id = Guid::Parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_EQ(Text(id), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(Text(id, "N"), "0f8fad5bd9cb469fa16570867728950e");
  const auto when = DateTimeOffset::FromClock(2026, 3, 1, 10, 15, 30, 2'500'000, 120);
  ASSERT_TRUE(when.has_value());
  EXPECT_EQ(Text(*when), "03/01/2026 10:15:30 +02:00");
  EXPECT_EQ(Text(*when, "o"), "2026-03-01T10:15:30.2500000+02:00");
  EXPECT_EQ(Text(*when, "yyyy"), "03/01/2026 10:15:30 +02:00");
}

// It has no ToString, so the formatter must print its underlying number.
enum class Plain { A = 3 };

struct WithMember {
  std::string ToString() const { return "member"; }
};

struct WithFree {};
std::string ToString(const WithFree&) {
  return "free";
}

// Its ToString must lose to the LogValueFormatter specialization declared below.
struct Specialized {
  int n;
  std::string ToString() const { return "not used"; }
};

}  // namespace

// An explicit specialization must be declared in the namespace of the primary template or one
// enclosing it, and the anonymous namespace is neither, so it is closed around this one. Appending
// the raw format and returning Integer lets the test see that both the text and the kind come from
// here.
template <>
struct LogValueFormatter<Specialized> {
  static LogValueKind Format(const Specialized& v, std::string_view format, std::string& out) {
    out.append("S").append(std::to_string(v.n)).append(format);
    return LogValueKind::Integer;
  }
};

namespace {

TEST(ValueFormatterTest, CustomizationPoints) {
  EXPECT_EQ(Text(WithMember{}), "member");
  EXPECT_EQ(Text(WithFree{}), "free");
  EXPECT_EQ(Text(Specialized{7}, "x"), "S7x");  // the specialization wins over ToString
  EXPECT_EQ(Kind(Specialized{7}), LogValueKind::Integer);
  EXPECT_EQ(Text(LogLevel::Warning), "Warning");  // an enumeration with ToString
  EXPECT_EQ(Text(Plain::A), "3");                 // one without
  EXPECT_EQ(Text(std::filesystem::path("/var/lib/tallwick/identity.json")),
            "/var/lib/tallwick/identity.json");
}

// Elements are joined with a comma and a space. A single element has no separator, and an empty
// range gives an empty string.
TEST(ValueFormatterTest, RangesAreJoined) {
  EXPECT_EQ(Text(std::vector<int>{1, 2, 3}), "1, 2, 3");
  EXPECT_EQ(Text(std::vector<std::string>{"a"}), "a");
  EXPECT_EQ(Text(std::vector<std::string>{}), "");
  EXPECT_EQ(Text(std::vector<std::optional<int>>{1, std::nullopt}), "1, (null)");
}

}  // namespace
}  // namespace tallwick::platform::logging
