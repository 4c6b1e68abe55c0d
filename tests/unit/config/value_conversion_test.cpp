/*
 * Tests the functions that turn a configuration string into a typed value: TimeSpan, Guid, flag
 * enumerations, 64- and 32-bit integers and booleans. A refused input must throw an error that is
 * catchable as InvalidOperationError and is also a ConversionError. Its message must name the
 * value, the path and the type name, and it must carry a nested FormatError whose text equals
 * InnerMessage. ExpectConversionError checks that shape for every table. Each table pairs an input
 * with its expected value, or with nullopt when the input must be refused.
 */
#include "platform/config/value_conversion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace tallwick::platform::config {
namespace {

using ::testing::HasSubstr;

// Checks the message and the nested cause of a conversion failure.
template <class Convert>
void ExpectConversionError(Convert&& convert, const std::string& message) {
  // ADD_FAILURE is non-fatal, so when convert returns, the calling test still goes on with its
  // other checks.
  try {
    convert();
    ADD_FAILURE() << "converted, expected: " << message;
  } catch (const InvalidOperationError& e) {
    EXPECT_EQ(e.what(), message);
    const auto* conversion = dynamic_cast<const ConversionError*>(&e);
    // ASSERT_NE returns from this helper only; the calling test keeps running.
    ASSERT_NE(conversion, nullptr);
    EXPECT_FALSE(conversion->InnerMessage().empty());
    try {
      // rethrow_if_nested throws the stored cause when e carries one. If there is none it returns,
      // and the next line records that. A cause of a type other than FormatError propagates out of
      // the helper and fails the test.
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no nested cause";
    } catch (const FormatError& cause) {
      EXPECT_EQ(conversion->InnerMessage(), cause.what());
    }
  }
}

struct DurationCase {
  const char* text;
  // An engaged value means the text must convert to exactly that span.
  std::optional<TimeSpan> value;  // nullopt: refused

