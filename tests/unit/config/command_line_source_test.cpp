/*
 * Tests for the command-line configuration source. Most cases come from a table of argument lists
 * and the entries each should produce. Load feeds the arguments straight to a
 * CommandLineConfigurationSource. The last test goes through ConfigurationBuilder with argc and
 * argv and checks the merged Configuration.
 */
#include "platform/config/command_line_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/config/configuration_builder.h"
#include "platform/core/errors.h"

namespace tallwick::platform::config {
namespace {

using ::testing::ElementsAreArray;
using ::testing::Optional;

std::vector<ConfigurationEntry> Load(std::vector<std::string> args) {
  std::vector<ConfigurationEntry> out;
  CommandLineConfigurationSource(std::move(args)).Load(out);
  return out;
}

struct ArgsCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<ConfigurationEntry> entries;

  // Brackets around each argument keep empty arguments and spaces visible in failure output.
  friend void PrintTo(const ArgsCase& c, std::ostream* os) {
    for (const auto& a : c.args)
      *os << '[' << a << ']';
  }
};

class CommandLineForms : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(CommandLineForms, GiveTheseEntries) {
  // ElementsAreArray checks order as well as content, so entries must come out in argument order.
  EXPECT_THAT(Load(GetParam().args), ElementsAreArray(GetParam().entries));
}

// A switch without '=' takes the next argument whole, as "--A" takes "--B=c". A trailing "--Last"
// with nothing after it yields no entry.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineForms,
    ::testing::Values(
        ArgsCase{"DashesEquals", {"--Worker:Pool=blue"}, {{"Worker:Pool", "blue"}}},
        ArgsCase{"SlashEquals", {"/Worker:Pool=blue"}, {{"Worker:Pool", "blue"}}},
        ArgsCase{"BareEquals", {"Worker:Pool=blue"}, {{"Worker:Pool", "blue"}}},
        ArgsCase{"DashesThenValue", {"--Worker:Pool", "blue"}, {{"Worker:Pool", "blue"}}},
        ArgsCase{"SlashThenValue", {"/Worker:Pool", "blue"}, {{"Worker:Pool", "blue"}}},
        ArgsCase{"ValueAfterFirstEquals", {"--A=x=y", "--B="}, {{"A", "x=y"}, {"B", ""}}},
        ArgsCase{"NextArgumentIsTheValueWhateverItLooksLike",
                 {"--A", "--B=c", "--D", "-5"},
                 {{"A", "--B=c"}, {"D", "-5"}}},
        ArgsCase{
            "DoubleUnderscoreIsNotALevel", {"--Worker__Pool=blue"}, {{"Worker__Pool", "blue"}}},
        ArgsCase{"Ignored", {"loose", "-s", "--", "--=x", "=y", "/=z", "--Last"}, {}},
        ArgsCase{"MixedInOrder",
                 {"a=1", "--b", "2", "/c=3", "stray", "/d", "4"},
                 {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(CommandLine, SingleDashWithValueIsRefused) {
  // A single-dash argument carrying '=' is expected to throw FormatError, while a bare "-s" is
  // merely ignored in the table.
  EXPECT_THROW(Load({"-Worker:Pool=blue"}), FormatError);
}

TEST(CommandLine, LastArgumentWinsAndProgramNameIsSkipped) {
  // A program path starting with '/' must not be read as a switch that takes the next argument.
  const char* argv[] = {"/usr/bin/tallwick-worker", "--Worker:Pool=one", "--worker:pool", "two"};
  // argc 4 counts the program name. The later "--worker:pool two" overrides the first value, and
  // both spellings are one key, so there is a single child.
  const auto config = ConfigurationBuilder().AddCommandLine(4, argv).Build();
  EXPECT_THAT(config.GetValue("Worker:Pool"), Optional(std::string("two")));
  EXPECT_EQ(config.GetChildren().size(), 1u);
}

}  // namespace
}  // namespace tallwick::platform::config
