/*
 * Tests ParseJsonSettings, which turns a JSON settings text into a flat list of ConfigurationEntry
 * key/value pairs. One parameterized table maps inputs to the entries expected, in order. A second
 * table feeds malformed or unsupported text and checks that the FormatError message holds the
 * position or reason. A last test passes the entries to Configuration and reads a section's
 * children back. Each case's PrintTo prints only its JSON, so a failure shows the input.
 */
#include "platform/config/json_settings_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/config/configuration.h"
#include "platform/core/errors.h"

namespace tallwick::platform::config {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The name becomes the test-name suffix through the lambda in the instantiation, and entries is
// compared in order, so each case also pins the order of the output.
struct FlattenCase {
  const char* name;
  std::string json;
  std::vector<ConfigurationEntry> entries;

  friend void PrintTo(const FlattenCase& c, std::ostream* os) { *os << c.json; }
};

class JsonSettingsFlatten : public ::testing::TestWithParam<FlattenCase> {};

TEST_P(JsonSettingsFlatten, GivesEntriesInDocumentOrder) {
  // ElementsAreArray needs the same count in the same order, so any extra, missing or reordered
  // entry fails.
  EXPECT_THAT(ParseJsonSettings(GetParam().json), ElementsAreArray(GetParam().entries));
}

// The cases show several rules. Nested keys are joined with ':' and array elements are keyed by
// index. An empty array or object, and null, each give one entry with an empty value. Numbers keep
// their source spelling ("1.50", "-1E3", the largest 64-bit unsigned value). Comments and trailing
// commas are accepted and escapes are decoded. A leading byte-order mark is skipped, and blank
// text gives no entries.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonSettingsFlatten,
    ::testing::Values(
        FlattenCase{"Scalars",
                    R"({"W": {"s": "x", "i": 30, "d": 1.50, "e": -1E3, "u": 18446744073709551615,
                               "t": true, "f": false, "n": null}})",
                    {{"W:s", "x"},
                     {"W:i", "30"},
                     {"W:d", "1.50"},
                     {"W:e", "-1E3"},
                     {"W:u", "18446744073709551615"},
                     {"W:t", "true"},
                     {"W:f", "false"},
                     {"W:n", ""}}},
        FlattenCase{"ArraysAndEmptyContainers",
                    R"({"a": [1, "two", {"k": "v"}, [], {}], "o": {}, "z": []})",
                    {{"a:0", "1"},
                     {"a:1", "two"},
                     {"a:2:k", "v"},
                     {"a:3", ""},
                     {"a:4", ""},
                     {"o", ""},
                     {"z", ""}}},
        FlattenCase{"CommentsAndTrailingCommas",
                    "// settings\n{ /* list */ \"a\": [1, 2,], \"b\": {\"c\": 1,}, }\n",
                    {{"a:0", "1"}, {"a:1", "2"}, {"b:c", "1"}}},
        FlattenCase{"EscapesAreDecoded",
                    R"({"k\u0041": "line\nbreak \"q\""})",
                    {{"kA", "line\nbreak \"q\""}}},
        FlattenCase{"ByteOrderMarkAndEmptyObject", "\xEF\xBB\xBF{}", {}},
        FlattenCase{"BlankText", " \r\n\t", {}}),
    [](const auto& test) { return std::string(test.param.name); });

// message_part is matched as a substring, so a case pins only the part of the message it names.
struct ErrorCase {
  const char* name;
  std::string json;
  std::string message_part;

  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.json; }
};

class JsonSettingsError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(JsonSettingsError, RaisesFormatErrorSayingWhatAndWhere) {
  // If parsing returns, FAIL records the failure; an exception of any type other than FormatError
  // escapes and fails the test.
  try {
    ParseJsonSettings(GetParam().json);
    FAIL() << "no error for " << GetParam().json;
  } catch (const FormatError& e) {
    EXPECT_THAT(e.what(), HasSubstr(GetParam().message_part));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonSettingsError,
    ::testing::Values(ErrorCase{"MissingValue", "{\"a\": 1,\n  \"b\": }", "(line 2, column 8)"},
                      ErrorCase{"Unterminated", "{\"a\": 1", "(line 1, column 8)"},
                      ErrorCase{"TrailingText", "{} // done\n x", "extra data (line 2, column 2)"},
                      ErrorCase{"LeadingZero", "{\"a\": 01}", "(line 1, column 8)"},
                      ErrorCase{"TooDeep",
                                "{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}",
                                "(line 1, column 69)"},
                      ErrorCase{"ArrayAtTop", "[1]", "must be an object"},
                      ErrorCase{"StringAtTop", "\"x\"", "must be an object"},
                      ErrorCase{"DuplicateCaseAside", R"({"a": {"b": 1, "B": 2}})",
                                "A duplicate key 'a:B' was found."}),
    [](const auto& test) { return std::string(test.param.name); });

// Eleven elements make "10" sort between "1" and "2" as text, so this checks that children come
// back in index order.
TEST(JsonSettings, ArrayChildrenComeInNumericOrder) {
  const auto entries =
      ParseJsonSettings(R"({"Keys": ["k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9",
                                     "k10"]})");
  const Configuration config(entries);
  std::vector<std::string> keys;
  std::vector<std::string> values;
  // The JSON says "Keys" but the lookup uses "keys", so this also relies on section lookup
  // ignoring case.
  for (const auto& child : config.GetSection("keys").GetChildren()) {
    keys.emplace_back(child.Key());
    // value_or("?") puts a visible marker in place of a child that has no value.
    values.push_back(child.Value().value_or("?"));
  }
  EXPECT_THAT(keys, ElementsAreArray({"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
  // Checking a value at each end ties the values to their indices, not just the keys.
  EXPECT_EQ(values.back(), "k10");
  EXPECT_EQ(values[2], "k2");
}

}  // namespace
}  // namespace tallwick::platform::config