  friend void PrintTo(const DurationCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class DurationConversion : public ::testing::TestWithParam<DurationCase> {};

TEST_P(DurationConversion, ParsesTheInvariantFormOnly) {
  const auto& c = GetParam();
  if (c.value) {
    // The path goes both into the call and into the expected message, so the message must carry it
    // through unchanged.
    EXPECT_EQ(ConvertTimeSpan(c.text, "Worker:GenerationPollInterval"), *c.value);
  } else {
    ExpectConversionError([&] { ConvertTimeSpan(c.text, "Worker:GenerationPollInterval"); },
                          "Failed to convert configuration value '" + std::string(c.text) +
                              "' at 'Worker:GenerationPollInterval' to type 'TimeSpan'.");
  }
}

// Gives a TimeSpan of whole milliseconds; constexpr lets the table use it in constant expressions.
constexpr TimeSpan Ms(std::int64_t ms) {
  return TimeSpan::FromMilliseconds(ms);
}

// A bare integer is days ("30" is 30 days), two fields are hours and minutes ("01:30" is 90
// minutes), and "1:2:3" is 3600 + 120 + 3 = 3723 s. A fraction is up to 7 digits of 100-ns ticks,
// and surrounding white space is ignored. Refused: hours of 24 or more, minutes or seconds of 60
// or more, an 8th fraction digit, a fraction without seconds, days with no time, a three-digit
// field, '+', a unit suffix, and anything past MaxValue, which is exactly
// "10675199.02:48:05.4775807".
INSTANTIATE_TEST_SUITE_P(
    Table, DurationConversion,
    ::testing::Values(DurationCase{"00:00:30", TimeSpan::FromSeconds(30)},
                      DurationCase{"30", TimeSpan::FromDays(30)},
                      DurationCase{"1.02:03:04.5", TimeSpan::FromDays(1) + TimeSpan::FromHours(2) +
                                                       TimeSpan::FromMinutes(3) + Ms(4500)},
                      DurationCase{"-00:01", -TimeSpan::FromMinutes(1)},
                      DurationCase{"01:30", TimeSpan::FromMinutes(90)},
                      DurationCase{"1:2:3", TimeSpan::FromSeconds(3723)},
                      DurationCase{"2.03:04", TimeSpan::FromDays(2) + TimeSpan::FromHours(3) +
                                                  TimeSpan::FromMinutes(4)},
                      DurationCase{"00:00:00.0000001", TimeSpan::FromTicks(1)},
                      DurationCase{"23:59:59.1234567", TimeSpan::FromDays(1) -
                                                           TimeSpan::FromSeconds(1) +
                                                           TimeSpan::FromTicks(1'234'567)},
                      DurationCase{" 0 ", TimeSpan::Zero()},
                      DurationCase{"\xC2\xA0"
                                   "00:00:30\xE3\x80\x80",
                                   TimeSpan::FromSeconds(30)},
                      DurationCase{"10675199", TimeSpan::FromDays(10'675'199)},
                      DurationCase{"10675199.02:48:05.4775807", TimeSpan::MaxValue()},
                      DurationCase{"", std::nullopt}, DurationCase{"thirty", std::nullopt},
                      DurationCase{"24:00:00", std::nullopt}, DurationCase{"00:60", std::nullopt},
                      DurationCase{"00:00:60", std::nullopt}, DurationCase{"1.24:00", std::nullopt},
                      DurationCase{"00:00:00.12345678", std::nullopt},
                      DurationCase{"00:00.5", std::nullopt}, DurationCase{"1.", std::nullopt},
                      DurationCase{"1.02", std::nullopt}, DurationCase{"00:", std::nullopt},
                      DurationCase{"1:2:3:4", std::nullopt}, DurationCase{"001:00", std::nullopt},
                      DurationCase{"--1", std::nullopt}, DurationCase{"+1", std::nullopt},
                      DurationCase{"00:00:30s", std::nullopt},
                      DurationCase{"10675200", std::nullopt},
                      DurationCase{"10675199.02:48:05.4775808", std::nullopt}));

// Every valid case spells the same value, so the test compares each to one string.
struct GuidCase {
  const char* text;
  bool valid;

  friend void PrintTo(const GuidCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class GuidConversion : public ::testing::TestWithParam<GuidCase> {};

TEST_P(GuidConversion, AcceptsTheStandardForms) {
  const auto& c = GetParam();
  if (c.valid) {
    // ToString writes the lowercase hyphenated form whatever the case, brackets or white space of
    // the input.
    EXPECT_EQ(ConvertGuid(c.text, "Worker:RegionId").ToString(),
              "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  } else {
    ExpectConversionError([&] { ConvertGuid(c.text, "Worker:RegionId"); },
                          "Failed to convert configuration value '" + std::string(c.text) +
                              "' at 'Worker:RegionId' to type 'Guid'.");
  }
}

// ConvertGuid accepts more forms than Guid::TryParse: 32 digits, hyphenated, hyphenated inside
// matching braces or parentheses, either letter case, and surrounding white space. It refuses
// braces around the undashed form, mismatched brackets, a non-hex digit, a misplaced hyphen, and
// 31 or 33 digits.
INSTANTIATE_TEST_SUITE_P(
    Table, GuidConversion,
    ::testing::Values(GuidCase{"0a1b2c3d4e5f60718293a4b5c6d7e8f9", true},
                      GuidCase{"0A1B2C3D4E5F60718293A4B5C6D7E8F9", true},
                      GuidCase{"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", true},
                      GuidCase{"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}", true},
                      GuidCase{"(0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9)", true},
                      GuidCase{" 0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\t", true},
                      GuidCase{"", false}, GuidCase{"not-a-guid", false},
                      GuidCase{"{0a1b2c3d4e5f60718293a4b5c6d7e8f9}", false},
                      GuidCase{"(0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}", false},
                      GuidCase{"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fg", false},
                      GuidCase{"0a1b2c3d4-e5f-6071-8293-a4b5c6d7e8f9", false},
                      GuidCase{"0a1b2c3d4e5f60718293a4b5c6d7e8f", false},
                      GuidCase{"0a1b2c3d4e5f60718293a4b5c6d7e8f9a", false}));

// The shape of a role enumeration: a set of bits with a member for none.
enum class Role : std::int32_t { None = 0, Controller = 1, FrontendWorker = 2 };
// The name/value pairs ConvertFlags matches names against; value 0 carries the name "None".
constexpr std::array<EnumMember, 3> kRoleMembers = {
    {{"None", 0}, {"Controller", 1}, {"FrontendWorker", 2}}};
// Passed as the type name, so it appears verbatim in the error message and in
// ConversionError::TypeName.
constexpr std::string_view kRoleTypeName = "Tallwick.Models.NodeRoleModel";

struct FlagsCase {
  const char* text;
  // The expected combined bits as an integer; nullopt means the text must be refused.
  std::optional<std::int32_t> value;

  friend void PrintTo(const FlagsCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class FlagsConversion : public ::testing::TestWithParam<FlagsCase> {};

TEST_P(FlagsConversion, ReadsNamesOrNumbers) {
  const auto& c = GetParam();
  const auto convert = [&] {
    return ConvertFlags<Role>(c.text, "Worker:Roles", kRoleTypeName, kRoleMembers);
  };
  if (c.value) {
    // Role is a scoped enum and combinations such as 3 have no enumerator, so results are compared
    // as integers.
    EXPECT_EQ(static_cast<std::int32_t>(convert()), *c.value);
  } else {
    ExpectConversionError(convert,
                          "Failed to convert configuration value '" + std::string(c.text) +
                              "' at 'Worker:Roles' to type 'Tallwick.Models.NodeRoleModel'.");
  }
}

// Names match without regard to case, and comma-separated names with white space around them are
// OR-ed ("Controller, FrontendWorker" is 1 | 2 = 3). A repeated name sets the same bit once. A
// decimal number is taken as is, even 3, which no single member has, and may carry '+'. Refused:
// an unknown name, an empty item from a trailing or doubled comma, a space as separator, trailing
// text, 4294967296 (2^32) and empty text.
INSTANTIATE_TEST_SUITE_P(
    Table, FlagsConversion,
    ::testing::Values(FlagsCase{"FrontendWorker", 2}, FlagsCase{"frontendworker", 2},
                      FlagsCase{"Controller, FrontendWorker", 3},
                      FlagsCase{" CONTROLLER ,frontendWorker ", 3},
                      FlagsCase{"Controller,Controller", 1}, FlagsCase{"None", 0},
                      FlagsCase{"2", 2}, FlagsCase{"3", 3}, FlagsCase{"+1", 1},
                      FlagsCase{"Backend", std::nullopt}, FlagsCase{"Controller,", std::nullopt},
                      FlagsCase{"Controller,,FrontendWorker", std::nullopt},
                      FlagsCase{"Controller FrontendWorker", std::nullopt},
                      FlagsCase{"2x", std::nullopt}, FlagsCase{"4294967296", std::nullopt},
                      FlagsCase{"", std::nullopt}));

// ConversionError keeps the raw text, path and type name as separate fields, and its cause quotes
// the unknown name.
TEST(FlagsConversion, UnknownNameIsNamedInTheCause) {
  try {
    ConvertFlags<Role>("Controller, Backend", "Worker:Roles", kRoleTypeName, kRoleMembers);
    FAIL() << "an unknown member name was accepted";
  } catch (const ConversionError& e) {
    EXPECT_EQ(e.Value(), "Controller, Backend");
    EXPECT_EQ(e.Path(), "Worker:Roles");
    EXPECT_EQ(e.TypeName(), kRoleTypeName);
    EXPECT_THAT(e.InnerMessage(), HasSubstr("'Backend'"));
  }
}

struct ScalarCase {
  const char* text;
  // One text is run through all three converters; a nullopt field means that converter must refuse
  // it.
  std::optional<std::int64_t> int64;
  std::optional<std::int32_t> int32;
  std::optional<bool> boolean;

  friend void PrintTo(const ScalarCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class ScalarConversion : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(ScalarConversion, IntegersAndBooleans) {
  const auto& c = GetParam();
  // expected is one of the case's optionals and convert a pointer to the matching converter; type
  // is the name the refusal message must end with.
  const auto check = [&](const auto& expected, auto convert, std::string_view type) {
    if (expected) {
      EXPECT_EQ(convert(c.text, "S:K"), *expected) << type;
    } else {
      ExpectConversionError([&] { convert(c.text, "S:K"); },
                            "Failed to convert configuration value '" + std::string(c.text) +
                                "' at 'S:K' to type '" + std::string(type) + "'.");
    }
  };
  check(c.int64, &ConvertInt64, kInt64TypeName);
  check(c.int32, &ConvertInt32, kInt32TypeName);
  check(c.boolean, &ConvertBoolean, kBooleanTypeName);
}

// 2147483648 (2^31) fits 64 bits but not 32. The 32-bit minimum is written as -2147483647 - 1
// because the literal 2147483648 is not an int. 9223372036854775808 (2^63) overflows 64 bits. "1"
// is a number but not a boolean. Booleans take any letter case and surrounding white space, but
// "yes" is refused. A single '+' is allowed, while "+-1", digit grouping and decimals are refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ScalarConversion,
    ::testing::Values(ScalarCase{"42", 42, 42, std::nullopt},
                      ScalarCase{" -7 ", -7, -7, std::nullopt},
                      ScalarCase{"+5", 5, 5, std::nullopt},
                      ScalarCase{"2147483648", 2147483648LL, std::nullopt, std::nullopt},
                      ScalarCase{"-2147483648", -2147483648LL, -2147483647 - 1, std::nullopt},
                      ScalarCase{"9223372036854775808", std::nullopt, std::nullopt, std::nullopt},
                      ScalarCase{"1,000", std::nullopt, std::nullopt, std::nullopt},
                      ScalarCase{"1.0", std::nullopt, std::nullopt, std::nullopt},
                      ScalarCase{"+-1", std::nullopt, std::nullopt, std::nullopt},
                      ScalarCase{"TRUE", std::nullopt, std::nullopt, true},
                      ScalarCase{" false ", std::nullopt, std::nullopt, false},
                      ScalarCase{"1", 1, 1, std::nullopt},
                      ScalarCase{"yes", std::nullopt, std::nullopt, std::nullopt},
                      ScalarCase{"", std::nullopt, std::nullopt, std::nullopt}));

}  // namespace
}  // namespace tallwick::platform::config
